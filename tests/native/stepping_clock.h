#pragma once
// A fake clock for stream tests: it counts how often a task went to sleep, so that a test knows
// when the task has finished the work that an advance woke it for.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/clock.h"

namespace vn::testing {

class SteppingClock final : public Clock {
 public:
  time_point now() const override { return fake_.now(); }
  std::chrono::system_clock::time_point wallNow() const override { return fake_.wallNow(); }
  bool sleepUntil(time_point deadline, CancelSignal* cancel) override {
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
      cv_.notify_all();
    }
    return fake_.sleepUntil(deadline, cancel);
  }
  int sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  bool waitForSleeps(int n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeps_ >= n; }) &&
           fake_.waitForSleepers(1);
  }
  // Moves time on and waits until the woken task sleeps again.
  void step(duration d) {
    const int before = sleeps();
    fake_.advance(d);
    ASSERT_TRUE(waitForSleeps(before + 1));
  }
  void advance(duration d) { fake_.advance(d); }

 private:
  FakeClock fake_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int sleeps_ = 0;
};

}  // namespace vn::testing
