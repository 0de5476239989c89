/*
 * Checks how a sign-in is saved, read back and removed on disk. The fixture points VARNELO_HOME
 * into a temporary directory, so each test starts without an account file, and saveSession,
 * loadSession and deleteSession meet through the path that the shared env_ yields. The cases cover
 * exact bytes and modes, symbolic links, and damaged content.
 */
#include "cmd/varnelo/account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/cli/paths.h"
#include "tests/support/tempdir.h"

namespace vn::varnelo {
namespace {

class AccountFileTest : public ::testing::Test {
 protected:
  AccountFileTest() {
    env_.uid = getuid();
    // Neither cfg nor varnelo exists yet, so the first save has to create both levels.
    env_.set("VARNELO_HOME", dir_.file("cfg/varnelo"));
  }
  testing::TempDir dir_;
  cli::Env env_;
};

TEST_F(AccountFileTest, SavesFourStringsInOrderForTheOwnerOnly) {
  ASSERT_TRUE(saveSession(env_, {"ws://127.0.0.1:1", "tok<&>", "a@b.c", "Empresa"}));
  std::string path = accountFilePath(env_);
  EXPECT_EQ(testing::readFile(path),
            "{\n  \"relay\": \"ws://127.0.0.1:1\",\n  \"token\": \"tok<&>\",\n  \"email\": \"a@b.c\",\n"
            "  \"org\": \"Empresa\"\n}");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(cli::configDir(env_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto loaded = loadSession(env_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "tok<&>");
  EXPECT_EQ(loaded->org, "Empresa");

  ASSERT_TRUE(deleteSession(env_));
  EXPECT_FALSE(loadSession(env_));
  EXPECT_TRUE(deleteSession(env_));  // already gone is fine
}

TEST_F(AccountFileTest, LeftoverOrPlantedTemporaryFilesNeitherBlockNorRedirectTheWrite) {
  ASSERT_EQ(mkdir(dir_.file("cfg").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(cli::configDir(env_).c_str(), 0700), 0);
  std::string victim = dir_.file("victim");
  testing::writeFile(victim, "keep");
  // A save that opened this fixed name and followed the link would overwrite "keep" in the victim
  // file.
  ASSERT_EQ(symlink(victim.c_str(), (cli::configDir(env_) + "/conta.json.tmp").c_str()), 0);
  ASSERT_TRUE(saveSession(env_, {"ws://127.0.0.1:1", "t", "e", "o"}));
  EXPECT_EQ(testing::readFile(victim), "keep");
  EXPECT_TRUE(loadSession(env_));

  // The account file itself as a link is not followed when read.
  std::string path = accountFilePath(env_);
  std::string real = dir_.file("elsewhere.json");
  // The copy holds valid content, so the link is what makes the load below fail.
  testing::writeFile(real, testing::readFile(path));
  unlink(path.c_str());
  ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
  EXPECT_FALSE(loadSession(env_));
}

TEST_F(AccountFileTest, UnusableFilesCountAsNoSignIn) {
  const std::string notSignedIn = "faça login primeiro: varnelo login";
  EXPECT_EQ(loadSession(env_).error().text, notSignedIn);
  // An empty token can be saved, yet it reads back as no sign-in.
  ASSERT_TRUE(saveSession(env_, {"r", "", "e", "o"}));
  EXPECT_EQ(loadSession(env_).error().text, notSignedIn);
  for (const char* text : {"", "{", "[]", R"({"token": 5})"}) {
    testing::writeFile(accountFilePath(env_), text);
    EXPECT_EQ(loadSession(env_).error().text, notSignedIn) << text;
  }
}

}  // namespace
}  // namespace vn::varnelo
