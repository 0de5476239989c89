/*
 * Turns a grabbed screen image into a JPEG frame, or into a bare hash when its pixels match the
 * previous frame. captureScreen drives the rest: it asks the capturer whether anything changed,
 * grabs, hashes, picks the output size, scales when that differs and encodes. The hash seed, the
 * scaler's tables and the JPEG buffer outlive a frame, so a steady stream does not rebuild them.
 * Scaling takes AVX-512 blocks from the left of a row and finishes it with a scalar loop.
 */
#include "cmd/agent/native/frame.h"

#include <sys/random.h>
#include <turbojpeg.h>
#include <xxhash.h>

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <mutex>

namespace vn::native {

namespace {

constexpr int kBlock = 16;  // output pixels per vector block
constexpr int kReach = 32;  // source pixels two vector loads hold

#if defined(__x86_64__)
// Picks each block of 16 output pixels out of the 32 source pixels that start at its first source.
__attribute__((target("avx512f"))) void scaleBlocks(const uint8_t* row, const uint32_t* columns, int blocks,
                                                    uint32_t* out) {
  const auto* source = reinterpret_cast<const uint32_t*>(row);
  for (int block = 0; block < blocks; ++block, columns += kBlock, out += kBlock) {
    const __m512i wanted = _mm512_loadu_si512(columns);
    const uint32_t first = columns[0];
    // Indices are relative to the block's first source: 0 to 15 pick from low, 16 to 31 from high.
    // For sources 100, 102 up to 130 they are 0, 2 up to 30, so eight pixels come from each load.
    const __m512i index = _mm512_sub_epi32(wanted, _mm512_set1_epi32(static_cast<int>(first)));
    const __m512i low = _mm512_loadu_si512(source + first);
    const __m512i high = _mm512_loadu_si512(source + first + kBlock);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi32(low, index, high));
  }
}

bool wideScaling() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}
#else
// wideScaling() is false here, which keeps the block count at 0 and leaves every column to the
// scalar loop in scale().
void scaleBlocks(const uint8_t*, const uint32_t*, int, uint32_t*) {}
bool wideScaling() {
  return false;
}
#endif

uint64_t drawSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    // A short or failed read is reset to 0 and drawn again, so a partly filled seed is never used.
    // Seed 0 itself would give XXH3's plain unseeded hash.
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 0;
  }
  return seed;
}

}  // namespace

uint64_t frameSeed() {
  static const uint64_t seed = drawSeed();
  return seed;
}

uint64_t frameHash(const void* data, size_t size) {
  return XXH3_64bits_withSeed(data, size, frameSeed());
}

uint64_t frameHash(const ImageView& image) {
  const size_t rowBytes = static_cast<size_t>(image.width) * 4;
  // Both paths hash the same bytes in the same order, and XXH3 gives equal results for one call
  // and for streaming, so row padding does not change an image's hash.
  if (static_cast<size_t>(image.stride) == rowBytes) {
    return frameHash(image.pixels, rowBytes * static_cast<size_t>(image.height));
  }
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset_withSeed(state, frameSeed());
  for (int y = 0; y < image.height; ++y) {
    XXH3_64bits_update(state, image.pixels + static_cast<size_t>(y) * image.stride, rowBytes);
  }
  const uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return hash;
}

FrameSize outputSize(int capturedWidth, int capturedHeight, int requestedWidth) {
  const int target = std::min(requestedWidth, kMaxFrameWidth);
  if (target >= capturedWidth || target < 1) return {capturedWidth, capturedHeight};
  // Multiplied in 64 bits before dividing: 1366x768 at width 960 gives 539.7, cut to 539. A 3000x1
  // capture would come to 0 rows, which the maximum raises to 1.
  const int64_t height = static_cast<int64_t>(capturedHeight) * target / capturedWidth;
  return {target, std::max<int>(1, static_cast<int>(height))};
}

void FrameScaler::prepare(int sourceWidth, int sourceHeight, FrameSize size) {
  if (sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ && size == size_) return;
  sourceWidth_ = sourceWidth;
  sourceHeight_ = sourceHeight;
  size_ = size;
  columns_.resize(static_cast<size_t>(size.width));
  rows_.resize(static_cast<size_t>(size.height));
  for (int x = 0; x < size.width; ++x) {
    // Since x is below size.width, the result stays below sourceWidth. From 1920 to 1280, output
    // columns 0, 1, 2, 3 read sources 0, 1, 3, 4.
    columns_[x] = static_cast<uint32_t>(static_cast<int64_t>(sourceWidth) * x / size.width);
  }
  for (int y = 0; y < size.height; ++y) {
    rows_[y] = static_cast<uint32_t>(static_cast<int64_t>(sourceHeight) * y / size.height);
  }
  // Blocks qualify from the left while their sources fit in two loads that stay inside the row.
  wideColumns_ = 0;
  if (!wideScaling()) return;
  while (wideColumns_ + kBlock <= size.width) {
    const uint32_t first = columns_[wideColumns_];
    const uint32_t last = columns_[wideColumns_ + kBlock - 1];
    // From 1920 to 1280 the first block spans sources 0 to 22 and qualifies, but the last starts
    // at 1896 and would load up to 1928, past the row. From 3840 to 1600 the first block already
    // reaches source 36, so no block qualifies.
    if (last - first >= kReach || first + kReach > static_cast<uint32_t>(sourceWidth)) break;
    wideColumns_ += kBlock;
  }
}

void FrameScaler::scale(const ImageView& source, FrameSize size, Image& target) {
  prepare(source.width, source.height, size);
  target.width = size.width;
  target.height = size.height;
  target.stride = size.width * 4;
  target.order = source.order;
  target.pixels.resize(static_cast<size_t>(target.stride) * size.height);
  const uint32_t* columns = columns_.data();
  for (int y = 0; y < size.height; ++y) {
    uint32_t* out =
        reinterpret_cast<uint32_t*>(target.pixels.data() + static_cast<size_t>(y) * target.stride);
    // Neighbouring output rows share a source row only when the output is taller than the source.
    // The copy relies on packed rows: the previous one starts exactly size.width pixels earlier.
    if (y > 0 && rows_[y] == rows_[y - 1]) {
      std::memcpy(out, out - size.width, static_cast<size_t>(target.stride));
      continue;
    }
    const uint8_t* row = source.pixels + static_cast<size_t>(rows_[y]) * source.stride;
    scaleBlocks(row, columns, wideColumns_ / kBlock, out);
    for (int x = wideColumns_; x < size.width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, row + static_cast<size_t>(columns[x]) * 4, 4);
      out[x] = pixel;
    }
  }
}

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

Result<std::vector<uint8_t>> JpegEncoder::encode(const ImageView& image, int quality) {
  if (handle_ == nullptr || image.width < 1 || image.height < 1) return Error{kCaptureFailedText};
  const int format = image.order == PixelOrder::bgrx ? TJPF_BGRX : TJPF_RGBX;
  // Goes in as the buffer's known capacity and comes back as the length of this JPEG.
  unsigned long size = bufferSize_;
  // TurboJPEG grows the kept buffer itself when a frame does not fit.
  if (tjCompress2(static_cast<tjhandle>(handle_), image.pixels, image.width, image.stride, image.height,
                  format, &buffer_, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0) != 0) {
    return Error{kCaptureFailedText};
  }
  // A smaller JPEG must not shrink the known capacity: after 300 kB and then 80 kB it stays at 300
  // kB.
  bufferSize_ = std::max(bufferSize_, size);
  std::vector<uint8_t> jpeg;
  jpeg.reserve(std::max<size_t>(size, static_cast<size_t>(image.width) * image.height / 6));
  jpeg.assign(buffer_, buffer_ + size);
  return jpeg;
}

FramePipeline::FramePipeline(std::shared_ptr<ScreenCapturer> capturer) : capturer_(std::move(capturer)) {}

Result<Frame> FramePipeline::captureScreen(uint64_t previousHash, int width, int quality) {
  // A capturer that vouches for an unchanged screen has just found it capturable too.
  if (previousHash != 0 && previousHash == capturedHash_ && capturer_->unchangedSinceCapture()) {
    return Frame{{}, 0, 0, previousHash};
  }
  if (!capturer_->screenAllowed()) {
    capturer_->requestScreen();
    return Error{kScreenNotAllowedText};
  }
  // Cleared first, so that a failed grab leaves no hash for the next call's shortcut to match.
  capturedHash_ = 0;
  auto grabbed = capturer_->capture();
  if (!grabbed) return grabbed.error();
  const ImageView& image = *grabbed;
  const uint64_t hash = frameHash(image);
  capturedHash_ = hash;
  if (hash == previousHash) return Frame{{}, 0, 0, hash};
  const FrameSize size = outputSize(image.width, image.height, width);
  if (size.width == image.width && size.height == image.height) return encodeFrame(image, hash, quality);
  scaler_.scale(image, size, scaled_);
  return encodeFrame(scaled_.view(), hash, quality);
}

Result<Frame> FramePipeline::encodeFrame(const ImageView& image, uint64_t hash, int quality) {
  auto jpeg = encoder_.encode(image, quality);
  if (!jpeg) return jpeg.error();
  return Frame{std::move(*jpeg), image.width, image.height, hash};
}

}  // namespace vn::native
