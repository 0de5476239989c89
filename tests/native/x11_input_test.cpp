// Input injection through XTest, checked by a client that records what arrives.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <map>

#include "cmd/agent/native/input.h"
#include "tests/native/x_client.h"
#include "tests/support/xvfb.h"

namespace vn::native {
namespace {

using namespace std::chrono_literals;
using vn::testing::XClient;
using vn::testing::Xvfb;

// True once at least `count` events of one type are in the list. Used both to end a wait and to
// check its outcome, since collect also returns when its time runs out.
bool has(const std::vector<XEvent>& events, int type, int count = 1) {
  int seen = 0;
  for (const auto& e : events)
    seen += e.type == type;
  return seen >= count;
}

// The server and the recording client live for the whole suite, while each test builds its own
// backend and injector, so what an injector remembers (held keys, wheel remainder) starts fresh.
class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new Xvfb(1440, 900);
    client = new XClient(xvfb->display());
  }
  static void TearDownTestSuite() {
    // The client closes its connection first, because Xlib ends the process when the server goes
    // away under an open connection that is still used.
    delete client;
    delete xvfb;
  }
  void SetUp() override { client->drain(); }

  void send(const std::string& action, int64_t x = 0, int64_t y = 0, const std::string& key = "",
            const std::string& text = "", int64_t delta = 0) {
    // The sender's picture is 1600x1000 and the screen 1440x900, so both axes scale by 0.9: (800,
    // 500) lands on (720, 450).
    injector.injectInput(1600, 1000, InputMessage{action, x, y, key, text, delta});
  }

  static Xvfb* xvfb;
  static XClient* client;
  std::shared_ptr<InputBackend> backend{makeInputBackend(xvfb->display())};
  InputInjector injector{backend, systemClock()};
};
Xvfb* InputTest::xvfb = nullptr;
XClient* InputTest::client = nullptr;

TEST_F(InputTest, PointerLandsOnTheScaledPointAndClampsToTheScreen) {
  send("down", 800, 500);
  auto events = client->collect([](auto& e) { return has(e, ButtonPress); });
  ASSERT_TRUE(has(events, ButtonPress));
  for (const auto& e : events) {
    if (e.type != ButtonPress) continue;
    EXPECT_EQ(e.xbutton.x_root, 720);
    EXPECT_EQ(e.xbutton.y_root, 450);
    EXPECT_EQ(e.xbutton.button, 1u);
  }
  send("up", 800, 500);
  client->collect([](auto& e) { return has(e, ButtonRelease); });
  send("move", -5, 2000);
  client->collect([](auto& e) { return has(e, MotionNotify); });
  // Points outside the picture stop at the edge: -5 becomes column 0, and 2000 becomes the last
  // row, 899, not 900.
  EXPECT_EQ(client->pointer(), std::make_pair(0, 899));
  send("move", 5000, -3);
  client->collect([](auto& e) { return has(e, MotionNotify); });
  EXPECT_EQ(client->pointer(), std::make_pair(1439, 0));
}

TEST_F(InputTest, DragsCarryTheHeldButton) {
  send("down", 100, 100, "right");
  send("move", 300, 200);
  send("up", 300, 200, "right");
  auto events = client->collect([](auto& e) { return has(e, ButtonRelease); });
  bool dragged = false;
  for (const auto& e : events) {
    if (e.type == ButtonPress) {
      EXPECT_EQ(e.xbutton.button, 3u);
    }
    // X reports in `state` the buttons held just before the event, so Button3Mask shows that the
    // move happened inside the drag. 300 scaled by 0.9 is 270.
    if (e.type == MotionNotify && (e.xmotion.state & Button3Mask) && e.xmotion.x_root == 270) dragged = true;
    if (e.type == ButtonRelease) {
      EXPECT_EQ(e.xbutton.button, 3u);
      EXPECT_EQ(e.xbutton.x_root, 270);
      EXPECT_EQ(e.xbutton.y_root, 180);
    }
  }
  EXPECT_TRUE(dragged);
}

TEST_F(InputTest, WheelClicksFollowTheSignAndCarryTheRemainder) {
  struct Case {
    std::string action;
    int64_t delta;
    std::vector<unsigned> buttons;
  } cases[] = {
      {"wheel", 120, {4}},      // up
      {"wheel", -240, {5, 5}},  // down
      {"hwheel", 120, {7}},     // right
      {"hwheel", -120, {6}},    // left
      {"wheel", 60, {}},        // 30 px: carried
      {"wheel", 60, {4}},       // 30 more: one click
  };
  // The order of the cases matters, because they share one injector: the first 60 gives no click
  // and is carried, and the second completes the 120 that makes one click of button 4.
  for (const auto& c : cases) {
    client->drain();
    send(c.action, 0, 0, "", "", c.delta);
    // Silence can only be shown by waiting out a fixed time. Otherwise the wait ends at the
    // expected number of releases, two for -240, by which time the matching presses are in the
    // list.
    auto events = c.buttons.empty()
                      ? client->collectFor(150ms)
                      : client->collect([&](auto& e) { return has(e, ButtonRelease, c.buttons.size()); });
    std::vector<unsigned> pressed;
    for (const auto& e : events) {
      if (e.type == ButtonPress) pressed.push_back(e.xbutton.button);
    }
    EXPECT_EQ(pressed, c.buttons) << c.action << " " << c.delta;
  }
}

TEST_F(InputTest, EveryKeyOfTheTableArrivesWithItsKeycode) {
  // Symbols of the keys whose meaning does not depend on the keyboard layout's extras.
  const std::map<std::string, KeySym> symbols = {
      {"Backspace", XK_BackSpace},
      {"Tab", XK_Tab},
      {"Enter", XK_Return},
      {"ShiftLeft", XK_Shift_L},
      {"ShiftRight", XK_Shift_R},
      {"ControlLeft", XK_Control_L},
      {"ControlRight", XK_Control_R},
      {"AltLeft", XK_Alt_L},
      {"MetaLeft", XK_Super_L},
      {"CapsLock", XK_Caps_Lock},
      {"Escape", XK_Escape},
      {"Space", XK_space},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"End", XK_End},
      {"Home", XK_Home},
      {"Insert", XK_Insert},
      {"ArrowLeft", XK_Left},
      {"ArrowUp", XK_Up},
      {"ArrowRight", XK_Right},
      {"ArrowDown", XK_Down},
      {"Delete", XK_Delete},
      {"F1", XK_F1},
      {"F12", XK_F12},
      {"KeyA", XK_a},
      {"KeyQ", XK_q},
      {"KeyZ", XK_z},
      {"Digit0", XK_0},
      {"Digit9", XK_9},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backquote", XK_grave},
      {"IntlBackslash", XK_less},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumLock", XK_Num_Lock},
      {"NumpadEqual", XK_KP_Equal},
  };
  // The names come from the table under test, so a key added there is covered without a change
  // here; one absent from `symbols` has just its keycode checked.
  for (const auto& name : keyNames()) {
    // X keycodes are the Linux input codes plus 8: ShiftLeft is 42 there and 50 here.
    const int keycode = *keyCodeForName(name) + 8;
    send("keydown", 0, 0, name);
    send("keyup", 0, 0, name);
    auto events = client->collect([](auto& e) { return has(e, KeyRelease); });
    ASSERT_TRUE(has(events, KeyPress)) << name;
    for (auto& e : events) {
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      EXPECT_EQ(static_cast<int>(e.xkey.keycode), keycode) << name;
      auto symbol = symbols.find(name);
      if (symbol != symbols.end() && e.type == KeyPress) {
        // Index 0 asks for the unshifted symbol, so a lock left on by CapsLock earlier in the loop
        // does not change the result.
        EXPECT_EQ(XLookupKeysym(&e.xkey, 0), symbol->second) << name;
      }
    }
  }
  client->drain();
}

TEST_F(InputTest, TextIsTypedWithItsOwnKeysOrBorrowedOnes) {
  struct Case {
    std::string text;
    size_t presses;
  } cases[] = {{"café", 4}, {"Ab!", 3}, {"x\xF0\x9F\x98\x80y", 3}, {"ñ ü", 3}};
  for (const auto& c : cases) {
    send("text", 0, 0, "", c.text);
    // Counts finished characters by their key releases, leaving out the left Shift that some need:
    // "Ab!" is done at 3, however many Shift releases come between.
    auto events = client->collect([&](auto& e) {
      size_t typed = 0;
      for (auto& ev : e) {
        if (ev.type != KeyRelease) continue;
        KeySym sym = XLookupKeysym(const_cast<XKeyEvent*>(&ev.xkey), 0);
        typed += sym != XK_Shift_L;
      }
      return typed >= c.presses;
    });
    // Decoding runs after the wait, with the latest keyboard mapping collect has applied, so a
    // borrowed key must still carry its symbol at that point.
    EXPECT_EQ(XClient::typedText(events), c.text);
  }
  send("text", 0, 0, "", std::string(25, 'q'));  // over the limit: dropped whole
  EXPECT_FALSE(has(client->collectFor(200ms), KeyPress));
}

TEST_F(InputTest, EndingASessionReleasesHeldInputWhereThePointerIs) {
  send("keydown", 0, 0, "ShiftLeft");
  send("keydown", 0, 0, "KeyA");
  send("keyup", 0, 0, "KeyA");
  send("down", 400, 400);
  send("move", 500, 500);
  // Waits for the last move, 500 scaled to 450, so that the earlier events, KeyA's release among
  // them, are off the queue before releaseAllInput adds its own.
  client->collect([](auto& e) {
    for (const auto& ev : e) {
      if (ev.type == MotionNotify && ev.xmotion.x_root == 450) return true;
    }
    return false;
  });
  const auto before = client->pointer();
  injector.releaseAllInput();
  auto events = client->collect([](auto& e) { return has(e, KeyRelease) && has(e, ButtonRelease); });
  int shiftReleases = 0;
  for (const auto& e : events) {
    if (e.type == KeyRelease) {
      // Only ShiftLeft (keycode 50) is still down; KeyA went up above and must not be released a
      // second time.
      EXPECT_EQ(e.xkey.keycode, 50u);
      ++shiftReleases;
    }
    if (e.type == ButtonRelease) {
      EXPECT_EQ(e.xbutton.button, 1u);
      EXPECT_EQ(e.xbutton.x_root, before.first);
    }
    // The button has to be let go in place: a motion event would mean that the pointer was moved
    // first.
    EXPECT_NE(e.type, MotionNotify);
  }
  EXPECT_EQ(shiftReleases, 1);
  EXPECT_EQ(client->pointer(), before);
  EXPECT_EQ(before, std::make_pair(450, 450));
}

}  // namespace
}  // namespace vn::native
