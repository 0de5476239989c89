#pragma once
// The clock seam. Long timing rules (back-off, lockouts, approval, idle and linger) run on a Clock
// so that tests drive them with a FakeClock instead of sleeping in real time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vn {

// A one-shot signal that wakes every sleeper of any clock. Cheap to share between threads.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend class SystemClock;
  friend class FakeClock;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  struct Watcher {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  std::vector<Watcher> watchers_;  // guarded by mutex_
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Wall-clock time, for what is shown to people or stored.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Sleeps until `deadline` on this clock. Returns false if `cancel` fired first.
  virtual bool sleepUntil(time_point deadline, CancelSignal* cancel = nullptr) = 0;
  bool sleepFor(duration d, CancelSignal* cancel = nullptr) { return sleepUntil(now() + d, cancel); }
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  bool sleepUntil(time_point deadline, CancelSignal* cancel = nullptr) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> systemClock();

// A clock that only moves when a test advances it. Sleepers wake as soon as their deadline is
// reached by advance() or their signal is cancelled.
class FakeClock final : public Clock {
 public:
  FakeClock();
  time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  bool sleepUntil(time_point deadline, CancelSignal* cancel = nullptr) override;

  void advance(duration d);
  // Number of threads parked in sleepUntil whose deadline is still ahead; lets a test wait until a
  // worker is parked. A sleeper that advance() has already woken no longer counts, even before it
  // has left sleepUntil.
  int sleepers() const;
  // Blocks (in real time, at most `limit`) until at least `n` threads sleep on this clock.
  bool waitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  time_point now_;
  std::chrono::system_clock::time_point wallStart_;
  time_point start_;
  std::multiset<time_point> deadlines_;  // one entry per thread inside sleepUntil

  int pendingLocked() const;
};

}  // namespace vn
