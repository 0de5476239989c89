#pragma once
// A scripted relay for the agent's connection loop: a real WebSocket server on 127.0.0.1 port 0
// whose every connection runs the test's script on a thread of its own.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vn::testing {

class StubConnection {
 public:
  virtual ~StubConnection() = default;
  virtual const std::string& target() const = 0;
  // The next text message, or nothing once the peer closed or the stub shut down.
  virtual std::optional<std::string> readText() = 0;
  virtual void sendText(const std::string& text) = 0;
  virtual void sendBinary(const std::string& bytes) = 0;
  // The next binary message, skipping text ones; nothing once closed.
  virtual std::optional<std::string> readBinary() = 0;
  virtual void close() = 0;
};

class RelayStub {
 public:
  using Script = std::function<void(StubConnection&)>;
  explicit RelayStub(Script script);
  ~RelayStub();
  RelayStub(const RelayStub&) = delete;
  RelayStub& operator=(const RelayStub&) = delete;

  std::string url() const;  // ws://127.0.0.1:PORT
  int connections() const { return connections_.load(); }
  // Closes every open connection (their scripts see the end).
  void dropAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
};

}  // namespace vn::testing
