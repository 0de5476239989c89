// Capture of the main display on X11: MIT-SHM when the server shares memory with us, a plain
// GetImage otherwise, and the pointer drawn in from XFixes so that the frame shows it.

#include "cmd/agent/native/x11_headers.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/frame.h"
#include "cmd/agent/native/x11_display.h"
#include "cmd/agent/native/x11_worker.h"

namespace vn::native {

namespace {

constexpr auto kCaptureLimit = std::chrono::seconds(5);
constexpr auto kRectRefresh = std::chrono::milliseconds(500);
constexpr int kMaxSide = 16384;

// Everything the worker touches; shared with it so that a job overrunning its deadline never
// outlives what it writes to.
struct CaptureState {
  std::string displayName;
  std::unique_ptr<x11::Connection> connection;
  bool hasShm = false;
  bool hasXfixes = false;

  XImage* shmImage = nullptr;
  XShmSegmentInfo shmInfo{};
  XImage* plainImage = nullptr;

  DisplayRect rect;
  std::chrono::steady_clock::time_point rectAt;

  // What the server reports of changes: drawing anywhere on the root window (DAMAGE) and a new
  // pointer shape (XFixes 2). Where both are known, a quiet server and an unmoved pointer mean the
  // last grab still holds.
  Damage damage = 0;
  bool cursorEvents = false;
  bool changed = true;  // something may have been drawn since the last grab
  int pointerX = 0;
  int pointerY = 0;

  // Results of the last job.
  bool allowed = false;
  std::optional<ImageView> image;
  bool unchanged = false;

  ~CaptureState() { disconnect(); }

  void releaseShm() {
    if (shmImage == nullptr) return;
    if (connection && !connection->lost()) XShmDetach(connection->display(), &shmInfo);
    shmImage->data = nullptr;  // the segment is not heap memory
    XDestroyImage(shmImage);
    shmdt(shmInfo.shmaddr);
    shmImage = nullptr;
    shmInfo = {};
  }

  void releasePlain() {
    if (plainImage != nullptr) XDestroyImage(plainImage);
    plainImage = nullptr;
  }

  void disconnect() {
    releaseShm();
    releasePlain();
    connection.reset();  // the server frees the damage object with the connection
    image.reset();
    damage = 0;
    cursorEvents = false;
    changed = true;
  }

  bool tracksChanges() const { return damage != 0 && cursorEvents; }

  // Subscribes to damage of the whole root window and to pointer shape changes. Without either the
  // capture simply grabs on every tick.
  void watchChanges() {
    Display* display = connection->display();
    if (hasXfixes) {
      int major = 0, minor = 0;
      if (XFixesQueryVersion(display, &major, &minor) != 0 && major >= 2) {
        XFixesSelectCursorInput(display, connection->root(), XFixesDisplayCursorNotifyMask);
        cursorEvents = true;
      }
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (XDamageQueryExtension(display, &eventBase, &errorBase) == True &&
        XDamageQueryVersion(display, &major, &minor) != 0 && major >= 1) {
      damage = XDamageCreate(display, connection->root(), XDamageReportNonEmpty);
      if (!connection->sync()) damage = 0;
    }
  }

  // Reads every queued event; the connection asks only for change reports, so any event counts.
  bool drainEvents() {
    Display* display = connection->display();
    bool any = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      any = true;
    }
    return any;
  }

  bool connect() {
    if (connection && connection->lost()) disconnect();
    if (connection) return true;
    connection = x11::Connection::open(displayName);
    if (!connection) return false;
    Display* display = connection->display();
    hasShm = XShmQueryExtension(display) == True;
    int eventBase = 0, errorBase = 0;
    hasXfixes = XFixesQueryExtension(display, &eventBase, &errorBase) == True;
    if (hasXfixes) {
      int major = 0, minor = 0;
      hasXfixes = XFixesQueryVersion(display, &major, &minor) != 0 && major >= 1;
    }
    rectAt = {};
    watchChanges();
    return true;
  }

  void checkAllowed() { allowed = !x11::waylandSession() && connect() && hasXfixes; }

  bool attachShm(const DisplayRect& area) {
    Display* display = connection->display();
    const int screen = DefaultScreen(display);
    shmImage = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                               ZPixmap, nullptr, &shmInfo, area.width, area.height);
    if (shmImage == nullptr) return false;
    shmInfo.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shmImage->bytes_per_line) * shmImage->height,
                           IPC_CREAT | 0600);
    if (shmInfo.shmid < 0) {
      XDestroyImage(shmImage);
      shmImage = nullptr;
      return false;
    }
    shmInfo.shmaddr = shmImage->data = static_cast<char*>(shmat(shmInfo.shmid, nullptr, 0));
    shmInfo.readOnly = False;
    const bool attached =
        shmInfo.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shmInfo) && connection->sync();
    // Marked for removal at once: the segment then goes away with the last process using it,
    // even if this one is killed.
    shmctl(shmInfo.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shmInfo.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shmInfo.shmaddr);
      shmImage->data = nullptr;
      XDestroyImage(shmImage);
      shmImage = nullptr;
      shmInfo = {};
      return false;
    }
    return true;
  }

  XImage* grab(const DisplayRect& area) {
    Display* display = connection->display();
    if (hasShm) {
      if (shmImage != nullptr && (shmImage->width != area.width || shmImage->height != area.height))
        releaseShm();
      if (shmImage == nullptr && !attachShm(area)) hasShm = false;  // e.g. a server on another machine
      if (shmImage != nullptr) {
        if (XShmGetImage(display, connection->root(), shmImage, area.x, area.y, AllPlanes) &&
            !connection->lost() && connection->takeError() == 0) {
          return shmImage;
        }
        if (connection->lost()) return nullptr;
      }
    }
    releasePlain();
    plainImage = XGetImage(display, connection->root(), area.x, area.y, static_cast<unsigned>(area.width),
                           static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    connection->takeError();
    return plainImage;
  }

  static std::optional<PixelOrder> orderOf(const XImage* image) {
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) return std::nullopt;
    if (image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff) {
      return PixelOrder::bgrx;
    }
    if (image->red_mask == 0xff && image->green_mask == 0xff00 && image->blue_mask == 0xff0000) {
      return PixelOrder::rgbx;
    }
    return std::nullopt;
  }

  // Draws the pointer over the grabbed pixels (premultiplied ARGB over opaque pixels).
  void drawCursor(XImage* target, const DisplayRect& area, PixelOrder order) {
    if (!hasXfixes) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection->display());
    if (cursor == nullptr) {
      changed = true;  // nothing drawn now, so the next look cannot vouch for this grab
      return;
    }
    pointerX = cursor->x;
    pointerY = cursor->y;
    const int left = cursor->x - cursor->xhot - area.x;
    const int top = cursor->y - cursor->yhot - area.y;
    for (int cy = 0; cy < cursor->height; ++cy) {
      const int y = top + cy;
      if (y < 0 || y >= target->height) continue;
      auto* row = reinterpret_cast<uint8_t*>(target->data) + static_cast<size_t>(y) * target->bytes_per_line;
      for (int cx = 0; cx < cursor->width; ++cx) {
        const int x = left + cx;
        if (x < 0 || x >= target->width) continue;
        // XFixes hands out 32-bit ARGB values in unsigned longs.
        const auto argb = static_cast<uint32_t>(cursor->pixels[static_cast<size_t>(cy) * cursor->width + cx]);
        const uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        uint8_t* pixel = row + static_cast<size_t>(x) * 4;
        const uint32_t red = (argb >> 16) & 0xff, green = (argb >> 8) & 0xff, blue = argb & 0xff;
        uint8_t* redByte = order == PixelOrder::bgrx ? pixel + 2 : pixel;
        uint8_t* blueByte = order == PixelOrder::bgrx ? pixel : pixel + 2;
        const uint32_t keep = 255 - alpha;
        *redByte = static_cast<uint8_t>(std::min<uint32_t>(255, red + (*redByte * keep + 127) / 255));
        pixel[1] = static_cast<uint8_t>(std::min<uint32_t>(255, green + (pixel[1] * keep + 127) / 255));
        *blueByte = static_cast<uint8_t>(std::min<uint32_t>(255, blue + (*blueByte * keep + 127) / 255));
      }
    }
    XFree(cursor);
  }

  // Re-reads the main display's area when it is due; true when it moved or changed size.
  bool refreshRect() {
    const auto now = std::chrono::steady_clock::now();
    if (rectAt != std::chrono::steady_clock::time_point{} && now - rectAt <= kRectRefresh) return false;
    const DisplayRect fresh = x11::mainDisplayRect(*connection);
    rectAt = now;
    const bool moved = !(fresh == rect);
    rect = fresh;
    return moved;
  }

  void capture() {
    image.reset();
    changed = true;
    if (x11::waylandSession() || !connect()) return;
    refreshRect();
    if (rect.width < 1 || rect.height < 1 || rect.width > kMaxSide || rect.height > kMaxSide) return;
    if (tracksChanges()) {
      // Reports from here on are about pixels this grab may not hold: the damage is emptied before
      // the grab, so drawing during it is reported again and causes one more (harmless) grab.
      drainEvents();
      XDamageSubtract(connection->display(), damage, None, None);
      changed = false;
    }
    XImage* grabbed = grab(rect);
    if (grabbed == nullptr) {
      if (connection->lost()) disconnect();
      rectAt = {};  // the screen may have changed size under us
      return;
    }
    const auto order = orderOf(grabbed);
    if (!order) return;
    drawCursor(grabbed, rect, *order);
    if (connection->lost()) {
      disconnect();
      return;
    }
    image = ImageView{reinterpret_cast<const uint8_t*>(grabbed->data), grabbed->width, grabbed->height,
                      grabbed->bytes_per_line, *order};
  }

  void checkUnchanged() {
    unchanged = false;
    // Only a capturable screen (see checkAllowed) is vouched for; tracking changes needs XFixes.
    if (!image || changed || !tracksChanges() || x11::waylandSession() || connection->lost()) return;
    if (refreshRect()) {
      changed = true;
      return;
    }
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    // A round trip: every report the server queued for us before answering is in by its end.
    XQueryPointer(connection->display(), connection->root(), &root, &child, &rootX, &rootY, &windowX,
                  &windowY, &mask);
    if (connection->lost()) return;
    const bool pointerMoved = rootX != pointerX || rootY != pointerY;
    if (drainEvents() || pointerMoved) {
      changed = true;
      return;
    }
    unchanged = true;
  }
};

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  explicit X11ScreenCapturer(std::string display) : state_(std::make_shared<CaptureState>()) {
    state_->displayName = std::move(display);
  }

  bool screenAllowed() override {
    auto state = state_;
    return worker_.run([state] { state->checkAllowed(); }, kCaptureLimit) && state_->allowed;
  }

  // X has no one to ask: access is the display itself.
  void requestScreen() override {}

  Result<ImageView> capture() override {
    auto state = state_;
    if (!worker_.run([state] { state->capture(); }, kCaptureLimit) || !state_->image) {
      return Error{kCaptureFailedText};
    }
    return *state_->image;
  }

  bool unchangedSinceCapture() override {
    auto state = state_;
    return worker_.run([state] { state->checkUnchanged(); }, kCaptureLimit) && state_->unchanged;
  }

 private:
  std::shared_ptr<CaptureState> state_;
  x11::Worker worker_;  // declared last: it ends before the state it may still be using is dropped
};

}  // namespace

std::unique_ptr<ScreenCapturer> makeScreenCapturer(const std::string& display) {
  return std::make_unique<X11ScreenCapturer>(display);
}

}  // namespace vn::native
