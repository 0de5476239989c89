#pragma once
// The session page's timing seam: the clock it reads ages from and the one-shot timers behind its
// long waits (60 s without upload progress, 90 s of download silence, 20 s for a folder listing,
// the once-a-second frame rate). Tests drive the page with a fake that moves only when told.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class PageTimers {
 public:
  using Id = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~PageTimers() = default;
  // Callable from any thread.
  virtual TimePoint now() const = 0;
  // Runs `fire` once on the main thread after `delay`, unless cancelled first. Main thread only.
  virtual Id after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  // Cancelling a timer that fired or was cancelled already does nothing. Main thread only.
  virtual void cancel(Id id) = 0;
};

// Timers on the Qt event loop of the main thread and the steady clock.
std::unique_ptr<PageTimers> makeQtPageTimers();
