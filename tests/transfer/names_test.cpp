#include "cmd/agent/transfer/names.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tempdir.h"

namespace vn::agent::transfer {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += piece;
  return out;
}

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(SafeFileName, AnnouncedNamesAndWhatIsStored) {
  struct Case {
    std::string announced;
    std::string stored;
  } cases[] = {
      {"C:\\Users\\ana\\relatório.pdf", "relatório.pdf"},
      {"../../x.txt", "x.txt"},
      {".bashrc", "bashrc"},
      {"a:b?.txt", "a_b_.txt"},
      {"name. ", "name"},
      {"...", "arquivo"},
      {"", "arquivo"},
      {"con.txt", "arquivo.txt"},
      {"Com1", "arquivo"},
      {"con.tar.gz", "con.tar.gz"},
      // beyond the table
      {"lpt9.doc", "arquivo.doc"},
      {"LPT0", "LPT0"},
      {"dir/sub/", "sub"},
      {"/", "arquivo"},
      {"..", "arquivo"},
      {"  spaced  ", "spaced"},
      {"a\x01"
       "b\x7f"
       "c",
       "a_b_c"},
      {"<>|*\".txt", "_____.txt"},
      {"zero\u200Bwidth", "zero_width"},       // a format character is not printable
      {"no\u00A0break", "no_break"},           // neither is a non-ASCII blank
      {"\u202Etxt.exe", "_txt.exe"},           // nor a direction override
      {"foto 😀.png", "foto 😀.png"},            // symbols are kept
      {"Ação ümlaut.txt", "Ação ümlaut.txt"},  // so are letters with marks
  };
  for (const auto& c : cases)
    EXPECT_EQ(safeFileName(c.announced), c.stored) << c.announced;
}

TEST(SafeFileName, LongNamesAreCutOnCharactersAndBytes) {
  // 130 letters and ".txt": 116 letters keep the extension within 120 characters.
  EXPECT_EQ(safeFileName(repeat("a", 130) + ".txt"), repeat("a", 116) + ".txt");
  // An extension of 20 characters does not survive: the first 120 characters stay.
  const std::string longExtension = repeat("b", 130) + "." + repeat("x", 19);
  EXPECT_EQ(safeFileName(longExtension), repeat("b", 120));
  // Exactly 120 characters stay as they are; 121 are cut.
  EXPECT_EQ(safeFileName(repeat("c", 120)), repeat("c", 120));
  EXPECT_EQ(safeFileName(repeat("c", 121)), repeat("c", 120));

  // Two-byte letters: 116 of them and ".txt" take 236 bytes, within the file system's 255.
  EXPECT_EQ(safeFileName(repeat("é", 130) + ".txt"), repeat("é", 116) + ".txt");
  // Four-byte symbols: cut further, on whole characters, to leave room for ".part".
  const std::string emoji = safeFileName(repeat("😀", 130) + ".txt");
  EXPECT_EQ(emoji, repeat("😀", 61) + ".txt");
  EXPECT_LE(emoji.size(), kMaxNameBytes);
  // Three-byte characters and no extension.
  const std::string cjk = safeFileName(repeat("文", 200));
  EXPECT_TRUE(validUtf8(cjk));
  EXPECT_EQ(cjk, repeat("文", 83));

  // Where a cut ends in dots or blanks, they go as well.
  struct Case {
    std::string announced, stored;
  };
  const Case cuts[] = {
      {repeat("d", 119) + " " + repeat("e", 10), repeat("d", 119)},
      {repeat("d", 119) + "." + repeat("x", 20), repeat("d", 119)},
      {repeat("f", 110) + repeat(" .", 10) + repeat("g", 20), repeat("f", 110)},
      {repeat("文", 83) + " " + repeat("文", 30), repeat("文", 83)},
  };
  for (const Case& c : cuts) {
    EXPECT_EQ(safeFileName(c.announced), c.stored) << c.announced;
  }
}

TEST(UniquePath, NumbersClashesAndSkipsPartFiles) {
  testing::TempDir dir;
  EXPECT_EQ(*uniquePath(dir.path(), "a.tar.gz"), dir.file("a.tar.gz"));
  testing::writeFile(dir.file("a.tar.gz"), "x");
  EXPECT_EQ(*uniquePath(dir.path(), "a.tar.gz"), dir.file("a.tar (2).gz"));
  testing::writeFile(dir.file("a.tar (2).gz.part"), "");
  EXPECT_EQ(*uniquePath(dir.path(), "a.tar.gz"), dir.file("a.tar (3).gz"));
  testing::writeFile(dir.file("plain"), "");
  EXPECT_EQ(*uniquePath(dir.path(), "plain"), dir.file("plain (2)"));

  // A numbered candidate of a name at the byte limit still fits the file system.
  const std::string longest = repeat("😀", 61) + ".txt";
  testing::writeFile(dir.file(longest), "");
  auto next = uniquePath(dir.path(), longest);
  ASSERT_TRUE(next);
  const std::string name = next->substr(dir.path().size() + 1);
  EXPECT_LE(name.size(), kMaxNameBytes);
  EXPECT_TRUE(validUtf8(name));
  EXPECT_EQ(name, repeat("😀", 60) + " (2).txt");
}

TEST(Paths, CleanBaseAndDir) {
  struct Case {
    std::string path, clean, base, dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"/Users/ana/", "/Users/ana", "ana", "/Users/ana"},
      {"/Users//ana/./x/..", "/Users/ana", "..", "/Users/ana/x"},
      {"a", "a", "a", "."},
      {"../a/../../b", "../../b", "b", "../.."},
      {"/../x", "/x", "x", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(joinPath("/", "x"), "/x");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
}

TEST(Unicode, LowerCaseBeyondAscii) {
  EXPECT_EQ(lowerText("ÁRVORE Ção"), "árvore ção");
  EXPECT_EQ(lowerText("ΣΊΣΥΦΟΣ"), "σίσυφοσ");
  EXPECT_EQ(lowerText("İ"), "i");  // the simple mapping
  EXPECT_EQ(lowerText("a\xff"
                      "B"),
            "a\xff"
            "b");
  EXPECT_TRUE(isPrintableRune(U'ç'));
  EXPECT_FALSE(isPrintableRune(0xE000));  // private use
  EXPECT_FALSE(isPrintableRune(0x0378));  // unassigned
}

}  // namespace
}  // namespace vn::agent::transfer
