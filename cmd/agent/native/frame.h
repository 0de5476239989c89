#pragma once
// The frame pipeline between a grab and the sealed send: change hash, nearest-neighbour scaling
// and JPEG encoding. Pure code over pixels, so the stream loop and the benchmarks use it directly.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/agent/native/capture.h"
#include "internal/base/result.h"

namespace vn::native {

// Texts that reach the status `error` when a capture fails.
inline constexpr const char* kScreenNotAllowedText =
    "autorize Gravação da Tela para o agente numa sessão X11 (não Wayland) com as extensões XTest e XFixes";
inline constexpr const char* kCaptureFailedText = "falha ao capturar a tela principal";

// Frames are never wider than this, whatever the level asks for.
inline constexpr int kMaxFrameWidth = 1600;

// The per-process random seed of the change hashes (frames and clipboard); never zero.
uint64_t frameSeed();

// 64-bit hash of bytes keyed with frameSeed(); only equality matters.
uint64_t frameHash(const void* data, size_t size);
// Hash of an image's pixel rows (the padding between rows, if any, is left out).
uint64_t frameHash(const ImageView& image);

struct FrameSize {
  int width = 0;
  int height = 0;

  bool operator==(const FrameSize&) const = default;
};

// The size a captured image is sent at for a requested width: capped at kMaxFrameWidth, scaled
// down keeping the aspect (height rounded down, at least 1), never enlarged.
FrameSize outputSize(int capturedWidth, int capturedHeight, int requestedWidth);

// Nearest-neighbour scaling over whole pixels. The source column and row of every output pixel are
// computed once per pair of sizes, so a frame costs one load and one store per pixel, or less where
// blocks of a row can be picked from two vector loads.
class FrameScaler {
 public:
  // Scales `source` into `target` (resized to `size`, same pixel order, packed rows).
  void scale(const ImageView& source, FrameSize size, Image& target);

 private:
  void prepare(int sourceWidth, int sourceHeight, FrameSize size);

  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  FrameSize size_;
  std::vector<uint32_t> columns_;  // source column of each output column
  std::vector<uint32_t> rows_;     // source row of each output row
  // Output columns [0, wideColumns_) come in blocks of 16 whose sources lie within 32 pixels of
  // the block's first one: each block is two loads and one permutation where the CPU has them.
  int wideColumns_ = 0;
};

// Baseline JPEG (4:2:0) through TurboJPEG. One compressor handle is kept for the encoder's life;
// an encoder is used by one thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes at `quality` (1..100, clamped) into a fresh buffer.
  Result<std::vector<uint8_t>> encode(const ImageView& image, int quality);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;  // kept between frames so that the encoder rarely allocates
  unsigned long bufferSize_ = 0;
};

// One frame ready to seal. An unchanged screen gives no bytes and no size, only the hash.
struct Frame {
  std::vector<uint8_t> jpeg;
  int width = 0;
  int height = 0;
  uint64_t hash = 0;

  bool unchanged() const { return jpeg.empty(); }
};

// Capture → hash → scale → encode, with the capture seam injected. Not thread-safe: one stream
// task owns one pipeline.
class FramePipeline {
 public:
  explicit FramePipeline(std::shared_ptr<ScreenCapturer> capturer);

  // One capture at the level's width and quality. When the pixels hash to `previousHash` nothing
  // is scaled or encoded and the frame carries only the hash. When the capturer vouches that the
  // screen has not changed since a grab that hashed to `previousHash`, there is no grab at all.
  Result<Frame> captureScreen(uint64_t previousHash, int width, int quality);

  // Encodes an image as it is, returning the size and hash it was given.
  Result<Frame> encodeFrame(const ImageView& image, uint64_t hash, int quality);

 private:
  std::shared_ptr<ScreenCapturer> capturer_;
  uint64_t capturedHash_ = 0;  // hash of the last successful grab; 0 after a failure
  FrameScaler scaler_;
  Image scaled_;
  JpegEncoder encoder_;
};

}  // namespace vn::native
