#pragma once
// Private to the X11 layer: one display connection per task, made safe for a long-lived process.
// Xlib's defaults end the process on any protocol error or a lost server; here both become values.

#include "cmd/agent/native/x11_headers.h"

#include <atomic>
#include <memory>
#include <string>

#include "cmd/agent/native/capture.h"

namespace vn::native::x11 {

// Whether the desktop is a Wayland session, where an X connection sees only X clients.
bool waylandSession();

class Connection {
 public:
  // Opens `name` (empty: $DISPLAY); nothing when the display cannot be opened.
  static std::unique_ptr<Connection> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  // The server went away; every later request on this connection fails at once.
  bool lost() const { return lost_.load(); }
  // Takes the code of the last protocol error seen on this connection (0: none).
  int takeError();
  // Sends what is queued and waits for the server; false when the server is gone or an error came back.
  bool sync();

 private:
  explicit Connection(Display* display);
  static void onLost(Display* display, void* self);

  Display* display_;
  std::atomic<bool> lost_{false};
};

// The main display: the RandR primary output's area, else the whole root window.
DisplayRect mainDisplayRect(Connection& connection);

}  // namespace vn::native::x11
