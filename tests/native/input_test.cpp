/*
 * Checks how injected viewer messages turn into backend calls: pointer clamping, click counting,
 * drags, wheel amounts, text conversion, key lookup and the release of held input. A message goes
 * through the injector into a recording backend, and the test then reads the recorded calls back.
 * The injector keeps state between messages, such as held keys, held buttons and the click series,
 * so the order of sends within a test matters. Time comes from a fake clock that moves when a test
 * advances it. The key table is checked on its own at the end.
 */
#include "cmd/agent/native/input.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

#include "cmd/agent/native/fakes.h"

namespace vn::native {
namespace {

using namespace std::chrono_literals;
using Kind = InputCall::Kind;

class InputInjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingInputBackend> backend = std::make_shared<RecordingInputBackend>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Must stay below the backend and the clock: members are initialised in declaration order, and
  // this one is built from both.
  InputInjector injector{backend, clock};

  void send(const std::string& action, int64_t x = 0, int64_t y = 0, const std::string& key = "",
            const std::string& text = "", int64_t delta = 0, int width = 1600, int height = 1000) {
    injector.injectInput(width, height, InputMessage{action, x, y, key, text, delta});
  }
  InputCall last() {
    auto calls = backend->calls();
    EXPECT_FALSE(calls.empty());
    // Reading the back of an empty vector is undefined, so a missing call is reported above and a
    // placeholder record is returned instead.
    return calls.empty() ? InputCall{Kind::key} : calls.back();
  }
};

TEST_F(InputInjectorTest, ClampsPointsIntoTheFrame) {
  // The largest valid coordinate is size minus one: in a 1600 by 1000 frame, y 2000 becomes 999,
  // and x -5 becomes 0.
  send("down", -5, 2000);
  InputCall call = last();
  EXPECT_EQ(call.kind, Kind::mouse);
  EXPECT_EQ(call.action, MouseAction::press);
  EXPECT_EQ(call.x, 0);
  EXPECT_EQ(call.y, 999);
  EXPECT_EQ(call.frameWidth, 1600);
  EXPECT_EQ(call.frameHeight, 1000);
  // These values do not fit in 32 bits, so the clamp has to happen before any narrowing to int.
  send("move", 1'000'000'000'000, -1'000'000'000'000);
  EXPECT_EQ(last().x, 1599);
  EXPECT_EQ(last().y, 0);
}

TEST_F(InputInjectorTest, CountsClickSeries) {
  struct Step {
    std::chrono::milliseconds after;
    int x;
    std::string button;
    int clicks;
  } steps[] = {
      {0ms, 100, "", 1},       {300ms, 104, "", 2},     {300ms, 104, "", 3},     {600ms, 104, "", 1},
      {10ms, 104, "right", 1}, {10ms, 104, "right", 2}, {10ms, 110, "right", 1},
  };
  // A press continues the series after 300 ms and 4 pixels (100 to 104). It starts again at 1
  // after 600 ms, after a change of button, or after 6 pixels (104 to 110).
  for (const auto& step : steps) {
    clock->advance(step.after);
    send("down", step.x, 50, step.button);
    EXPECT_EQ(last().clicks, step.clicks) << "press at " << step.x << " " << step.button;
    send("up", step.x, 50, step.button);
    EXPECT_EQ(last().action, MouseAction::release);
    EXPECT_EQ(last().clicks, step.clicks) << "a release carries the count of its press";
  }
}

TEST_F(InputInjectorTest, MovesBecomeDragsOfTheFirstHeldButton) {
  send("move", 10, 10);
  EXPECT_EQ(last().action, MouseAction::move);
  // Middle goes down before right, yet the drag reports right. First means the fixed order left,
  // right, middle, not the order of pressing.
  send("down", 10, 10, "middle");
  send("down", 10, 10, "right");
  send("move", 20, 20);
  EXPECT_EQ(last().action, MouseAction::drag);
  EXPECT_EQ(last().button, kButtonRight);
  send("down", 10, 10);
  send("move", 30, 30);
  EXPECT_EQ(last().button, kButtonLeft);
  send("up", 30, 30);
  send("up", 30, 30, "right");
  send("move", 40, 40);
  EXPECT_EQ(last().button, kButtonMiddle);
  send("up", 40, 40, "middle");
  send("move", 50, 50);
  EXPECT_EQ(last().action, MouseAction::move);
  // A release with nothing held still goes out.
  backend->clear();
  send("up", 50, 50);
  EXPECT_EQ(last().action, MouseAction::release);
}

TEST_F(InputInjectorTest, WheelAmountsAreHalvedClampedAndHorizontalIsInverted) {
  struct Case {
    std::string action;
    int64_t delta;
    int vertical, horizontal;
  } cases[] = {{"wheel", 120, 60, 0},     {"wheel", 5000, 600, 0}, {"wheel", -7, -3, 0},
               {"wheel", -1201, -600, 0}, {"hwheel", 120, 0, -60}, {"hwheel", -5000, 0, 600}};
  // Halving truncates towards zero, so -7 gives -3. The clamp follows: 5000 halves to 2500 and is
  // cut to 600. Horizontal amounts also change sign, so 120 gives -60.
  for (const auto& c : cases) {
    send(c.action, 0, 0, "", "", c.delta);
    EXPECT_EQ(last().kind, Kind::wheel);
    EXPECT_EQ(last().vertical, c.vertical) << c.action << " " << c.delta;
    EXPECT_EQ(last().horizontal, c.horizontal) << c.action << " " << c.delta;
  }
}

TEST_F(InputInjectorTest, TextIsSentAsUtf16WithinTheByteLimit) {
  struct Case {
    std::string text;
    std::u16string units;  // empty: nothing posted
  } cases[] = {
      {"olá", u"olá"},
      {"café", u"café"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"çãéíóúâêôàüõçãéí", u""},  // 16 letters, 32 bytes
      {std::string(24, 'a'), std::u16string(24, u'a')},
      {std::string(25, 'a'), u""},
      {"", u""},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
  };
  // The limit is 24 bytes of UTF-8, not 24 characters, and a longer text is dropped whole rather
  // than cut. The emoji is one code point but two UTF-16 units, and an invalid byte becomes
  // U+FFFD.
  for (const auto& c : cases) {
    backend->clear();
    send("text", 0, 0, "", c.text, 0, 0, 0);  // text needs no frame
    auto calls = backend->calls();
    if (c.units.empty()) {
      EXPECT_TRUE(calls.empty()) << c.text;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.text;
      EXPECT_EQ(calls[0].units, c.units) << c.text;
    }
  }
}

TEST_F(InputInjectorTest, KeysByCodeNameAndReleaseOfWhatIsHeld) {
  send("keydown", 0, 0, "ShiftLeft", "", 0, 0, 0);
  send("keydown", 0, 0, "KeyA");
  send("keyup", 0, 0, "KeyA");
  for (const char* unknown : {"PrintScreen", "ContextMenu", "keya", ""})
    send("keydown", 0, 0, unknown);
  // Three calls are left because the unknown names post nothing; keya shows that the lookup is
  // case-sensitive.
  auto calls = backend->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code, KEY_LEFTSHIFT);
  EXPECT_TRUE(calls[0].down);
  EXPECT_EQ(calls[1].code, KEY_A);
  EXPECT_FALSE(calls[2].down);

  send("down", 5, 5);  // left
  send("down", 5, 5, "middle");
  backend->clear();
  // KeyA is already up, so what remains held is the shift key and two buttons. Keys are released
  // before buttons.
  injector.releaseAllInput();
  calls = backend->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, Kind::key);
  EXPECT_EQ(calls[0].code, KEY_LEFTSHIFT);
  EXPECT_FALSE(calls[0].down);
  // Released where the pointer is: no move to the display's corner.
  EXPECT_EQ(calls[1].kind, Kind::releaseInPlace);
  EXPECT_EQ(calls[1].button, kButtonLeft);
  EXPECT_EQ(calls[2].kind, Kind::releaseInPlace);
  EXPECT_EQ(calls[2].button, kButtonMiddle);

  // The first release also cleared the held state, so a repeat posts nothing.
  backend->clear();
  injector.releaseAllInput();
  EXPECT_TRUE(backend->calls().empty());
}

TEST_F(InputInjectorTest, PointerNeedsAFrameAndEverythingNeedsAccess) {
  for (const char* action : {"move", "down", "up", "wheel", "hwheel"})
    send(action, 1, 1, "", "", 120, 0, 1000);
  send("jump", 1, 1);
  EXPECT_TRUE(backend->calls().empty());
  send("keydown", 0, 0, "KeyB", "", 0, 0, 0);
  EXPECT_EQ(backend->calls().size(), 1u);

  backend->setAllowed(false);
  backend->clear();
  send("down", 1, 1);
  send("text", 0, 0, "", "x");
  EXPECT_TRUE(backend->calls().empty());
  // Both refused messages, the press and the text, asked for access once.
  EXPECT_EQ(backend->requests(), 2);
}

TEST(KeyTable, HasEveryNameOnceWithDistinctCodes) {
  const auto& names = keyNames();
  EXPECT_EQ(names.size(), 110u);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  std::set<int> codes;
  for (const auto& name : names)
    codes.insert(*keyCodeForName(name));
  // Equal sizes prove that no two names share a code, since a set would drop the duplicate.
  EXPECT_EQ(codes.size(), names.size());
  EXPECT_EQ(keyCodeForName("F20"), KEY_F20);
  EXPECT_EQ(keyCodeForName("IntlBackslash"), KEY_102ND);
  EXPECT_FALSE(keyCodeForName("shiftleft"));
}

}  // namespace
}  // namespace vn::native
