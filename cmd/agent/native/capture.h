#pragma once
// The screen seam: one grab of the main display, with the pointer drawn in. The X11 layer lives
// behind this interface so that nothing above it sees an X header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace vn::native {

// Byte order of one 4-byte pixel in memory. The X server's own order is kept end to end; only the
// JPEG encoder needs to know it.
enum class PixelOrder { bgrx, rgbx };

// A view of pixels owned by someone else: `height` rows of `width` pixels, `stride` bytes apart.
struct ImageView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelOrder order = PixelOrder::bgrx;
};

// An owned image in the same layout.
struct Image {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelOrder order = PixelOrder::bgrx;

  ImageView view() const { return {pixels.data(), width, height, stride, order}; }
};

// The main display in root-window coordinates.
struct DisplayRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const DisplayRect&) const = default;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Whether the screen can be captured at all, checked without asking anybody.
  virtual bool screenAllowed() = 0;
  // Asks for access where the platform can ask; a no-op where it cannot.
  virtual void requestScreen() = 0;
  // One grab of the main display with the cursor composited in. The pixels stay valid until the
  // next call. Fails with the capture error text.
  virtual Result<ImageView> capture() = 0;
  // True only when the platform vouches that a capture now would give the same pixels as the last
  // successful one (nothing drawn, pointer unmoved) and that the screen may still be captured.
  // False whenever it cannot tell.
  virtual bool unchangedSinceCapture() { return false; }
};

// The X11 capturer of `display` (empty: $DISPLAY). It opens its own connection lazily and again
// after the server went away, so that a missing display is a failed capture, never an exit.
std::unique_ptr<ScreenCapturer> makeScreenCapturer(const std::string& display = "");

}  // namespace vn::native
