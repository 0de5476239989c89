/*
 * Streams screen frames to one viewer at a pace set by that viewer's acknowledgements. run()
 * repeats pass() on a fixed time grid; a pass reads the level and the pending window, captures,
 * announces a new size and sends. acknowledge() times each answer against the recorded sends and
 * moves the level that a later pass reads. ViewerVideo's mutex guards this shared state and is not
 * held while a hook runs.
 */
#include "cmd/agent/native/frame_stream.h"

#include <algorithm>

namespace vn::native {

namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxDropped = 16;  // a viewer that never answers must not grow this without end

}  // namespace

void FrameFeedback::confirm(Clock::time_point now) {
  Clock::time_point sentAt;
  if (!dropped.empty()) {
    sentAt = dropped.front();
    dropped.pop_front();
  } else {
    if (count == 0) return;
    sentAt = pending[0];
    pending[0] = pending[1];
    --count;
  }
  const auto delay = now - sentAt;
  // Delays from 130 to 220 ms end both runs, so 250, 250, 150, 250 ms leaves slow at 1 and the
  // level unchanged. Three slow answers in a row raise the level, while lowering it takes 24 fast
  // ones.
  if (delay > milliseconds(220)) {
    ++slow;
    fast = 0;
    if (slow >= 3) {
      level = std::min(level + 1, 3);
      slow = 0;
    }
  } else if (delay >= milliseconds(130)) {
    slow = 0;
    fast = 0;
  } else {
    ++fast;
    slow = 0;
    if (fast >= 24) {
      level = std::max(level - 1, 0);
      fast = 0;
    }
  }
}

void FrameFeedback::sent(Clock::time_point now) {
  if (count == 2) {
    dropped.push_back(pending[0]);
    dropped.push_back(pending[1]);
    while (dropped.size() > kMaxDropped)
      dropped.pop_front();
    count = 0;
  }
  pending[count] = now;
  ++count;
}

void ViewerVideo::acknowledge() {
  // Read before locking, so that waiting for the mutex does not count as viewer delay.
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  feedback_.confirm(now);
  acks_ = true;
}

void ViewerVideo::requestMonitor(int64_t index) {
  if (index != 0) return;
  std::lock_guard lock(mutex_);
  newMonitor_ = true;
}

FrameFeedback ViewerVideo::feedback() const {
  std::lock_guard lock(mutex_);
  return feedback_;
}

bool ViewerVideo::acknowledged() const {
  std::lock_guard lock(mutex_);
  return acks_;
}

FrameStream::FrameStream(std::shared_ptr<ViewerVideo> video, FrameStreamHooks hooks,
                         std::shared_ptr<Clock> clock)
    : video_(std::move(video)), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

void FrameStream::run(CancelSignal& cancel) {
  const auto start = clock_->now();
  int64_t tick = 0;
  for (;;) {
    if (!pass(cancel)) return;
    // Ticks keep their 66 ms grid; a pass that overran one is followed at once by the next, as a
    // ticker that holds one missed tick would do.
    const auto now = clock_->now();
    ++tick;
    const int64_t due = (now - start) / kStreamTick;
    // A first pass that ends at 200 ms gives due 3; the target of 198 ms has passed, so the next
    // pass follows without catching up on ticks 1 and 2.
    if (due > tick) tick = due;
    if (!clock_->sleepUntil(start + kStreamTick * tick, &cancel)) return;
  }
}

bool FrameStream::pass(CancelSignal& cancel) {
  if (cancel.cancelled() || !hooks_.current()) return false;
  FrameProfile profile;
  bool capture = true;
  {
    std::lock_guard lock(video_->mutex_);
    profile = kFrameProfiles[static_cast<size_t>(std::clamp(video_->feedback_.level, 0, 3))];
    const auto& feedback = video_->feedback_;
    // Until the first acknowledgement there is no window at all.
    if (video_->acks_ && feedback.count == 2 && clock_->now() - feedback.pending[1] <= kStreamReleaseAfter) {
      capture = false;
    }
    // Hash 0 matches no earlier frame, so even a still screen is sent again at the new profile or
    // on request.
    if (video_->newMonitor_ || profile.width != sentWidth_ || profile.quality != sentQuality_) last_ = 0;
  }
  if (!capture) return true;

  auto frame = hooks_.captureScreen(last_, profile.width, profile.quality);
  if (!frame.ok()) {
    hooks_.captureFailed(frame.error().text);
    return clock_->sleepFor(kStreamRetryWait, &cancel);
  }
  hooks_.captureSucceeded();
  if (frame->unchanged()) return true;

  if (!announcedAny_ || frame->width != announcedWidth_ || frame->height != announcedHeight_) {
    if (!hooks_.announce(frame->width, frame->height)) return false;
    announcedAny_ = true;
    announcedWidth_ = frame->width;
    announcedHeight_ = frame->height;
  }
  if (!hooks_.current()) return false;
  {
    std::lock_guard lock(video_->mutex_);
    // Recorded before sending, so an acknowledgement that arrives before sendFrame returns finds
    // its entry. The monitor request is cleared only here and so survives a failed capture.
    video_->feedback_.sent(clock_->now());
    video_->newMonitor_ = false;
  }
  if (!hooks_.sendFrame(std::move(frame->jpeg))) return false;
  sentWidth_ = profile.width;
  sentQuality_ = profile.quality;
  last_ = frame->hash;
  return true;
}

}  // namespace vn::native
