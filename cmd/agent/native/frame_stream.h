#pragma once
// The screen stream of one approved viewer: a pass every 66 ms that captures, skips unchanged
// screens, adapts width and quality to how fast the viewer acknowledges, and announces the frame
// size before the first frame of each size. Clock-injected and free of the relay, so that its
// timing rules are tested on a fake clock; the agent supplies the sends and the viewer checks.

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cmd/agent/native/frame.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace vn::native {

struct FrameProfile {
  int width;
  int quality;
};

// Stream levels: 0 is the sharpest, 3 the smallest. Widths above 1600 are capped when captured.
inline constexpr std::array<FrameProfile, 4> kFrameProfiles = {
    {{1920, 62}, {1600, 55}, {1280, 49}, {960, 44}}};

inline constexpr auto kStreamTick = std::chrono::milliseconds(66);
inline constexpr auto kStreamRetryWait = std::chrono::milliseconds(500);
// With two frames unacknowledged, a third goes out only once the newer one is this old.
inline constexpr auto kStreamReleaseAfter = std::chrono::milliseconds(1500);

// How fast one viewer acknowledges frames, and the level that follows from it.
struct FrameFeedback {
  std::array<Clock::time_point, 2> pending{};  // send times of unacknowledged frames, oldest first
  int count = 0;
  int level = 0;
  int slow = 0;  // acknowledgements slower than 220 ms in a row
  int fast = 0;  // acknowledgements faster than 130 ms in a row
  // Send times of frames whose pending entries were dropped to let a newer frame out. Their
  // acknowledgements still come, first, and are timed against their own frames.
  std::deque<Clock::time_point> dropped;

  // One acknowledgement from the viewer at `now`.
  void confirm(Clock::time_point now);
  // Records a frame sent at `now`, dropping both entries when two are pending.
  void sent(Clock::time_point now);
};

// The per-viewer stream state shared by the stream task and the sealed dispatch. Created for each
// approved viewer, so everything starts afresh (level 0, nothing pending, no acknowledgement yet).
class ViewerVideo {
 public:
  explicit ViewerVideo(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // A sealed `ack` arrived.
  void acknowledge();
  // A sealed `monitor` with index 0 (or none) arrived; other indexes are ignored.
  void requestMonitor(int64_t index);

  FrameFeedback feedback() const;
  bool acknowledged() const;

 private:
  friend class FrameStream;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  FrameFeedback feedback_;
  bool acks_ = false;
  bool newMonitor_ = false;
};

// What the stream task needs of the agent.
struct FrameStreamHooks {
  // Whether the viewer this stream was started for is still the approved one and the relay
  // connection still runs (takes the agent's lock itself).
  std::function<bool()> current;
  // One capture at a width and quality (FramePipeline::captureScreen).
  std::function<Result<Frame>(uint64_t previousHash, int width, int quality)> captureScreen;
  // A capture failed with this text: it becomes the status error.
  std::function<void(const std::string& text)> captureFailed;
  // A capture worked: the capture error, if still shown, is cleared.
  std::function<void()> captureSucceeded;
  // Records the new frame size for input and status, then sends the sealed `screen` message;
  // false when the send failed, which ends the stream.
  std::function<bool(int width, int height)> announce;
  // Sends one JPEG as a sealed frame; false ends the stream.
  std::function<bool(std::vector<uint8_t> jpeg)> sendFrame;
};

class FrameStream {
 public:
  FrameStream(std::shared_ptr<ViewerVideo> video, FrameStreamHooks hooks, std::shared_ptr<Clock> clock);

  // Runs passes until the viewer is gone, `cancel` fires or a send fails.
  void run(CancelSignal& cancel);

 private:
  // One pass; false when the stream must end.
  bool pass(CancelSignal& cancel);

  std::shared_ptr<ViewerVideo> video_;
  FrameStreamHooks hooks_;
  std::shared_ptr<Clock> clock_;
  uint64_t last_ = 0;
  int sentWidth_ = 0;  // the level's width and quality of the last frame sent
  int sentQuality_ = 0;
  bool announcedAny_ = false;
  int announcedWidth_ = 0;
  int announcedHeight_ = 0;
};

}  // namespace vn::native
