/*
 * Checks the replies to folder-listing requests against folders built in a temporary directory, as
 * parsed JSON or, where key order and exact text matter, as the raw reply. The empty path asks for
 * the start places, which come from the Places handed in; another path lists that folder. The last
 * test sends the request through Transfers and expects the same text from the recording sender.
 * Some tests change the working directory or TZ, which belong to the whole process, and put them
 * back, so they must not run beside other tests in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/agent/transfer/listing.h"
#include "cmd/agent/transfer/transfers.h"
#include "tests/support/tempdir.h"
#include "tests/transfer/recording_sender.h"

namespace vn::agent::transfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json reply(std::string_view path, const Places& places = {}) {
  return json::parse(listingReply(path, places));
}

// Keeps the order of the reply, so comparing the result checks the sorting too. Only for "list"
// replies: on a const json, operator[] needs the key to exist.
std::vector<std::string> names(const json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"])
    out.push_back(e["name"]);
  return out;
}

TEST(Listing, StartPlacesInTheirOrderWithoutParent) {
  vn::testing::TempDir home;
  fs::create_directory(home.file("Desktop"));
  fs::create_directory(home.file("Downloads"));
  // A regular file under the name of a start folder must not become an entry.
  vn::testing::writeFile(home.file("Documents"), "a file, not a folder");
  fs::create_directories(home.file("media/PENDRIVE"));
  // The folders inside "media" become entries of their own; "absent" adds nothing and causes no
  // error.
  Places places{home.path(), home.file(".config"), {home.file("media"), home.file("absent")}};

  const json listing = reply("", places);
  EXPECT_EQ(listing["type"], "fs");
  EXPECT_EQ(listing["action"], "list");
  EXPECT_EQ(listing["path"], "");
  EXPECT_FALSE(listing.contains("parent"));
  EXPECT_EQ(names(listing), (std::vector<std::string>{"Área de Trabalho", "Downloads", "Pasta do usuário",
                                                      "Disco (/)", "PENDRIVE"}));
  const std::vector<std::string> paths = {home.file("Desktop"), home.file("Downloads"), home.path(), "/",
                                          home.file("media/PENDRIVE")};
  // Start places carry a fixed year-1 time and no size, whatever the folders on disk say.
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& e = listing["entries"][i];
    EXPECT_EQ(e["path"], paths[i]);
    EXPECT_EQ(e["dir"], true);
    EXPECT_EQ(e["mod"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(e.contains("size"));
  }
}

TEST(Listing, StartPlacesFollowTheDesktopsFolderNames) {
  vn::testing::TempDir home;
  fs::create_directories(home.file("cfg"));
  fs::create_directory(home.file("Documentos"));
  // The folder exists, so only the settings file can be the reason it is missing from the reply.
  fs::create_directory(home.file("Desktop"));
  vn::testing::writeFile(home.file("cfg/user-dirs.dirs"),
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
                         "XDG_DESKTOP_DIR=\"$HOME/\"\n");  // switched off
  const json listing = reply("", Places{home.path(), home.file("cfg"), {}});
  EXPECT_EQ(names(listing), (std::vector<std::string>{"Documentos", "Pasta do usuário", "Disco (/)"}));
  EXPECT_EQ(listing["entries"][0]["path"], home.file("Documentos"));
}

TEST(Listing, WithoutHomeOnlyTheDiskRemains) {
  vn::testing::TempDir work;
  const auto saved = fs::current_path();
  // An empty working directory keeps folders from wherever the tests run out of the result, should
  // an empty home be taken as relative to it.
  fs::current_path(work.path());
  const json listing = reply("", Places{});
  fs::current_path(saved);
  EXPECT_EQ(names(listing), std::vector<std::string>{"Disco (/)"});
}

TEST(Listing, ParentOfRootAndOfPaths) {
  vn::testing::TempDir dir;
  fs::create_directories(dir.file("ana"));
  // The parent is worked out on the tidied path, while "path" echoes the text sent: "ana/../ana"
  // tidies to "ana", whose parent is the temporary folder. For "/" the parent is "", the path that
  // asks for the start places.
  struct Case {
    std::string path;
    std::string parent;
  } cases[] = {
      {"/", ""},
      {"//", "/"},  // the folder above "/" is not the text sent
      {dir.file("ana/"), dir.path()},
      {dir.file("ana/../ana"), dir.path()},
  };
  for (const auto& c : cases) {
    const json listing = reply(c.path);
    EXPECT_EQ(listing["action"], "list") << c.path;
    EXPECT_EQ(listing["path"], c.path) << "exactly as sent";
    EXPECT_EQ(listing["parent"], c.parent) << c.path;
  }
  // A relative path of one element has an empty parent.
  const auto saved = fs::current_path();
  fs::current_path(dir.path());
  const json relative = reply("ana");
  fs::current_path(saved);
  EXPECT_EQ(relative["action"], "list");
  EXPECT_EQ(relative["parent"], "");
}

// Folders come before files, and each group is sorted without regard to case: "b" precedes "Z",
// which plain byte order would put first.
TEST(Listing, FiltersAndOrdersAFolder) {
  vn::testing::TempDir dir;
  vn::testing::writeFile(dir.file(".hidden"), "h");
  vn::testing::writeFile(dir.file("Desktop.ini"), "d");
  vn::testing::writeFile(dir.file("THUMBS.DB"), "t");
  // U+017F is already lower case, so lower-casing alone would not turn this name into "thumbs.db";
  // the filter has to compare by case folding.
  vn::testing::writeFile(dir.file("thumb\u017F.db"), "long s folds onto s");
  vn::testing::writeFile(dir.file("c.txt"), "ccc");
  vn::testing::writeFile(dir.file("A.txt"), "");
  fs::create_directory(dir.file("b"));
  fs::create_directory(dir.file("Z"));
  // Both links point at entries that are listed themselves, so they can be missing only for being
  // links.
  fs::create_symlink(dir.file("c.txt"), dir.file("link"));
  fs::create_directory_symlink(dir.file("b"), dir.file("linkdir"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);

  const json listing = reply(dir.path());
  EXPECT_EQ(names(listing), (std::vector<std::string>{"b", "Z", "A.txt", "c.txt"}));
  const auto& entries = listing["entries"];
  EXPECT_EQ(entries[0]["dir"], true);
  EXPECT_EQ(entries[0]["path"], dir.file("b"));
  EXPECT_FALSE(entries[0].contains("size"));
  EXPECT_EQ(entries[2]["dir"], false);
  EXPECT_FALSE(entries[2].contains("size")) << "an empty file has no size";
  EXPECT_EQ(entries[3]["size"], 3);

  struct stat info {};
  ASSERT_EQ(::stat(dir.file("c.txt").c_str(), &info), 0);
  EXPECT_EQ(entries[3]["mod"], formatTime(info.st_mtim));
  // Keys in the order the viewer expects.
  const std::string raw = listingReply(dir.path(), {});
  // The parsed json keeps its keys sorted by name, so their order can be checked on the raw text
  // alone.
  EXPECT_NE(raw.find("{\"name\":\"c.txt\",\"path\":\"" + dir.file("c.txt") +
                     "\",\"dir\":false,\"size\":3,\"mod\":\""),
            std::string::npos);
}

TEST(Listing, EmptyFolderHasEmptyEntries) {
  vn::testing::TempDir dir;
  const std::string raw = listingReply(dir.path(), {});
  // The raw text tells an empty array from null or a missing key.
  EXPECT_NE(raw.find("\"entries\":[]"), std::string::npos) << raw;
}

TEST(Listing, CapsAtTwoThousandTakenInByteOrder) {
  vn::testing::TempDir dir;
  // Upper-case names come first in byte order: all 1250 of them are listed, and the first 750
  // lower-case ones.
  char name[16];
  for (int i = 0; i < 2500; ++i) {
    // Even numbers get 'F' and odd ones 'f': F0000, f0001, F0002, up to f2499, 1250 of each.
    std::snprintf(name, sizeof name, "%c%04d", i % 2 ? 'f' : 'F', i);
    vn::testing::writeFile(dir.file(name), "");
  }
  const json listing = reply(dir.path());
  const auto listed = names(listing);
  // Fatal on a mismatch, because the checks below index into the list.
  ASSERT_EQ(listed.size(), kMaxListed);
  int upper = 0, lower = 0;
  for (const auto& n : listed)
    (n[0] == 'F' ? upper : lower)++;
  EXPECT_EQ(upper, 1250);
  // 2000 - 1250 leaves 750 places, which go to the odd numbers 1 to 1499. So f1499 is the last
  // lower-case name taken and f1501 the first one dropped.
  EXPECT_EQ(lower, 750);
  EXPECT_EQ(listed.back(), "F2498");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "f1499"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "f1501"), listed.end());
  // Sorted by the lower-cased name: the cases interleave.
  EXPECT_EQ(listed[0], "F0000");
  EXPECT_EQ(listed[1], "f0001");
}

TEST(Listing, MissingFolderOrAFileIsAnError) {
  vn::testing::TempDir dir;
  vn::testing::writeFile(dir.file("file"), "x");
  // A path that does not exist and one that is no folder get the same reply. The path goes through
  // json's dump so that it is escaped as in a JSON string.
  for (const std::string& path : {dir.file("missing"), dir.file("file")}) {
    const std::string raw = listingReply(path, {});
    EXPECT_EQ(raw, "{\"type\":\"fs\",\"action\":\"error\",\"path\":" + json(path).dump() +
                       ",\"error\":\"não foi possível abrir a pasta\"}");
  }
}

TEST(Listing, TimesInTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer only
  // tells whether TZ was set.
  const std::string savedTz = saved ? saved : "";
  // Trailing zeros of the fraction are dropped: 120000000 ns gives ".12" and 0 gives no fraction.
  // POSIX zone texts count westwards, so "<-03>3" is three hours behind UTC and 22:13:20 becomes
  // 19:13:20.
  struct Case {
    const char* tz;
    timespec time;
    std::string text;
  } cases[] = {
      {"UTC", {0, 0}, "1970-01-01T00:00:00Z"},
      {"UTC", {1700000000, 120000000}, "2023-11-14T22:13:20.12Z"},
      {"<-03>3", {1700000000, 1}, "2023-11-14T19:13:20.000000001-03:00"},
      {"<+0530>-5:30", {1700000000, 999999999}, "2023-11-15T03:43:20.999999999+05:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(formatTime(c.time), c.text) << c.tz;
  }
  // An unset TZ and an empty one mean different zones to the C library, so a variable that was not
  // set is removed again.
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Listing, RequestAnsweredThroughTheSealedSend) {
  vn::testing::TempDir dir;
  vn::testing::writeFile(dir.file("x"), "1");
  testing::RecordingSender sender;
  Deps deps;
  // The function refers to the sender, which is declared before transfers and so outlives it.
  deps.sendSealed = sender.sendSealed();
  deps.places = [] { return Places{}; };
  auto transfers = Transfers::create(std::move(deps));
  wire::Message list;
  list.Type = "fs";
  list.Action = "list";
  list.Text = dir.path();
  EXPECT_TRUE(transfers->control(list));
  list.Action = "other";
  transfers->control(list);
  // Read without waiting: the reply has to be sent before control returns.
  const auto sent = sender.sent();
  ASSERT_EQ(sent.size(), 1u) << "other actions are ignored";
  EXPECT_EQ(sent[0].kind, secure::kKindControl);
  EXPECT_EQ(sent[0].payload, listingReply(dir.path(), {}));
}

}  // namespace
}  // namespace vn::agent::transfer
