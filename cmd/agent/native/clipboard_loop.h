#pragma once
// The clipboard task of one approved viewer: every 600 ms it sends the clipboard's text when it
// has changed, and it writes the viewer's texts onto the clipboard without sending them back.
// Clock-injected; the agent supplies the viewer check and the sealed send.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/agent/native/clipboard.h"
#include "internal/base/clock.h"

namespace vn::native {

inline constexpr auto kClipboardPoll = std::chrono::milliseconds(600);
inline constexpr size_t kClipboardInboxCapacity = 4;

struct ClipboardLoopHooks {
  // Whether the viewer this task was started for is still the approved one (takes the agent's
  // lock itself).
  std::function<bool()> current;
  // Sends {type "clipboard", text} sealed; a failure is ignored.
  std::function<void(const std::string& text)> send;
};

class ClipboardLoop {
 public:
  ClipboardLoop(std::shared_ptr<Clipboard> clipboard, ClipboardLoopHooks hooks, std::shared_ptr<Clock> clock);

  // A text from the viewer, handed over without waiting; false (dropped) when it is over the
  // character limit or not UTF-8, when the queue is full or when the task has ended.
  bool offer(std::string text);
  // Ends run() at its next wake-up, which this causes at once.
  void stop();
  // Polls until stop(), the viewer being gone, or `cancel`.
  void run(CancelSignal& cancel);

 private:
  void poll(CancelSignal& cancel);
  bool wait(Clock::time_point deadline, CancelSignal& cancel);

  std::shared_ptr<Clipboard> clipboard_;
  ClipboardLoopHooks hooks_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::deque<std::string> inbox_;
  bool stopped_ = false;
  std::shared_ptr<CancelSignal> wake_;  // the signal the current wait sleeps on
};

}  // namespace vn::native
