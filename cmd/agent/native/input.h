#pragma once
// Input injection: the viewer's pointer, button, wheel, key and text messages turned into events on
// the main display. InputInjector holds the process-wide input state and its rules; the events
// themselves go through the InputBackend seam (XTest on X11, a recording fake in tests).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/keys/key_codes.h"

namespace vn::native {

enum class MouseAction { move = 0, press = 1, release = 2, drag = 3 };

// Buttons as the viewer names them.
inline constexpr int kButtonLeft = 0;
inline constexpr int kButtonRight = 1;
inline constexpr int kButtonMiddle = 2;

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Whether events can be posted, checked without asking anybody.
  virtual bool accessibilityAllowed() = 0;
  // Asks for the right to post events where the platform can ask; a no-op where it cannot.
  virtual void requestAccessibility() = 0;
  // One key event; `code` is a Linux evdev key code (X adds 8 to it).
  virtual void key(int code, bool down) = 0;
  // One pointer event at frame point (x, y) of a frame of frameWidth × frameHeight, mapped onto the
  // main display. `clicks` is the click count of the current series.
  virtual void mouse(MouseAction action, int button, int x, int y, int frameWidth, int frameHeight,
                     int clicks) = 0;
  // Releases a button where the pointer is, without moving it (used when a session ends).
  virtual void releaseButtonInPlace(int button) = 0;
  // Types Unicode text given as UTF-16 units.
  virtual void text(const std::u16string& units) = 0;
  // One scroll in pixels: positive vertical scrolls up, positive horizontal scrolls left.
  virtual void wheel(int vertical, int horizontal) = 0;
};

// The X11 backend of `display` (empty: $DISPLAY), on a connection of its own.
std::unique_ptr<InputBackend> makeInputBackend(const std::string& display = "");

// The fields of an `input` message that injection reads.
struct InputMessage {
  std::string action;
  int64_t x = 0;
  int64_t y = 0;
  std::string key;
  std::string text;
  int64_t delta = 0;
};

// Longest `text` input accepted, in UTF-8 bytes; longer texts are dropped whole.
inline constexpr size_t kMaxInputTextBytes = 24;

// The key table is shared with the viewer side (internal/keys).
using keys::keyCodeForName;
using keys::keyNames;

// The process-wide input state and its rules. The agent keeps exactly one for the whole process,
// shared by every viewer session; every call is serialised by its own mutex, which is never taken
// while the agent's or the write lock is held.
class InputInjector {
 public:
  InputInjector(std::shared_ptr<InputBackend> backend, std::shared_ptr<Clock> clock);

  // Applies one `input` message of the approved viewer on a frame of frameWidth × frameHeight
  // (the size last announced); a message that cannot be applied is dropped silently.
  void injectInput(int frameWidth, int frameHeight, const InputMessage& message);
  // Releases every held key and button. The pointer stays where it is.
  void releaseAllInput();

 private:
  void pointer(int frameWidth, int frameHeight, const InputMessage& message);

  std::shared_ptr<InputBackend> backend_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::set<int> pressed_;  // key codes held down by injected presses
  bool left_ = false;
  bool right_ = false;
  bool middle_ = false;
  std::optional<Clock::time_point> lastClickAt_;
  int64_t lastClickX_ = 0;
  int64_t lastClickY_ = 0;
  int lastClickButton_ = kButtonLeft;
  int clickCount_ = 0;
};

}  // namespace vn::native
