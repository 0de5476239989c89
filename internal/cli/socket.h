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
#include <variant>

#include "internal/base/result.h"
#include "internal/cli/json_text.h"
#include "internal/cli/paths.h"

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

// How a server reads its one request.
enum class RequestFraming {
  // The first complete JSON value, within readLimit in all; at most maxRequestBytes.
  FirstValue,
  // Everything up to a read that ends in a line feed, the end of the stream, or readLimit of
  // silence, stopping once maxRequestBytes are in; then all of it is parsed as one JSON text.
  Line,
};

// What listen does with a file that is already at the path.
enum class ExistingFile {
  // Removed, whatever it is: a newer server takes the path over.
  Replace,
  // Removed only when it is a socket of `allowedUid` that refuses connections (left by a process
  // that ended); anything else, a running server's socket included, makes listen fail.
  ReplaceStaleSocket,
};

struct ServerOptions {
  std::size_t maxRequestBytes = 1u << 20;
  std::chrono::milliseconds readLimit{5000};
  std::chrono::milliseconds writeLimit{5000};
  int backlog = 8;
  // Connections served at once; more are closed unanswered until one ends.
  std::size_t maxConnections = 64;
  uid_t allowedUid = getuid();
  std::size_t maxPathBytes = kMaxSocketPathBytes;
  RequestFraming framing = RequestFraming::FirstValue;
  ExistingFile existingFile = ExistingFile::Replace;
  // The accepting thread's name as tools such as top show it (at most 15 bytes).
  std::string threadName = "cli-socket";
};

// The answer to one request object, or nothing to close the connection without an answer.
// Runs on a thread of its own for each connection; it may take as long as its command needs.
using RequestHandler = std::function<std::optional<Json>(const Json& request)>;

// The one answer to a request that is answered later, possibly from another thread. Only the first
// call counts; giving nothing, or dropping every copy of the reply without calling it, closes the
// connection without an answer. After the server has stopped, a reply goes nowhere.
class Reply {
 public:
  struct Slot;
  explicit Reply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void operator()(std::optional<Json> answer);
  // True once the client has closed its connection, or the server has let it go.
  bool clientGone() const;

 private:
  std::shared_ptr<Slot> slot_;
};
// Takes the request and returns at once; the answer goes through `reply` whenever it is ready.
using AsyncRequestHandler = std::function<void(Json request, std::shared_ptr<Reply> reply)>;

// The connection of the request being answered, as its handler sees it.
class ClientConnection {
 public:
  explicit ClientConnection(int fd) : fd_(fd) {}
  // True once the client has closed its connection (it stopped waiting for the answer), so that
  // a handler that had to wait can drop work nobody is waiting for. A client that only shut down
  // its sending side still waits for the answer and is not gone.
  bool gone() const;
  // The client's process ID as the system reports it; 0 when unknown.
  pid_t peerPid() const;

 private:
  int fd_;
};
using ConnectionHandler =
    std::function<std::optional<Json>(const Json& request, const ClientConnection& client)>;

class SocketServer {
 public:
  // Deals with a file already at `path` as options.existingFile says, binds a socket there for the
  // owner only (mode 0600, with no moment at a wider mode), listens and starts accepting. The
  // folder must exist.
  static Result<std::unique_ptr<SocketServer>> listen(const std::string& path, RequestHandler handler,
                                                      ServerOptions options = {});
  static Result<std::unique_ptr<SocketServer>> listen(const std::string& path, ConnectionHandler handler,
                                                      ServerOptions options = {});
  static Result<std::unique_ptr<SocketServer>> listen(const std::string& path, AsyncRequestHandler handler,
                                                      ServerOptions options = {});
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  const std::string& path() const;
  // Stops accepting. A connection whose request has not arrived, and one waiting for a Reply, is
  // closed unanswered at once; a synchronous handler already running is waited for and its answer
  // still written (within writeLimit). Removes the socket file if it is still the one this server
  // created.
  void stop();

 private:
  struct Impl;
  explicit SocketServer(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<SocketServer>> start(
      const std::string& path, std::variant<ConnectionHandler, AsyncRequestHandler> handler,
      ServerOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::cli
