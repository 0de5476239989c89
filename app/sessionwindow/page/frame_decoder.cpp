/*
 * Decodes JPEG frames with TurboJPEG on one worker thread per FrameDecoder. submit() fills a
 * single slot, run() empties it, decodes without holding the mutex and fills a second slot, which
 * take() empties. Both slots and the stop flag share that mutex, while the callbacks run outside
 * it.
 */
#include "sessionwindow/page/frame_decoder.h"

#include <turbojpeg.h>

namespace {

const vn::Error ErrUndecodable{"imagem inválida"};

struct Decompressor {
  tjhandle handle = tjInitDecompress();
  ~Decompressor() {
    if (handle) tjDestroy(handle);
  }
};

}  // namespace

vn::Result<QImage> decodeJpeg(std::string_view jpeg) {
  // A TurboJPEG handle must not be used by two threads at once, so each thread keeps its own and
  // reuses it.
  thread_local Decompressor decompressor;
  if (!decompressor.handle || jpeg.empty()) return ErrUndecodable;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decompressor.handle, bytes, size, &width, &height, &subsampling, &colourspace) != 0)
    return ErrUndecodable;
  // A tiny file can announce a huge picture; even at the limit, 16384 x 16384 x 4 bytes is 1 GiB.
  if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return ErrUndecodable;
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) return ErrUndecodable;
  // Format_RGB32 is 0xffRRGGBB in native order: BGRX bytes on this little-endian machine.
  if (tjDecompress2(decompressor.handle, bytes, size, image.bits(), width, int(image.bytesPerLine()), height,
                    TJPF_BGRX, TJFLAG_FASTDCT) != 0) {
    // A warning (a truncated but drawable picture) still leaves a usable image.
    if (tjGetErrorCode(decompressor.handle) != TJERR_WARNING) return ErrUndecodable;
  }
  return image;
}

FrameDecoder::FrameDecoder(std::function<void()> imageReady, std::function<void()> frameDone)
    : imageReady_(std::move(imageReady)), frameDone_(std::move(frameDone)), worker_([this] { run(); }) {}

FrameDecoder::~FrameDecoder() {
  stop();
}

void FrameDecoder::submit(std::shared_ptr<const std::string> jpeg) {
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    replaced = waiting_ != nullptr;
    waiting_ = std::move(jpeg);
  }
  wake_.notify_one();
  // The replaced frame is reported here, on the submitting thread, because the worker will not see
  // it.
  if (replaced && frameDone_) frameDone_();
}

std::optional<QImage> FrameDecoder::take() {
  std::lock_guard lock(mutex_);
  std::optional<QImage> image = std::move(decoded_);
  // A moved-from optional still holds a value; without the reset run() would not announce the next
  // image.
  decoded_.reset();
  return image;
}

void FrameDecoder::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.reset();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FrameDecoder::run() {
  for (;;) {
    std::shared_ptr<const std::string> jpeg;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || waiting_ != nullptr; });
      if (stopping_) return;
      jpeg = std::move(waiting_);
      waiting_.reset();
    }
    vn::Result<QImage> image = decodeJpeg(*jpeg);
    bool announce = false;
    if (image) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // An image that overwrites an untaken one is covered by the earlier announcement.
      announce = !decoded_.has_value();
      decoded_ = std::move(*image);
    } else {
      ++undecodable_;
    }
    if (frameDone_) frameDone_();
    if (announce && imageReady_) imageReady_();
  }
}
