/*
 * Checks the rules for clipboard text: how UTF-8 characters are counted, which texts read from the
 * clipboard may be sent, which given texts are acceptable, and when the sequence value changes. A
 * fake clipboard supplies both the text and whether reading it succeeds.
 */
#include "cmd/agent/native/clipboard.h"

#include <gtest/gtest.h>

#include "cmd/agent/native/fakes.h"

namespace vn::native {
namespace {

// The length is in characters, not bytes: the emoji takes four bytes and "!" one, giving 2.
// Malformed input has no length at all, which differs from the 0 of an empty text.
TEST(Utf8Length, CountsCharactersOfValidTextOnly) {
  struct Case {
    std::string bytes;
    std::optional<size_t> length;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"café", 4},
      {"\xF0\x9F\x98\x80!", 2},
      {"\xC0\x80", std::nullopt},          // overlong
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xE2\x82", std::nullopt},          // cut short
      {"\xF5\x80\x80\x80", std::nullopt},  // past U+10FFFF
      {"\x80", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8Length(c.bytes), c.length) << c.bytes;
}

// A text must be readable, not empty, valid UTF-8 and no longer than the limit, which is itself
// still allowed.
TEST(ClipboardRules, OnlyWholeValidTextsWithinTheLimitsGoToTheViewer) {
  FakeClipboard clipboard;
  struct Case {
    std::string text;
    bool readable;
    bool sendable;
  } cases[] = {
      {"olá", true, true},
      {"", true, false},
      {"texto", false, false},
      {"\xFF\xFE", true, false},
      {std::string(kClipboardTextLimit, 'a'), true, true},
      {std::string(kClipboardTextLimit + 1, 'a'), true, false},
      {std::string(1'000'000, 'a'), true, false},
  };
  for (const auto& c : cases) {
    clipboard.set(c.text, c.readable);
    EXPECT_EQ(sendableClipboardText(readClipboard(clipboard)), c.sendable) << c.text.substr(0, 20);
  }
  // 4-byte characters cut at the byte limit would be few enough characters to pass: never sent cut.
  std::string wide;
  // One character more than a quarter of the limit makes the text exceed the read limit by one to
  // four bytes, whatever the limit's remainder.
  for (size_t i = 0; i < kClipboardReadLimit / 4 + 1; ++i)
    wide += "\xF0\x9F\x98\x80";
  clipboard.set(wide);
  const ClipboardText read = readClipboard(clipboard);
  EXPECT_FALSE(read.complete);
  EXPECT_EQ(read.text.size(), kClipboardReadLimit);
  EXPECT_FALSE(sendableClipboardText(read));

  EXPECT_TRUE(acceptableClipboardText("olá"));
  EXPECT_FALSE(acceptableClipboardText(std::string(kClipboardTextLimit + 1, 'b')));
  // A lead byte without its continuation byte.
  EXPECT_FALSE(acceptableClipboardText("\xC3"));
}

TEST(ClipboardRules, SeqFollowsTheTextAndAFailedReadCountsAsEmpty) {
  FakeClipboard clipboard;
  clipboard.set("um");
  const uint64_t one = clipboardSeq(clipboard);
  EXPECT_EQ(clipboardSeq(clipboard), one);
  clipboard.set("dois");
  EXPECT_NE(clipboardSeq(clipboard), one);
  clipboard.set("", true);
  // The value for an empty text is kept to show that the unreadable "perdido" below gives the same
  // one.
  const uint64_t empty = clipboardSeq(clipboard);
  clipboard.set("perdido", false);
  EXPECT_EQ(clipboardSeq(clipboard), empty);
}

}  // namespace
}  // namespace vn::native
