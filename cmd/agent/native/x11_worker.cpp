/*
 * Passes jobs one at a time to a background thread through a shared state guarded by one mutex and
 * one condition variable. run() stores a job and waits for the finished counter to reach its
 * ticket; loop() takes the job, runs it unlocked and signals back.
 */
#include "cmd/agent/native/x11_worker.h"

namespace vn::native::x11 {

Worker::Worker() : state_(std::make_shared<State>()), thread_(&Worker::loop, state_) {}

Worker::~Worker() {
  bool idle;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->cv.notify_all();
    idle = state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !state_->busy; });
  }
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();  // it owns its state and ends when its job returns
  }
}

bool Worker::run(std::function<void()> job, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  // Another caller's job runs first; one stuck past the deadline makes this one fail too.
  if (!state_->cv.wait_until(lock, deadline, [&] { return !state_->busy || state_->stopping; }) ||
      state_->stopping) {
    return false;
  }
  state_->job = std::move(job);
  state_->busy = true;
  // One job is in flight at a time, so the next completion is this one: with finished at 4, the
  // ticket is 5.
  const unsigned long ticket = state_->finished + 1;
  state_->cv.notify_all();
  return state_->cv.wait_until(lock, deadline, [&] { return state_->finished >= ticket; });
}

void Worker::loop(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || state->job; });
    if (!state->job) return;
    auto job = std::move(state->job);
    state->job = nullptr;
    lock.unlock();
    job();
    // Frees what the job captured while still unlocked, before the waiter hears of the completion.
    job = nullptr;
    lock.lock();
    state->busy = false;
    ++state->finished;
    state->cv.notify_all();
    if (state->stopping) return;
  }
}

}  // namespace vn::native::x11
