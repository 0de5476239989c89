#pragma once
// JPEG frames decoded off the main thread. Frames are handed in from the relay's reading thread;
// one worker decodes them; only the newest decoded image waits for the main thread, so a slow
// paint never builds a queue: a frame still waiting to be decoded or drawn is replaced by a newer
// one. A frame that does not decode is dropped and counted.

#include <QImage>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/result.h"

// Frames may announce at most this many pixels a side.
inline constexpr int kMaxFrameSide = 16384;

// Decodes one JPEG into a 32-bit image (Format_RGB32); refuses sizes outside 1..kMaxFrameSide
// before allocating anything, and data that does not decode.
vn::Result<QImage> decodeJpeg(std::string_view jpeg);

class FrameDecoder {
 public:
  // `imageReady` runs on the worker when an image starts waiting for take() (not for each image:
  // once per wait). `frameDone` runs on the worker once for every frame handed in, when it has
  // been decoded, replaced by a newer one before its turn, or found undecodable.
  FrameDecoder(std::function<void()> imageReady, std::function<void()> frameDone);
  ~FrameDecoder();  // stop()
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Any thread. Replaces a frame that still waits to be decoded.
  void submit(std::shared_ptr<const std::string> jpeg);
  // The newest decoded image, once; nothing when none waits.
  std::optional<QImage> take();
  // Frames that did not decode.
  int undecodable() const { return undecodable_.load(); }
  // Ends the worker; frames handed in later are dropped.
  void stop();

 private:
  void run();

  std::function<void()> imageReady_;
  std::function<void()> frameDone_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const std::string> waiting_;  // guarded by mutex_
  std::optional<QImage> decoded_;               // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
  std::atomic<int> undecodable_{0};
  std::thread worker_;
};
