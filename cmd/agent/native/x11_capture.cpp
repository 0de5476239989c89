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

  // Results of the last job.
  bool allowed = false;
  std::optional<ImageView> image;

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
    connection.reset();
    image.reset();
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
    if (cursor == nullptr) return;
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

  void capture() {
    image.reset();
    if (x11::waylandSession() || !connect()) return;
    const auto now = std::chrono::steady_clock::now();
    if (rectAt == std::chrono::steady_clock::time_point{} || now - rectAt > kRectRefresh) {
      rect = x11::mainDisplayRect(*connection);
      rectAt = now;
    }
    if (rect.width < 1 || rect.height < 1 || rect.width > kMaxSide || rect.height > kMaxSide) return;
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

 private:
  std::shared_ptr<CaptureState> state_;
  x11::Worker worker_;  // declared last: it ends before the state it may still be using is dropped
};

}  // namespace

std::unique_ptr<ScreenCapturer> makeScreenCapturer(const std::string& display) {
  return std::make_unique<X11ScreenCapturer>(display);
}

}  // namespace vn::native
