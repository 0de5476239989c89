/*
 * Checks the helpers that commands use to judge coordinates, place and size a scroll, split or
 * shorten text, and accept key names. Each is called with plain arguments and compared by its
 * result, so no test depends on another. The tables hold the boundary cases, and a new rule
 * belongs there as a new row.
 */
#include "internal/cli/commands.h"

#include <gtest/gtest.h>

namespace vn::cli {
namespace {

// Coordinates run from 0 to the size minus one: 1919 fits a width of 1920, and 1920 does not. For
// a 0x0 screen the last argument chooses between the usual message and one saying the screen is
// not known yet.
TEST(Commands, OffScreenNamesTheScreenOrItsAbsence) {
  struct Case {
    int64_t x, y, width, height;
    UnknownScreen unknown;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {0, 0, 1920, 1080, UnknownScreen::OutsideZero, std::nullopt},
      {1919, 1079, 1920, 1080, UnknownScreen::SaySo, std::nullopt},
      {1920, 10, 1920, 1080, UnknownScreen::OutsideZero, "coordenada fora da tela (1920x1080)"},
      {10, 1080, 1920, 1080, UnknownScreen::SaySo, "coordenada fora da tela (1920x1080)"},
      {-1, 0, 1600, 900, UnknownScreen::SaySo, "coordenada fora da tela (1600x900)"},
      {0, 0, 0, 0, UnknownScreen::OutsideZero, "coordenada fora da tela (0x0)"},
      {0, 0, 0, 0, UnknownScreen::SaySo, "tela ainda desconhecida"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offScreen(c.x, c.y, c.width, c.height, c.unknown), c.expected) << c.x << "," << c.y;
}

TEST(Commands, ScrollTurnsAtThePointOrTheCentreWithinTenNotches) {
  // Both coordinates at zero mean the centre, rounded down: 901 / 2 gives 450. A single zero is a
  // real coordinate and stays.
  EXPECT_EQ(scrollPoint(0, 0, 1600, 901), (std::pair<int64_t, int64_t>{800, 450}));
  EXPECT_EQ(scrollPoint(0, 7, 1600, 900), (std::pair<int64_t, int64_t>{0, 7}));
  // A notch is 120 units and at most ten count in either direction, so 15 gives 1200. INT64_MAX
  // shows that the limit has to apply before the multiplication, which would overflow.
  const std::pair<int64_t, int64_t> amounts[] = {{3, 360},     {-3, -360}, {15, 1200},
                                                 {-50, -1200}, {0, 0},     {INT64_MAX, 1200}};
  for (auto [notches, amount] : amounts)
    EXPECT_EQ(wheelAmount(notches), amount) << notches;
}

TEST(Commands, TypedTextIsCutIntoLines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(typedLines("ab\r\ncd"), (Lines{"ab", "cd"}));
  EXPECT_EQ(typedLines(""), (Lines{""}));
  // Only the one \r directly before a \n goes with it, and a final \n leaves an empty last line.
  EXPECT_EQ(typedLines("a\r\r\n\n"), (Lines{"a\r", "", ""}));
}

TEST(Commands, TextsAreCutAfterWholeCodePoints) {
  const struct {
    std::string_view text;
    std::size_t count;
    std::string_view kept;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"", 1, ""},
      {"abc", 0, ""},
      {"çãé", 2, "çã"},
      {"a😀b", 2, "a😀"},
      {"😀😀", 1, "😀"},
      {"\x80\x80"
       "a",
       1,
       "\x80\x80"
       "a"},  // stray continuation bytes belong to no code point
  };
  for (const auto& c : cases)
    EXPECT_EQ(firstCodePoints(c.text, c.count), c.kept) << c.text << " " << c.count;
}

TEST(Commands, PlainKeyNamesAreLettersAndDigitsOnly) {
  for (const char* name : {"KeyA", "Enter", "ShiftLeft", "F5", "Digit1"})
    EXPECT_TRUE(isPlainKeyName(name)) << name;
  for (const char* name : {"", "Ctrl+C", "Key A", "Tecla\xC3\xA9", "a-b"})
    EXPECT_FALSE(isPlainKeyName(name)) << name;
}

}  // namespace
}  // namespace vn::cli
