/*
 * Puts a window over the whole screen of a test server, gives it the keyboard focus and hands the
 * input it receives to the tests as lists of events. Waiting goes through collect, on which
 * collectFor, drain and leftClickArrivesAt are built. It takes events off the connection's queue,
 * so an event returned by one call is not seen by the next. typedText then turns such a list into
 * UTF-8. The constructor returns only after the window's own start-up events are drained, so they
 * don't mix with those a test causes.
 */
#include "tests/native/x_client.h"

#include <X11/keysym.h>
#include <poll.h>
#include <stdlib.h>

#include <stdexcept>
#include <thread>

namespace vn::testing {

namespace {
// The tests talk to their own Xvfb; a Wayland desktop around the test run must not make the
// code under test refuse it.
[[maybe_unused]] const bool kDesktopForgotten = [] {
  // Runs during static initialization, before main starts the tests; the bool exists so that the
  // lambda is called.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  return true;
}();
}  // namespace

XClient::XClient(const std::string& name) {
  display_ = XOpenDisplay(name.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open " + name);
  const int screen = DefaultScreen(display_);
  width_ = DisplayWidth(display_, screen);
  height_ = DisplayHeight(display_, screen);
  XSetWindowAttributes attributes{};
  // Keeps a window manager from moving or framing the window, so window coordinates equal screen
  // coordinates.
  attributes.override_redirect = True;
  attributes.background_pixel = 0x000000;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | ExposureMask | StructureNotifyMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width_),
                          static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display_, window_);
  gc_ = XCreateGC(display_, window_, 0, nullptr);
  // Focus can only go to a viewable window; asking earlier is a BadMatch error, which ends the
  // process by default. StructureNotifyMask above is what makes MapNotify arrive.
  collect([](const std::vector<XEvent>& events) {
    for (const auto& e : events)
      if (e.type == MapNotify) return true;
    return false;
  });
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
  drain();
}

XClient::~XClient() {
  if (display_ == nullptr) return;
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  XCloseDisplay(display_);
}

void XClient::fill(int x, int y, int width, int height, unsigned long rgb) {
  XSetForeground(display_, gc_, rgb);
  XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
}

void XClient::warpPointer(int x, int y) {
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

std::pair<int, int> XClient::pointer() {
  Window root, child;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  return {rootX, rootY};
}

// `done` sees the whole list so far, after each emptying of the queue, so the result can hold more
// than it asked for. On timeout the partial list is returned without an error, and callers have to
// check it.
std::vector<XEvent> XClient::collect(const std::function<bool(const std::vector<XEvent>&)>& done,
                                     std::chrono::milliseconds limit) {
  std::vector<XEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      events.push_back(event);
    }
    if (done(events)) return events;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return events;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    // Sleeps until the socket has data, but at most 50 ms, so the queue and the deadline are
    // looked at again: with 120 ms left, a silent server means waits of about 50, 50 and 20.
    poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

std::vector<XEvent> XClient::collectFor(std::chrono::milliseconds quiet) {
  return collect([](const std::vector<XEvent>&) { return false; }, quiet);
}

void XClient::drain() {
  collectFor(std::chrono::milliseconds(50));
}

bool XClient::leftClickArrivesAt(int x, int y) {
  const std::vector<XEvent> clicks = collect([](const std::vector<XEvent>& events) {
    for (const XEvent& e : events)
      if (e.type == ButtonRelease) return true;
    return false;
  });
  for (const XEvent& e : clicks)
    if (e.type == ButtonPress && e.xbutton.button == Button1 && e.xbutton.x == x && e.xbutton.y == y)
      return true;
  return false;
}

std::string XClient::typedText(std::vector<XEvent>& events) {
  std::string text;
  for (auto& event : events) {
    if (event.type != KeyPress) continue;
    char buffer[16];
    KeySym sym = NoSymbol;
    XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
    char32_t cp = 0;
    // In this range a keysym equals its Latin-1 code point: é is 0xE9 in both.
    if (sym >= 0x20 && sym < 0x100) {
      cp = static_cast<char32_t>(sym);
    } else if ((sym & 0xFF000000) == 0x01000000) {
      // Keysyms with 0x01 in the top byte carry a Unicode code point in the rest: 0x0101F600 is
      // U+1F600.
      cp = static_cast<char32_t>(sym & 0x00FFFFFF);
    } else {
      continue;  // modifiers
    }
    if (cp < 0x80) {
      text += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Two bytes: é, 0xE9, becomes C3 A9.
      text += static_cast<char>(0xC0 | (cp >> 6));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      text += static_cast<char>(0xE0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Four bytes: U+1F600 becomes F0 9F 98 80.
      text += static_cast<char>(0xF0 | (cp >> 18));
      text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return text;
}

}  // namespace vn::testing
