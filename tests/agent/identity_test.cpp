/*
 * Checks where the agent's identity file is placed, how it is created, repaired and saved, and
 * which access rights it gets. The tests work on real files in temporary folders and look at them
 * again through stat and by reading them back. The environment is a map wrapped by envOf, and
 * waiting goes through the clock handed to loadIdentity; one test passes RecordingClock, so that
 * retries half a second apart cost no real time.
 */
#include "cmd/agent/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/tempdir.h"

namespace vn::agent {
namespace {

using vn::testing::readFile;
using vn::testing::TempDir;
using vn::testing::writeFile;

// The map is captured by value, so the lookup outlives the argument. A missing name gives nullopt
// and a name mapped to "" gives an empty string; the path table uses both.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a match with 0600
// also shows that none of those is set.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// regex_match must cover the whole string, so this checks the length as well as the characters.
bool digits(const std::string& s, size_t n) {
  return std::regex_match(s, std::regex("[0-9]{" + std::to_string(n) + "}"));
}

TEST(IdentityPath, FirstThatApplies) {
  std::string uid = std::to_string(::geteuid());
  // The override beats HOME, and so does an absolute XDG_CONFIG_HOME. An empty override or a
  // relative XDG_CONFIG_HOME is passed over as if unset. With none of them, the path falls back to
  // a folder named after the effective user ID under TMPDIR or /tmp, and those two rows alone are
  // marked temporary. The trailing slash of TMPDIR must not be doubled.
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
    bool temporary;
  } cases[] = {
      {{{"VARNELO_IDENTITY_FILE", "/x/id.json"}, {"HOME", "/h"}}, "/x/id.json", false},
      {{{"VARNELO_IDENTITY_FILE", ""}, {"HOME", "/h"}}, "/h/.config/Varnelo/identity.json", false},
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}}, "/cfg/Varnelo/identity.json", false},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config/Varnelo/identity.json", false},
      {{{"TMPDIR", "/var/tmp/"}}, "/var/tmp/Varnelo-" + uid + "/identity.json", true},
      {{}, "/tmp/Varnelo-" + uid + "/identity.json", true},
  };
  for (const auto& c : cases) {
    auto location = identityLocation(envOf(c.env));
    EXPECT_EQ(location.path, c.path);
    EXPECT_EQ(location.inTemporaryFolder, c.temporary) << c.path;
  }
}

TEST(Identity, RandomValuesHaveTheirShape) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(digits(randomDigits(12), 12));
    EXPECT_TRUE(std::regex_match(randomSecret(), std::regex("[0-9a-f]{48}")));
  }
  // Every digit turns up; a broken draw (say, always below 6) would not pass this.
  std::string many = randomDigits(4000);
  // Each digit is expected about 400 times in 4000 draws, with a standard deviation near 19. The
  // bound of 250 lies almost eight deviations lower, so a fair draw practically cannot fail here.
  for (char d = '0'; d <= '9'; ++d)
    EXPECT_GT(std::count(many.begin(), many.end(), d), 250) << d;
}

TEST(Identity, FirstStartWritesAPrivateFileInANewFolder) {
  TempDir dir;
  IdentityLocation location{dir.path() + "/made/here/identity.json", false};
  auto identity = loadIdentity(location, *systemClock());
  ASSERT_TRUE(identity.ok());
  EXPECT_TRUE(digits(identity->id, 12));
  EXPECT_TRUE(digits(identity->password, 8));
  EXPECT_TRUE(std::regex_match(identity->owner, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(modeOf(location.path), 0600u);
  // Both folders made on the way must be closed to group and others, not just the innermost one.
  EXPECT_EQ(modeOf(dir.path() + "/made/here"), 0700u);
  EXPECT_EQ(modeOf(dir.path() + "/made"), 0700u);
  // Compact, keys in file order, no final line break.
  EXPECT_EQ(readFile(location.path), R"({"id":")" + identity->id + R"(","password":")" + identity->password +
                                         R"(","owner":")" + identity->owner + R"("})");
  // A second start reads the same identity back.
  auto again = loadIdentity(location, *systemClock());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *identity);
}

TEST(Identity, FileCases) {
  // A missing or short owner is replaced without touching the id and password. A malformed id or
  // password, or content that is not JSON, costs the whole stored pair.
  struct Case {
    const char* name;
    std::string content;
    bool keepsIdAndPassword;
  } cases[] = {
      {"no owner: a new owner is added", R"({"id":"123456789012","password":"12345678"})", true},
      {"short owner replaced", R"({"id":"123456789012","password":"12345678","owner":"ab"})", true},
      {"unknown keys ignored", R"({"id":"123456789012","password":"12345678","x":[1]})", true},
      {"eleven-digit id", R"({"id":"12345678901","password":"12345678"})", false},
      {"letter in password", R"({"id":"123456789012","password":"1234567a"})", false},
      {"id as a number", R"({"id":123456789012,"password":"12345678"})", false},
      {"not JSON", "garbage", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IdentityLocation location{dir.file("identity.json"), false};
    writeFile(location.path, c.content);
    auto identity = loadIdentity(location, *systemClock());
    ASSERT_TRUE(identity.ok());
    if (c.keepsIdAndPassword) {
      EXPECT_EQ(identity->id, "123456789012");
      EXPECT_EQ(identity->password, "12345678");
    } else {
      // In the "letter in password" row the stored id is well formed, yet it must go along with
      // the bad password.
      EXPECT_NE(identity->id, "123456789012");
      EXPECT_TRUE(digits(identity->id, 12));
    }
    EXPECT_EQ(identity->owner.size(), 32u);
    // The identity returned must also be the one on disk, or the next start would come up with a
    // different one.
    auto saved = nlohmann::json::parse(readFile(location.path));
    EXPECT_EQ(saved["id"], identity->id);
    EXPECT_EQ(saved["owner"], identity->owner);
  }
}

TEST(Identity, AnyThirtyTwoCharacterOwnerIsKeptAndTheFileLeftAlone) {
  TempDir dir;
  IdentityLocation location{dir.file("identity.json"), false};
  // The owner has 32 characters but is not hex, so length alone decides whether it is kept. The
  // leading zeros of the id and password are part of their text.
  std::string content =
      R"({"id":"000000000001","password":"00000002","owner":"NOT-hex-but-32-characters-long!!","unattended":true})";
  writeFile(location.path, content);
  auto identity = loadIdentity(location, *systemClock());
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->owner, "NOT-hex-but-32-characters-long!!");
  EXPECT_TRUE(identity->unattended);
  EXPECT_EQ(readFile(location.path), content);
}

// A clock whose sleeps return at once and are written down.
class RecordingClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  // Moves now_ to the deadline, so a caller that works out its next deadline from now() sees time
  // pass. Each recorded entry is therefore a single wait, not a running total. The cancel signal
  // is not looked at.
  bool sleepUntil(time_point deadline, CancelSignal*) override {
    sleeps.push_back(deadline - now_);
    now_ = deadline;
    return true;
  }
  std::vector<duration> sleeps;

 private:
  time_point now_{};
};

TEST(Identity, UnreadableFileIsReadElevenTimesHalfASecondApartThenFails) {
  TempDir dir;
  IdentityLocation location{dir.file("identity.json"), false};
  ASSERT_EQ(::mkdir(location.path.c_str(), 0700), 0);  // reading a folder fails, and not with "missing"
  RecordingClock clock;
  auto identity = loadIdentity(location, clock);
  ASSERT_FALSE(identity.ok());
  EXPECT_NE(identity.error().text.find("identity.json"), std::string::npos);
  // Eleven reads have ten waits between them, five seconds in all on a real clock, and no wait
  // follows the last failure.
  EXPECT_EQ(clock.sleeps, std::vector<Clock::duration>(10, std::chrono::milliseconds(500)));
}

TEST(Identity, SaveLeavesNoTemporaryFileAndIsNotBlockedByALeftoverOne) {
  TempDir dir;
  IdentityLocation location{dir.file("identity.json"), false};
  // The leftover takes the name identity.json.tmp and is then made read-only, so a save that
  // opened that very name for writing would fail, unless run as root.
  writeFile(location.path + ".tmp", "leftover");
  ::chmod((location.path + ".tmp").c_str(), 0400);
  Identity identity{"111111111111", "22222222", std::string(32, 'a'), false};
  ASSERT_TRUE(saveIdentity(location, identity).ok());
  EXPECT_EQ(readFile(location.path), encodeIdentity(identity));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2);  // the file and the old leftover, nothing new
}

TEST(Identity, TemporaryFallbackFolderIsPrivateAndOurs) {
  TempDir dir;
  std::string folder = dir.file("Varnelo-x");
  // The umask may narrow the mode given to mkdir; the chmod after it makes sure the folder really
  // starts out open to everyone.
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ::chmod(folder.c_str(), 0777);
  IdentityLocation location{folder + "/identity.json", true};
  ASSERT_TRUE(loadIdentity(location, *systemClock()).ok());
  EXPECT_EQ(modeOf(folder), 0700u);  // group and other access taken away

  // A link planted in place of the folder is refused rather than followed.
  std::string planted = dir.file("Varnelo-link");
  // The link leads to the folder that was accepted a moment ago, so the target gives no ground for
  // refusal and the link itself must be what is turned down.
  ASSERT_EQ(::symlink(folder.c_str(), planted.c_str()), 0);
  EXPECT_FALSE(loadIdentity({planted + "/identity.json", true}, *systemClock()).ok());
}

}  // namespace
}  // namespace vn::agent
