/*
 * Checks where the program puts its sockets, screenshots and stamps, and how it prepares the
 * private folders for them. The path functions work from an Env value, so those tests set
 * variables and a user id without touching the real environment. Sockets normally sit under a home
 * folder, but a path over 100 bytes moves to a per-user folder inside the temporary one. The last
 * tests use real folders, because there the modes, owners and links on disk decide the outcome.
 */
#include "internal/cli/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace vn::cli {
namespace {

// The fixed user id matters because it appears in fallback names such as varnelo-1234, and the
// expected paths must not depend on who runs the tests.
Env envWith(std::initializer_list<std::pair<std::string, std::string>> vars, uid_t uid = 1234) {
  Env env;
  env.uid = uid;
  for (const auto& [name, value] : vars)
    env.set(name, value);
  return env;
}

// A folder name of exactly `length` bytes starting with "/".
std::string folderOfLength(std::size_t length) {
  return "/" + std::string(length - 1, 'h');
}

TEST(Paths, JoinUsesExactlyOneSeparator) {
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a///", "/b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
}

TEST(Paths, AbsolutePathIsCleanedAgainstTheWorkingFolder) {
  EXPECT_EQ(absolutePath("x.jpg", "/home/u"), "/home/u/x.jpg");
  EXPECT_EQ(absolutePath("./a/../b.jpg", "/home/u/"), "/home/u/b.jpg");
  EXPECT_EQ(absolutePath("/tmp//x", "/home/u"), "/tmp/x");
  EXPECT_EQ(absolutePath(".", "/home/u"), "/home/u");
  // Climbing above the root stays at the root instead of failing.
  EXPECT_EQ(absolutePath("../../..", "/a"), "/");
}

TEST(Paths, ConfigFolderComesFromVarneloHomeOrTheHomeFolder) {
  EXPECT_EQ(configDir(envWith({{"VARNELO_HOME", "/v"}, {"HOME", "/h"}})), "/v");
  // A variable set to the empty string counts as unset.
  EXPECT_EQ(configDir(envWith({{"VARNELO_HOME", ""}, {"HOME", "/h"}})), "/h/.config/varnelo");
}

TEST(Paths, DaemonSocketMovesToTheTemporaryFolderPast100Bytes) {
  // "/sessao.sock" adds 12 bytes to the folder.
  Env exactly = envWith({{"VARNELO_HOME", folderOfLength(88)}, {"TMPDIR", "/t"}});
  EXPECT_EQ(socketPath(exactly).size(), 100u);
  EXPECT_EQ(socketPath(exactly), folderOfLength(88) + "/sessao.sock");

  // One byte more than the case above: 89 + 12 = 101, so the whole path is replaced and not merely
  // shortened.
  Env over = envWith({{"VARNELO_HOME", folderOfLength(89)}, {"TMPDIR", "/t"}});
  EXPECT_EQ(socketPath(over), "/t/varnelo-1234/varnelo-1234.sock");
  // A trailing separator on the folder does not count twice.
  EXPECT_EQ(socketPath(envWith({{"VARNELO_HOME", folderOfLength(88) + "/"}})), socketPath(exactly));
}

// The 120-byte home forces the fallback in each row. An empty or relative TMPDIR is ignored in
// favour of /tmp, and trailing separators are dropped.
TEST(Paths, OddTemporaryFoldersGiveTheSameFallback) {
  struct Case {
    const char* tmpdir;
    const char* expected;
  };
  const Case cases[] = {
      {"/var/tmp", "/var/tmp/varnelo-7/varnelo-7.sock"},
      {"/var/tmp/", "/var/tmp/varnelo-7/varnelo-7.sock"},
      {"/var/tmp///", "/var/tmp/varnelo-7/varnelo-7.sock"},
      {"", "/tmp/varnelo-7/varnelo-7.sock"},
      {"relative/tmp", "/tmp/varnelo-7/varnelo-7.sock"},
      {"/", "/varnelo-7/varnelo-7.sock"},
  };
  for (const auto& c : cases) {
    Env env = envWith({{"VARNELO_HOME", folderOfLength(120)}, {"TMPDIR", c.tmpdir}}, 7);
    EXPECT_EQ(socketPath(env), c.expected) << "TMPDIR=" << c.tmpdir;
  }
  Env unset = envWith({{"VARNELO_HOME", folderOfLength(120)}}, 7);
  EXPECT_EQ(socketPath(unset), "/tmp/varnelo-7/varnelo-7.sock");
}

TEST(Paths, AppSocketFollowsTheSameRules) {
  const std::string suffix = "/Library/Application Support/Tembrix Remote/cli.sock";
  // An explicit socket path is taken as given, even when it is relative.
  EXPECT_EQ(appSocketPath(envWith({{"VARNELO_APP_SOCKET", "relative.sock"}, {"HOME", "/h"}})),
            "relative.sock");
  // The home folder is sized from the suffix so that the full path has exactly 100 bytes, the last
  // length that stays; 101 falls back. The fallback name contains "app", which keeps it apart from
  // the daemon's socket in the same folder.
  Env exactly = envWith({{"HOME", folderOfLength(100 - suffix.size())}, {"TMPDIR", "/t/"}}, 9);
  EXPECT_EQ(appSocketPath(exactly), folderOfLength(100 - suffix.size()) + suffix);
  EXPECT_EQ(appSocketPath(exactly).size(), 100u);
  Env over = envWith({{"HOME", folderOfLength(101 - suffix.size())}, {"TMPDIR", "/t/"}}, 9);
  EXPECT_EQ(appSocketPath(over), "/t/varnelo-9/varnelo-app-9.sock");
}

TEST(Paths, FallbackFilesLiveInThePerUserFolder) {
  Env env = envWith({{"TMPDIR", "/t"}}, 5);
  EXPECT_EQ(defaultScreenshotPath(env), "/t/varnelo-5/varnelo-tela.jpg");
  EXPECT_EQ(actionStampPath(env), "/t/varnelo-5/varnelo-acao-5");
  env.set("VARNELO_ACTION_STAMP", "/x/stamp");
  EXPECT_EQ(actionStampPath(env), "/x/stamp");
}

// A missing folder is created with mode 0700 and a looser one is tightened to it. A link, a plain
// file or another owner makes the call fail.
TEST(PrivateDir, IsCreatedTightenedOrRefused) {
  testing::TempDir dir;
  uid_t me = getuid();
  struct stat info {};

  std::string fresh = dir.file("fresh");
  ASSERT_TRUE(ensurePrivateDir(fresh, me));
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::string loose = dir.file("loose");
  ASSERT_EQ(mkdir(loose.c_str(), 0777), 0);
  // The umask can take bits away from mkdir's mode, so this call is what makes the folder really
  // open to everyone.
  chmod(loose.c_str(), 0777);
  ASSERT_TRUE(ensurePrivateDir(loose, me));
  ASSERT_EQ(stat(loose.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The target is the good private folder from above, so a refusal can only come from the path
  // being a link.
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensurePrivateDir(link, me));

  std::string file = dir.file("file");
  testing::writeFile(file, "x");
  EXPECT_FALSE(ensurePrivateDir(file, me));

  // Someone else's folder is never adopted.
  EXPECT_FALSE(ensurePrivateDir(fresh, me + 1));
}

// bind() does not create missing folders, so the fallback folder has to exist first, and with mode
// 0700.
TEST(PrivateDir, TheFallbackSocketFolderIsMadeBeforeBinding) {
  testing::TempDir dir;
  Env env = envWith({{"TMPDIR", dir.path()}, {"VARNELO_HOME", folderOfLength(120)}}, getuid());
  std::string path = socketPath(env);
  ASSERT_TRUE(ensureSocketFolder(path, env));
  struct stat info {};
  ASSERT_EQ(stat(userTempDir(env).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A socket elsewhere leaves the temporary folder alone.
  testing::TempDir other;
  Env plain = envWith({{"TMPDIR", other.path()}, {"VARNELO_HOME", other.file("cfg")}}, getuid());
  ASSERT_TRUE(ensureSocketFolder(socketPath(plain), plain));
  // A failing stat is the expected result here: the per-user folder was not created.
  EXPECT_NE(stat(userTempDir(plain).c_str(), &info), 0);
}

}  // namespace
}  // namespace vn::cli
