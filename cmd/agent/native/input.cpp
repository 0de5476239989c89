#include "cmd/agent/native/input.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vn::native {

namespace {

struct KeyEntry {
  const char* name;
  int code;
};

// W3C UI Events `code` names → Linux evdev key codes, in the order the agent announces them.
constexpr KeyEntry kKeyTable[] = {
    {"Backspace", KEY_BACKSPACE},
    {"Tab", KEY_TAB},
    {"Enter", KEY_ENTER},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"CapsLock", KEY_CAPSLOCK},
    {"Escape", KEY_ESC},
    {"Space", KEY_SPACE},
    {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN},
    {"End", KEY_END},
    {"Home", KEY_HOME},
    {"Insert", KEY_INSERT},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowUp", KEY_UP},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowDown", KEY_DOWN},
    {"Delete", KEY_DELETE},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F20", KEY_F20},
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"Minus", KEY_MINUS},
    {"Equal", KEY_EQUAL},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Backslash", KEY_BACKSLASH},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"Backquote", KEY_GRAVE},
    {"IntlBackslash", KEY_102ND},
    {"Numpad0", KEY_KP0},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER},
    {"NumpadEqual", KEY_KPEQUAL},
    {"NumLock", KEY_NUMLOCK},
};

const std::unordered_map<std::string, int>& keyMap() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, int>();
    for (const auto& entry : kKeyTable)
      m->emplace(entry.name, entry.code);
    return m;
  }();
  return *map;
}

// UTF-8 to UTF-16; a byte that does not start a valid sequence becomes U+FFFD, as the viewer's
// runtime would decode it.
std::u16string toUtf16(const std::string& text) {
  std::u16string units;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    char32_t cp = 0xFFFD;
    size_t length = 1;
    auto continuation = [&](size_t k) { return i + k < size && (bytes[i + k] & 0xC0) == 0x80; };
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
      cp = ((lead & 0x1Fu) << 6) | (bytes[i + 1] & 0x3Fu);
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
      const char32_t c = ((lead & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        length = 3;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
      const char32_t c = ((lead & 0x07u) << 18) | ((bytes[i + 1] & 0x3Fu) << 12) |
                         ((bytes[i + 2] & 0x3Fu) << 6) | (bytes[i + 3] & 0x3Fu);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        length = 4;
      }
    }
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return units;
}

int buttonNamed(const std::string& key) {
  if (key == "right") return kButtonRight;
  if (key == "middle") return kButtonMiddle;
  return kButtonLeft;
}

}  // namespace

std::optional<int> keyCodeForName(const std::string& name) {
  const auto& map = keyMap();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& keyNames() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& entry : kKeyTable)
      v->emplace_back(entry.name);
    return v;
  }();
  return *names;
}

InputInjector::InputInjector(std::shared_ptr<InputBackend> backend, std::shared_ptr<Clock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

void InputInjector::injectInput(int frameWidth, int frameHeight, const InputMessage& message) {
  std::lock_guard lock(mutex_);
  if (!backend_->accessibilityAllowed()) {
    backend_->requestAccessibility();
    return;
  }
  const std::string& action = message.action;
  if (action == "text") {
    if (message.text.size() > kMaxInputTextBytes) return;
    const std::u16string units = toUtf16(message.text);
    if (!units.empty()) backend_->text(units);
    return;
  }
  if (action == "keydown" || action == "keyup") {
    const auto code = keyCodeForName(message.key);
    if (!code) return;
    const bool down = action == "keydown";
    if (down) {
      pressed_.insert(*code);
    } else {
      pressed_.erase(*code);
    }
    backend_->key(*code, down);
    return;
  }
  if (action == "down" || action == "up" || action == "move" || action == "wheel" || action == "hwheel") {
    if (frameWidth < 1 || frameHeight < 1) return;
    pointer(frameWidth, frameHeight, message);
  }
}

void InputInjector::pointer(int frameWidth, int frameHeight, const InputMessage& message) {
  const std::string& action = message.action;
  if (action == "wheel" || action == "hwheel") {
    const int64_t clamped = std::clamp<int64_t>(message.delta, -1200, 1200);
    if (action == "wheel") {
      backend_->wheel(static_cast<int>(clamped / 2), 0);
    } else {
      backend_->wheel(0, static_cast<int>(-clamped / 2));
    }
    return;
  }
  int button = buttonNamed(message.key);
  const int64_t x = std::clamp<int64_t>(message.x, 0, frameWidth - 1);
  const int64_t y = std::clamp<int64_t>(message.y, 0, frameHeight - 1);
  MouseAction mouseAction = MouseAction::move;
  if (action == "up") {
    (button == kButtonRight ? right_ : button == kButtonMiddle ? middle_ : left_) = false;
    mouseAction = MouseAction::release;
  } else if (action == "down") {
    const auto now = clock_->now();
    const bool series = lastClickAt_ && button == lastClickButton_ &&
                        now - *lastClickAt_ < std::chrono::milliseconds(500) &&
                        std::abs(x - lastClickX_) < 6 && std::abs(y - lastClickY_) < 6;
    clickCount_ = series ? clickCount_ + 1 : 1;
    lastClickAt_ = now;
    lastClickX_ = x;
    lastClickY_ = y;
    lastClickButton_ = button;
    (button == kButtonRight ? right_ : button == kButtonMiddle ? middle_ : left_) = true;
    mouseAction = MouseAction::press;
  } else if (left_) {
    mouseAction = MouseAction::drag;
    button = kButtonLeft;
  } else if (right_) {
    mouseAction = MouseAction::drag;
    button = kButtonRight;
  } else if (middle_) {
    mouseAction = MouseAction::drag;
    button = kButtonMiddle;
  }
  backend_->mouse(mouseAction, button, static_cast<int>(x), static_cast<int>(y), frameWidth, frameHeight,
                  clickCount_);
}

void InputInjector::releaseAllInput() {
  std::lock_guard lock(mutex_);
  for (int code : pressed_)
    backend_->key(code, false);
  pressed_.clear();
  // Released where the pointer is: moving it to the display's corner first would fire a hot corner.
  const std::pair<bool*, int> buttons[] = {
      {&left_, kButtonLeft}, {&right_, kButtonRight}, {&middle_, kButtonMiddle}};
  for (auto [held, button] : buttons) {
    if (!*held) continue;
    backend_->releaseButtonInPlace(button);
    *held = false;
  }
}

}  // namespace vn::native
