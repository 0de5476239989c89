/*
 * Implements cancellable sleeping on real time and on a test clock moved by hand. A SystemClock
 * sleeper waits on the signal's own condition variable, whereas a FakeClock sleeper waits on the
 * clock's and registers it with the signal, so that cancel() can reach it. Locks nest in one
 * order, clock before signal, because the fake sleeper's predicate calls cancelled() while holding
 * the clock's mutex.
 */
#include "internal/base/clock.h"

#include <algorithm>
#include <thread>

namespace vn {

void CancelSignal::cancel() {
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Copied so that the signal's mutex is free before any clock's mutex is taken; holding both
    // here would deadlock with a sleeper checking its predicate.
    watchers = watchers_;
  }
  cv_.notify_all();
  // Taking each sleeper's own mutex before notifying closes the gap between its predicate check
  // and its wait.
  for (auto& w : watchers) {
    { std::lock_guard lock(*w.mutex); }
    w.cv->notify_all();
  }
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool SystemClock::sleepUntil(time_point deadline, CancelSignal* cancel) {
  if (!cancel) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  std::unique_lock lock(cancel->mutex_);
  // The predicate's value decides the result, so a signal that is already cancelled gives false at
  // once, even when the deadline has passed.
  return !cancel->cv_.wait_until(lock, deadline, [&] { return cancel->cancelled_; });
}

std::shared_ptr<Clock> systemClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      wallStart_(std::chrono::system_clock::now()),
      start_(now_) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

bool FakeClock::sleepUntil(time_point deadline, CancelSignal* cancel) {
  if (cancel) {
    std::lock_guard lock(cancel->mutex_);
    if (cancel->cancelled_) return false;
    // Registered under the same lock as the check, so a cancel() from here on sees this sleeper.
    cancel->watchers_.push_back({&mutex_, &cv_});
  }
  bool reached;
  {
    std::unique_lock lock(mutex_);
    auto entry = deadlines_.insert(deadline);
    // Wakes waitForSleepers, which shares this condition variable and has to count the new
    // deadline.
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || (cancel && cancel->cancelled()); });
    reached = now_ >= deadline;
    deadlines_.erase(entry);
  }
  if (cancel) {
    std::lock_guard lock(cancel->mutex_);
    auto& w = cancel->watchers_;
    // Threads sleeping on this clock with the same signal have identical entries, so removing any
    // one of them is right.
    w.erase(std::find_if(w.begin(), w.end(), [&](const CancelSignal::Watcher& x) { return x.cv == &cv_; }));
    // A deadline reached during the wait wins over a cancellation.
    if (cancel->cancelled_ && !reached) return false;
  }
  return true;
}

void FakeClock::advance(duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  cv_.notify_all();
}

int FakeClock::pendingLocked() const {
  // Deadlines equal to now_ are excluded: at time 10, the deadlines 10 and 12 count as one
  // sleeper.
  return static_cast<int>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return pendingLocked();
}

bool FakeClock::waitForSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return pendingLocked() >= n; });
}

}  // namespace vn
