#pragma once
// Both ends of a command socket: one request, one answer, one connection. Both ends accept only a
// peer that runs as the same user.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/cli/json_text.h"

namespace vn::cli {

struct AskOptions {
  std::chrono::milliseconds connectLimit{2000};
  std::size_t maxAnswerBytes = 64u << 20;
  uid_t expectedUid = getuid();  // the owner of the socket file and the peer
};

// Sends `request` to the socket at `path` and reads one answer within `timeout`.
// Nothing: the server could not be reached (no socket, refused, not ours, a different user).
// Otherwise an answer object; when the server did not answer properly it is
// {"ok": false, "error": "a sessão não respondeu: ..."}.
std::optional<Json> askAt(const std::string& path, std::chrono::milliseconds timeout, const Json& request,
                          const AskOptions& options = {});

struct ServerOptions {
  std::size_t maxRequestBytes = 1u << 20;
  std::chrono::milliseconds readLimit{5000};
  std::chrono::milliseconds writeLimit{5000};
  int backlog = 8;
  // Connections served at once; more are closed unanswered until one ends.
  std::size_t maxConnections = 64;
  uid_t allowedUid = getuid();
};

// The answer to one request object, or nothing to close the connection without an answer.
// Runs on a thread of its own for each connection; it may take as long as its command needs.
using RequestHandler = std::function<std::optional<Json>(const Json& request)>;

// The connection of the request being answered, as its handler sees it.
class ClientConnection {
 public:
  explicit ClientConnection(int fd) : fd_(fd) {}
  // True once the client has closed its connection (it stopped waiting for the answer), so that
  // a handler that had to wait can drop work nobody is waiting for. A client that only shut down
  // its sending side still waits for the answer and is not gone.
  bool gone() const;

 private:
  int fd_;
};
using ConnectionHandler =
    std::function<std::optional<Json>(const Json& request, const ClientConnection& client)>;

class SocketServer {
 public:
  // Removes whatever is at `path`, binds a socket there for the owner only (mode 0600), listens and
  // starts accepting. The folder must exist.
  static Result<std::unique_ptr<SocketServer>> listen(const std::string& path, RequestHandler handler,
                                                      ServerOptions options = {});
  static Result<std::unique_ptr<SocketServer>> listen(const std::string& path, ConnectionHandler handler,
                                                      ServerOptions options = {});
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  const std::string& path() const;
  // Stops accepting and lets the requests already received be answered: a connection whose request
  // has not arrived is closed unanswered, an answer being produced is still written (within
  // writeLimit). Waits for the connections' threads and removes the socket file if it is still the
  // one this server created.
  void stop();

 private:
  struct Impl;
  explicit SocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::cli
