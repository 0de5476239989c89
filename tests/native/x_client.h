#pragma once
// A small X client for the tests: a full-screen window that shows coloured patches and records
// the input events that reach it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // vn::Status is a type

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vn::testing {

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Fills a rectangle with a colour given as 0xRRGGBB and waits until the server drew it.
  void fill(int x, int y, int width, int height, unsigned long rgb);
  // Moves the pointer on this client's own connection (not through the code under test).
  void warpPointer(int x, int y);
  std::pair<int, int> pointer();

  // Collects events until `done` says enough, or `limit` passes. Keyboard mapping changes are
  // applied as they come, so key events read right.
  std::vector<XEvent> collect(const std::function<bool(const std::vector<XEvent>&)>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Events arriving within `quiet` (for checks that nothing arrives).
  std::vector<XEvent> collectFor(std::chrono::milliseconds quiet);
  // Forgets what is queued.
  void drain();
  // Waits for the next button release; true when the left button was pressed at (x, y) before it.
  bool leftClickArrivesAt(int x, int y);

  // The text that a list of key presses types, decoded as this client sees it.
  static std::string typedText(std::vector<XEvent>& events);

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace vn::testing
