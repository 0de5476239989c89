#pragma once
// Private to the X11 layer: a thread that runs X requests for one owner, so that the owner can
// stop waiting on a server that does not answer. One job at a time: a caller waits for the job
// before its own, within its own deadline.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vn::native::x11 {

class Worker {
 public:
  Worker();
  // Waits a bounded time for a running job; a job stuck in a dead-locked server is left behind.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` on the worker and waits at most `limit` in all. False when the job did not finish
  // in time (it may still run later: it must own what it touches).
  bool run(std::function<void()> job, std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> job;
    bool busy = false;
    bool stopping = false;
    unsigned long finished = 0;
  };
  static void loop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vn::native::x11
