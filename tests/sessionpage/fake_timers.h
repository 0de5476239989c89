/*
 * Lets a test decide when time passes for code that uses page timers. The timers object and the
 * test share one record: after and cancel add and remove entries in it, and advanceTime runs those
 * that fall due. One mutex guards the whole record, but callbacks run with it released, so they
 * may start or cancel timers themselves.
 */
#pragma once
// Page timers that move only when a test advances them, recording what was started and cancelled.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "sessionwindow/page/page_timers.h"

class FakePageTimers final : public PageTimers {
 public:
  struct Shared {
    std::mutex mutex;
    TimePoint now{std::chrono::hours(1)};
    std::map<Id, std::pair<TimePoint, std::function<void()>>> pending;
    Id lastId = 0;
    int started = 0;
    int cancelled = 0;
  };

  explicit FakePageTimers(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  TimePoint now() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->now;
  }
  Id after(std::chrono::milliseconds delay, std::function<void()> fire) override {
    std::lock_guard lock(shared_->mutex);
    const Id id = ++shared_->lastId;
    ++shared_->started;
    shared_->pending.emplace(id, std::make_pair(shared_->now + delay, std::move(fire)));
    return id;
  }
  void cancel(Id id) override {
    std::lock_guard lock(shared_->mutex);
    // An id that has fired or was cancelled before is no longer pending and does not count.
    if (shared_->pending.erase(id)) ++shared_->cancelled;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Moves the fake time forward on the main thread, firing every timer that falls due, in order.
inline void advanceTime(FakePageTimers::Shared& shared, std::chrono::milliseconds by) {
  FakePageTimers::TimePoint target;
  {
    std::lock_guard lock(shared.mutex);
    target = shared.now + by;
  }
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(shared.mutex);
      // Among equal due times the first entry wins, which is the lowest id and so the timer
      // started first.
      auto due =
          std::min_element(shared.pending.begin(), shared.pending.end(),
                           [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      if (due == shared.pending.end() || due->second.first > target) {
        shared.now = target;
        return;
      }
      // The clock stops at each due time, so a timer started by the callback counts from there and
      // can still fire within the same advance.
      shared.now = due->second.first;
      fire = std::move(due->second.second);
      shared.pending.erase(due);
    }
    fire();
  }
}
