#pragma once
// The loopback HTTP server of the panel and the control interface. Beast stays inside
// http_server.cpp; callers see plain requests and responses.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace vn::agent {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;    // the Host header, empty when absent
  std::string token;   // X-Varnelo-Token
  bool hasToken = false;
  std::string body;
  bool bodyTooLarge = false;  // the body passed the server's bound and was not read
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs once the answer has been written (or could not be).
  std::function<void()> afterSend;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Connections served at once; one more is closed as soon as it is accepted, so that idle
// connections never take every descriptor of the process.
inline constexpr int kMaxHttpConnections = 64;

// Starts one request's task; may throw std::system_error when no thread can be had, and the
// request's connection is then closed unanswered.
using TaskStarter = std::function<void(std::function<void()> task)>;

// Host and port of "host:port" or "[v6]:port"; false when it does not split.
bool splitHostPort(const std::string& text, std::string& host, std::string& port);

class HttpServer {
 public:
  virtual ~HttpServer() = default;

  // Opens a listener on a loopback address (127.0.0.0/8, ::1 or localhost) only.
  // `startTask` defaults to a detached thread per request.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& hostPort, TaskStarter startTask = {});

  // The address actually listened on, as host:port.
  virtual std::string address() const = 0;
  // Serves in background threads, each request in a task of its own; the header of a request
  // must arrive within 5 s. `onFailure` is called if the listener breaks while serving.
  virtual void serve(HttpHandler handler, std::function<void(const std::string&)> onFailure) = 0;
  // Stops accepting, lets running requests finish for at most `limit`, then closes everything.
  virtual void shutdown(std::chrono::milliseconds limit) = 0;
};

}  // namespace vn::agent
