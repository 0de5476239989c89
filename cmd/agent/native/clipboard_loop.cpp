#include "cmd/agent/native/clipboard_loop.h"

namespace vn::native {

ClipboardLoop::ClipboardLoop(std::shared_ptr<Clipboard> clipboard, ClipboardLoopHooks hooks,
                             std::shared_ptr<Clock> clock)
    : clipboard_(std::move(clipboard)), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

bool ClipboardLoop::offer(std::string text) {
  if (!acceptableClipboardText(text)) return false;
  std::shared_ptr<CancelSignal> wake;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || inbox_.size() >= kClipboardInboxCapacity) return false;
    inbox_.push_back(std::move(text));
    wake = wake_;
  }
  if (wake) wake->cancel();
  return true;
}

void ClipboardLoop::stop() {
  std::shared_ptr<CancelSignal> wake;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake = wake_;
  }
  if (wake) wake->cancel();
}

// Sleeps until `deadline` or a text or stop arrives. False when the task must end.
bool ClipboardLoop::wait(Clock::time_point deadline, CancelSignal& cancel) {
  auto wake = std::make_shared<CancelSignal>();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (!inbox_.empty()) return true;
    wake_ = wake;
  }
  // The run's own signal cannot be waited on beside ours; it is checked on every wake-up, which
  // comes at the latest with the next poll.
  clock_->sleepUntil(deadline, wake.get());
  std::lock_guard lock(mutex_);
  wake_.reset();
  return !stopped_ && !cancel.cancelled();
}

void ClipboardLoop::run(CancelSignal& cancel) {
  poll(cancel);
  std::lock_guard lock(mutex_);
  stopped_ = true;  // texts offered from now on are dropped, not queued for nobody
}

void ClipboardLoop::poll(CancelSignal& cancel) {
  // What is on the clipboard when the session begins is not sent.
  uint64_t last = clipboardSeq(*clipboard_);
  auto nextPoll = clock_->now() + kClipboardPoll;
  while (wait(nextPoll, cancel)) {
    std::string incoming;
    bool hasIncoming = false;
    {
      std::lock_guard lock(mutex_);
      if (!inbox_.empty()) {
        incoming = std::move(inbox_.front());
        inbox_.pop_front();
        hasIncoming = true;
      }
    }
    if (hasIncoming) {
      // The text just written is not sent back.
      if (clipboard_->write(incoming).ok()) last = clipboardSeq(*clipboard_);
      continue;
    }
    if (clock_->now() < nextPoll) continue;
    nextPoll += kClipboardPoll;
    if (clock_->now() >= nextPoll) nextPoll = clock_->now() + kClipboardPoll;
    if (!hooks_.current()) return;
    const uint64_t seq = clipboardSeq(*clipboard_);
    if (seq == last) continue;
    const ClipboardText read = readClipboard(*clipboard_);
    if (sendableClipboardText(read)) hooks_.send(read.text);
    last = seq;
  }
}

}  // namespace vn::native
