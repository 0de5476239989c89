/*
 * The test and the code under test meet in one SocketState held by shared_ptr: the test queues
 * messages and sets flags on it, while a FakeSocket takes from incoming and appends to written. A
 * single mutex guards all of it. Readers, held writers and the waiting test share one condition
 * variable, so changes are announced with notify_all and each waiter checks its own condition.
 */
#pragma once
// A WebSocket double for the connection's dialer seam: the test pushes what the relay would
// deliver, reads back everything written, and can hold writes to play a blocked socket. Every
// wait is bounded.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/net/websocket.h"

namespace vn::viewer::testing {

struct SocketState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<net::WsMessage> incoming;
  std::vector<net::WsMessage> written;
  bool closed = false;
  bool holdWrites = false;
  // Has no setter, so a test that changes it while the socket is in use must take the mutex
  // itself.
  bool failWrites = false;
  // Counts the writers currently inside write(), raised before they wait, so waitHeld can tell
  // that one has arrived.
  int writersHeld = 0;

  void deliver(bool binary, std::string data) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(net::WsMessage{binary, std::move(data)});
    }
    cv.notify_all();
  }
  // The relay goes away.
  void hangUp() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mutex);
      holdWrites = on;
    }
    cv.notify_all();
  }
  // Waits until `n` messages have been written (or 5 s); a copy of them.
  std::vector<net::WsMessage> waitWritten(std::size_t n) {
    std::unique_lock lock(mutex);
    // On a timeout the shorter list is returned without an error, so the caller has to check its
    // size.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return written.size() >= n; });
    return written;
  }
  bool waitHeld(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return writersHeld >= n; });
  }
};

class FakeSocket : public net::WebSocket {
 public:
  explicit FakeSocket(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}

  Status sendText(std::string_view text) override { return write(false, text); }
  Status sendBinary(std::string_view bytes) override { return write(true, bytes); }

  net::WsRead read(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(state_->mutex);
    const auto limit = timeout.value_or(std::chrono::seconds(10));
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->closed || !state_->incoming.empty(); }))
      return net::WsRead{net::WsRead::Kind::Timeout, {}, {}};
    // Checked before closed, so messages queued before a hang-up are still delivered and only then
    // does the reader see Closed.
    if (!state_->incoming.empty()) {
      net::WsRead read{net::WsRead::Kind::Message, std::move(state_->incoming.front()), {}};
      state_->incoming.pop_front();
      return read;
    }
    return net::WsRead{net::WsRead::Kind::Closed, {}, {}};
  }

  void close() override { state_->hangUp(); }

 private:
  Status write(bool binary, std::string_view data) {
    std::unique_lock lock(state_->mutex);
    ++state_->writersHeld;
    state_->cv.notify_all();
    // Closing also releases a held writer, which then fails below without recording its message.
    state_->cv.wait_for(lock, std::chrono::seconds(10),
                        [&] { return !state_->holdWrites || state_->closed; });
    --state_->writersHeld;
    if (state_->closed || state_->failWrites) return Error{"conexão fechada"};
    state_->written.push_back(net::WsMessage{binary, std::string(data)});
    state_->cv.notify_all();
    return success();
  }

  std::shared_ptr<SocketState> state_;
};

}  // namespace vn::viewer::testing
