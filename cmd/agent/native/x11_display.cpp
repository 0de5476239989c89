#include "cmd/agent/native/x11_headers.h"

#include "cmd/agent/native/x11_display.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/base/log.h"

namespace vn::native::x11 {

namespace {

std::mutex errorsMutex;
std::unordered_map<Display*, int>& errors() {
  static auto* map = new std::unordered_map<Display*, int>();
  return *map;
}

// Protocol errors are expected (a window gone, a refused shared-memory attach) and are read back by
// the code that made the request; the default handler would end the process.
int recordError(Display* display, XErrorEvent* event) {
  std::lock_guard lock(errorsMutex);
  errors()[display] = event->error_code;
  return 0;
}

// Armed on a thread only while it opens a connection.
thread_local std::jmp_buf* openingJump = nullptr;
thread_local Display* openingDisplay = nullptr;

// Displays whose opening was abandoned. They cannot be closed (the failed opening still holds their
// lock), so they are kept here, reachable, rather than lost: one per lost server, a few kilobytes.
std::mutex abandonedMutex;
std::vector<Display*>& abandoned() {
  static auto* list = new std::vector<Display*>();
  return *list;
}

// The connection-level handler runs before the per-connection exit handler; Xlib's default one
// prints a message and ends the process.
int ignoreLostServer(Display* display) {
  // A server lost in the middle of opening a connection would still end the process: the display
  // has no exit handler of ours yet, and Xlib calls its default one as soon as this returns. So
  // the opening is abandoned instead, with what Xlib had allocated for it.
  if (std::jmp_buf* jump = openingJump) {
    openingJump = nullptr;
    openingDisplay = display;
    std::longjmp(*jump, 1);
  }
  return 0;
}

// XOpenDisplay, or nothing when the server is gone before or during the opening. Nothing in this
// frame changes between setjmp and the jump back.
Display* openOrAbandon(const char* name) {
  std::jmp_buf jump;
  if (setjmp(jump) != 0) {
    std::lock_guard lock(abandonedMutex);
    abandoned().push_back(openingDisplay);
    openingDisplay = nullptr;
    return nullptr;
  }
  openingJump = &jump;
  Display* display = XOpenDisplay(name);
  openingJump = nullptr;
  return display;
}

void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(ignoreLostServer);
  });
}

}  // namespace

bool waylandSession() {
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  return (waylandDisplay != nullptr && *waylandDisplay != '\0') ||
         (sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0);
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  initializeOnce();
  Display* display = openOrAbandon(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, &Connection::onLost, this);
}

Connection::~Connection() {
  {
    std::lock_guard lock(errorsMutex);
    errors().erase(display_);
  }
  XCloseDisplay(display_);
}

void Connection::onLost(Display*, void* self) {
  auto* connection = static_cast<Connection*>(self);
  if (!connection->lost_.exchange(true)) vn::log::printf("conexão com o servidor X perdida");
}

int Connection::takeError() {
  std::lock_guard lock(errorsMutex);
  auto it = errors().find(display_);
  if (it == errors().end()) return 0;
  const int code = it->second;
  errors().erase(it);
  return code;
}

bool Connection::sync() {
  if (lost()) return false;
  XSync(display_, False);
  return !lost() && takeError() == 0;
}

DisplayRect mainDisplayRect(Connection& connection) {
  Display* display = connection.display();
  const int screen = DefaultScreen(display);
  DisplayRect whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return whole;
  const RROutput primary = XRRGetOutputPrimary(display, connection.root());
  if (primary == None) return whole;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection.root());
  if (resources == nullptr) return whole;
  DisplayRect rect = whole;
  if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, primary)) {
    if (output->connection == RR_Connected && output->crtc != None) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
        if (crtc->width > 0 && crtc->height > 0) {
          rect = {crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  return rect;
}

}  // namespace vn::native::x11
