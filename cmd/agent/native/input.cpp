/*
 * Applies a viewer's input messages to the backend while remembering what is held down, so that it
 * can all be released later. injectInput sorts messages by action: text is converted to UTF-16,
 * keys are looked up by name, and pointer actions go on to pointer(), which clamps them and works
 * out drags and click series. One mutex covers both the state and the backend calls, so
 * releaseAllInput cannot run between recording a press and posting it.
 */
#include "cmd/agent/native/input.h"

#include <algorithm>
#include <utility>

namespace vn::native {

namespace {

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
      // Overlong forms and surrogates fail here and keep length 1, so decoding resumes at the next
      // byte: ED A0 80 becomes three U+FFFD.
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
      // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, which splits into
      // D83D and DE00.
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
      // A repeated keydown is still posted, but the set holds the code once, so one keyup or one
      // release clears it.
      pressed_.insert(*code);
    } else {
      pressed_.erase(*code);
    }
    backend_->key(*code, down);
    return;
  }
  if (action == "down" || action == "up" || action == "move" || action == "wheel" || action == "hwheel") {
    // pointer() clamps to frameWidth - 1 and frameHeight - 1, which must not fall below 0.
    if (frameWidth < 1 || frameHeight < 1) return;
    pointer(frameWidth, frameHeight, message);
  }
}

void InputInjector::pointer(int frameWidth, int frameHeight, const InputMessage& message) {
  const std::string& action = message.action;
  if (action == "wheel" || action == "hwheel") {
    // Clamped before it is narrowed to int, then halved towards zero: 5000 becomes 1200 and
    // scrolls 600 up, while 1 scrolls nothing. For hwheel the sign is flipped, because the backend
    // takes positive as left.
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
    // Each press is compared with the one before it, not with the first of the series. Presses at
    // x 100, 104 and 108, 300 ms apart on the same row and button, count 1, 2, 3, although the
    // last is 8 pixels from the first.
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
  // Runs before the set is cleared, as the set is the only record of which keys need a release.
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
