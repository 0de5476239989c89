#pragma once
// A small HTTP CONNECT proxy on 127.0.0.1 port 0 for tests: every tunnel goes to 127.0.0.1 at
// the requested port, whatever host was named, and the named targets are written down.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const;

 private:
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::vector<int> sockets_;
};

}  // namespace vn::testing
