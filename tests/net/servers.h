#pragma once
// Small servers on 127.0.0.1 (port 0) for the network client tests: a WebSocket echo server, an
// HTTP server and an HTTP CONNECT proxy, each with a thread per connection and a bounded stop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vn::testing {

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// Accepts on 127.0.0.1 and runs `serve(fd)` on a thread per connection.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve);
  ~Listener();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  void stop();

 private:
  void acceptLoop();
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// Echoes every message in kind. Texts that steer it:
//   "close" / "close 1011"   close with that code (reason "falha" for codes other than 1000)
//   "big N"                  answer with a binary message of N bytes
//   "drop"                   end the TCP connection without a close frame
//   "stall"                  stop reading (and answering) for good
// A server made with `upgrade = false` accepts TCP (and TLS) and then never answers.
class WsEchoServer {
 public:
  explicit WsEchoServer(std::optional<TlsFiles> tls = std::nullopt, bool upgrade = true);
  ~WsEchoServer();
  uint16_t port() const { return listener_->port(); }
  // Headers of the last upgrade request (names in lower case).
  std::map<std::string, std::string> lastHeaders() const;
  int connections() const { return listener_->accepted(); }

 private:
  void serve(int fd);
  std::optional<TlsFiles> tls_;
  bool upgrade_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> lastHeaders_;
  std::unique_ptr<Listener> listener_;
};

// Accepts the upgrade on plain TCP, then hands the connection to `script`, which writes the
// server's frames by hand (see serverFrame) and may wait for the client's messages.
class WsRawServer {
 public:
  struct Connection {
    int fd;
    std::function<bool(const std::string&)> send;  // these bytes, whole; false once the client has gone
    std::function<std::optional<std::string>()> nextMessage;  // the client's next message, or none
  };
  explicit WsRawServer(std::function<void(Connection&)> script);
  ~WsRawServer();
  uint16_t port() const { return listener_->port(); }

 private:
  void serve(int fd);
  std::function<void(Connection&)> script_;
  std::unique_ptr<Listener> listener_;
};

// One unmasked frame, as a server sends it: the header and the payload.
std::string serverFrame(bool binary, const std::string& payload);

struct HttpExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool silent = false;  // read the request, then say nothing
};

class HttpServer {
 public:
  explicit HttpServer(std::function<HttpAnswer(const HttpExchange&)> handler,
                      std::optional<TlsFiles> tls = std::nullopt);
  ~HttpServer();
  uint16_t port() const { return listener_->port(); }
  std::vector<HttpExchange> requests() const;

 private:
  void serve(int fd);
  std::function<HttpAnswer(const HttpExchange&)> handler_;
  std::optional<TlsFiles> tls_;
  mutable std::mutex mutex_;
  std::vector<HttpExchange> requests_;
  std::unique_ptr<Listener> listener_;
};

// An HTTP CONNECT proxy that tunnels every target to 127.0.0.1 at the requested port, so that
// made-up host names work, and records what it was asked.
class ConnectProxy {
 public:
  // `refuseWith` non-zero: answer every CONNECT with that status instead.
  explicit ConnectProxy(int refuseWith = 0);
  ~ConnectProxy();
  uint16_t port() const { return listener_->port(); }
  struct Request {
    std::string target;         // host:port of the CONNECT line
    std::string authorization;  // Proxy-Authorization, if any
  };
  std::vector<Request> requests() const;

 private:
  void serve(int fd);
  int refuseWith_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vn::testing
