// Input on X11 through XTest: pointer events mapped onto the main display, wheel clicks, keys by
// evdev code, and text typed through each character's own key or a spare key lent to it.

#include "cmd/agent/native/x11_headers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "cmd/agent/native/input.h"
#include "cmd/agent/native/x11_display.h"

namespace vn::native {

namespace {

constexpr int kWheelStep = 60;  // pixels of scroll per wheel click
constexpr auto kRectRefresh = std::chrono::milliseconds(500);
// A spare key keeps its borrowed symbol this long, so that the client that receives the event
// still finds the symbol when it looks the key up.
constexpr auto kSpareHold = std::chrono::seconds(2);

KeySym keysymFor(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return NoSymbol;
  if (cp < 0x100) return cp;  // Latin-1 keysyms are the code points themselves
  return 0x01000000 | cp;
}

std::vector<char32_t> codePoints(const std::u16string& units) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

class X11InputBackend final : public InputBackend {
 public:
  explicit X11InputBackend(std::string display) : displayName_(std::move(display)) {}

  ~X11InputBackend() override {
    if (connect()) {
      restoreSpares(std::chrono::steady_clock::time_point::max());
      connection_->sync();
    }
  }

  bool accessibilityAllowed() override {
    std::lock_guard lock(mutex_);
    return !x11::waylandSession() && connect() && hasXtest_;
  }

  // X has no one to ask: the right to post events is the XTest extension itself.
  void requestAccessibility() override {}

  void key(int code, bool down) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return;
    const int keycode = code + 8;
    if (keycode < minKeycode_ || keycode > maxKeycode_) return;
    XTestFakeKeyEvent(display(), static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    XFlush(display());
  }

  void mouse(MouseAction action, int button, int x, int y, int frameWidth, int frameHeight, int) override {
    std::lock_guard lock(mutex_);
    // X counts clicks itself from the timing of presses, so the series count is not sent.
    if (!connect() || frameWidth < 1 || frameHeight < 1) return;
    const DisplayRect area = mainRect();
    const int px = static_cast<int>(std::floor(static_cast<double>(x) * area.width / frameWidth)) + area.x;
    const int py = static_cast<int>(std::floor(static_cast<double>(y) * area.height / frameHeight)) + area.y;
    XTestFakeMotionEvent(display(), DefaultScreen(display()), px, py, CurrentTime);
    if (action == MouseAction::press || action == MouseAction::release) {
      XTestFakeButtonEvent(display(), xButton(button), action == MouseAction::press ? True : False,
                           CurrentTime);
    }
    XFlush(display());
  }

  void releaseButtonInPlace(int button) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return;
    XTestFakeButtonEvent(display(), xButton(button), False, CurrentTime);
    XFlush(display());
  }

  void wheel(int vertical, int horizontal) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return;
    // Positive vertical scrolls up (button 4, else 5); positive horizontal scrolls left (6, else 7).
    clicks(verticalCarry_, vertical, 4, 5);
    clicks(horizontalCarry_, horizontal, 6, 7);
    XFlush(display());
  }

  void text(const std::u16string& units) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return;
    const auto now = std::chrono::steady_clock::now();
    restoreSpares(now - kSpareHold);
    loadKeyboardMapping();
    const Neutral neutral = neutraliseCase();
    for (char32_t cp : codePoints(units)) {
      const KeySym sym = keysymFor(cp);
      if (sym == NoSymbol) continue;
      typeKeysym(sym, now);
    }
    restoreCase(neutral);
    // The server has seen every event once this returns; borrowed keys stay lent (kSpareHold).
    connection_->sync();
  }

 private:
  Display* display() const { return connection_->display(); }

  bool connect() {
    if (connection_ && connection_->lost()) {
      connection_.reset();
      spares_.clear();
    }
    if (connection_) return true;
    connection_ = x11::Connection::open(displayName_);
    if (!connection_) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    hasXtest_ = XTestQueryExtension(display(), &eventBase, &errorBase, &major, &minor) == True;
    // Our own events must not be held back by a grab of another client.
    if (hasXtest_) XTestGrabControl(display(), True);
    XDisplayKeycodes(display(), &minKeycode_, &maxKeycode_);
    rectAt_ = {};
    verticalCarry_ = horizontalCarry_ = 0;
    return true;
  }

  static unsigned xButton(int button) {
    if (button == kButtonRight) return 3;
    if (button == kButtonMiddle) return 2;
    return 1;
  }

  DisplayRect mainRect() {
    const auto now = std::chrono::steady_clock::now();
    if (rectAt_ == std::chrono::steady_clock::time_point{} || now - rectAt_ > kRectRefresh) {
      rect_ = x11::mainDisplayRect(*connection_);
      rectAt_ = now;
    }
    return rect_;
  }

  void clicks(int& carry, int amount, unsigned positiveButton, unsigned negativeButton) {
    carry += amount;
    const int count = carry / kWheelStep;
    carry -= count * kWheelStep;
    const unsigned button = count > 0 ? positiveButton : negativeButton;
    for (int i = 0; i < std::abs(count); ++i) {
      XTestFakeButtonEvent(display(), button, True, CurrentTime);
      XTestFakeButtonEvent(display(), button, False, CurrentTime);
    }
  }

  void loadKeyboardMapping() {
    int perKeycode = 0;
    const int count = maxKeycode_ - minKeycode_ + 1;
    KeySym* syms = XGetKeyboardMapping(display(), static_cast<KeyCode>(minKeycode_), count, &perKeycode);
    mapping_.clear();
    perKeycode_ = perKeycode;
    if (syms == nullptr) return;
    mapping_.assign(syms, syms + static_cast<size_t>(count) * perKeycode);
    XFree(syms);
    if (spareCodes_.empty()) {
      for (int keycode = minKeycode_; keycode <= maxKeycode_; ++keycode) {
        const KeySym* row = &mapping_[static_cast<size_t>(keycode - minKeycode_) * perKeycode_];
        if (std::all_of(row, row + perKeycode_, [](KeySym s) { return s == NoSymbol; })) {
          spareCodes_.push_back(keycode);
        }
      }
    }
  }

  // A held Shift or an active Caps Lock would change the case of what is typed: both are lifted
  // for the text and put back afterwards.
  struct Neutral {
    bool capsLock = false;
    std::vector<int> shifts;  // shift keys that were down
  };

  Neutral neutraliseCase() {
    Neutral neutral;
    Window root, child;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display(), connection_->root(), &root, &child, &rootX, &rootY, &x, &y, &mask))
      return neutral;
    if (mask & ShiftMask) {
      char keys[32] = {};
      XQueryKeymap(display(), keys);
      if (XModifierKeymap* modifiers = XGetModifierMapping(display())) {
        for (int i = 0; i < modifiers->max_keypermod; ++i) {
          const int keycode = modifiers->modifiermap[ShiftMapIndex * modifiers->max_keypermod + i];
          if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8)))) neutral.shifts.push_back(keycode);
        }
        XFreeModifiermap(modifiers);
      }
      for (int keycode : neutral.shifts) {
        XTestFakeKeyEvent(display(), static_cast<unsigned>(keycode), False, CurrentTime);
      }
    }
    if (mask & LockMask) {
      const KeyCode capsLock = XKeysymToKeycode(display(), XK_Caps_Lock);
      if (capsLock != 0) {
        tap(capsLock);
        neutral.capsLock = true;
      }
    }
    return neutral;
  }

  void restoreCase(const Neutral& neutral) {
    if (neutral.capsLock) tap(XKeysymToKeycode(display(), XK_Caps_Lock));
    for (int keycode : neutral.shifts) {
      XTestFakeKeyEvent(display(), static_cast<unsigned>(keycode), True, CurrentTime);
    }
  }

  KeySym symAt(int keycode, int index) const {
    return mapping_[static_cast<size_t>(keycode - minKeycode_) * perKeycode_ + index];
  }

  void tap(int keycode) {
    XTestFakeKeyEvent(display(), static_cast<unsigned>(keycode), True, CurrentTime);
    XTestFakeKeyEvent(display(), static_cast<unsigned>(keycode), False, CurrentTime);
  }

  void typeKeysym(KeySym sym, std::chrono::steady_clock::time_point now) {
    if (perKeycode_ >= 1) {
      for (int keycode = minKeycode_; keycode <= maxKeycode_; ++keycode) {
        if (isLent(keycode)) continue;
        if (symAt(keycode, 0) == sym) {
          tap(keycode);
          return;
        }
        if (perKeycode_ >= 2 && symAt(keycode, 1) == sym) {
          const KeyCode shift = XKeysymToKeycode(display(), XK_Shift_L);
          if (shift == 0) break;
          XTestFakeKeyEvent(display(), shift, True, CurrentTime);
          tap(keycode);
          XTestFakeKeyEvent(display(), shift, False, CurrentTime);
          return;
        }
      }
    }
    const int spare = lend(sym, now);
    if (spare != 0) tap(spare);
  }

  bool isLent(int keycode) const {
    return std::any_of(spares_.begin(), spares_.end(), [&](const Lent& l) { return l.keycode == keycode; });
  }

  // A spare key carrying `sym`: one already lent to it, else a free one, else the longest unused.
  int lend(KeySym sym, std::chrono::steady_clock::time_point now) {
    for (auto& lent : spares_) {
      if (lent.sym == sym) {
        lent.usedAt = now;
        return lent.keycode;
      }
    }
    int keycode = 0;
    for (int candidate : spareCodes_) {
      if (!isLent(candidate)) {
        keycode = candidate;
        spares_.push_back({candidate, sym, now});
        break;
      }
    }
    if (keycode == 0) {
      if (spares_.empty()) return 0;
      auto oldest = std::min_element(spares_.begin(), spares_.end(),
                                     [](const Lent& a, const Lent& b) { return a.usedAt < b.usedAt; });
      // The events typed with it were synced when that text ended, so the server has seen them.
      *oldest = {oldest->keycode, sym, now};
      keycode = oldest->keycode;
    }
    std::vector<KeySym> row(static_cast<size_t>(std::max(perKeycode_, 2)), NoSymbol);
    row[0] = row[1] = sym;
    XChangeKeyboardMapping(display(), keycode, static_cast<int>(row.size()), row.data(), 1);
    return keycode;
  }

  // Gives back the keys lent before `before`, leaving them empty again.
  void restoreSpares(std::chrono::steady_clock::time_point before) {
    std::vector<KeySym> empty(static_cast<size_t>(std::max(perKeycode_, 2)), NoSymbol);
    std::erase_if(spares_, [&](const Lent& lent) {
      if (lent.usedAt >= before) return false;
      XChangeKeyboardMapping(display(), lent.keycode, static_cast<int>(empty.size()), empty.data(), 1);
      return true;
    });
  }

  struct Lent {
    int keycode;
    KeySym sym;
    std::chrono::steady_clock::time_point usedAt;
  };

  std::mutex mutex_;  // the permission check at start may run beside a session's input
  std::string displayName_;
  std::unique_ptr<x11::Connection> connection_;
  bool hasXtest_ = false;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  DisplayRect rect_;
  std::chrono::steady_clock::time_point rectAt_;
  int verticalCarry_ = 0;
  int horizontalCarry_ = 0;
  std::vector<KeySym> mapping_;
  int perKeycode_ = 0;
  std::vector<int> spareCodes_;
  std::vector<Lent> spares_;
};

}  // namespace

std::unique_ptr<InputBackend> makeInputBackend(const std::string& display) {
  return std::make_unique<X11InputBackend>(display);
}

}  // namespace vn::native
