#pragma once
// The daemon's side of its command socket: one request and one answer per connection, each
// connection on a thread of its own. Unlike a server that must shut down at once, stopping lets
// the answers that are being computed reach their clients first: the answer to `disconnect` is
// what ends the daemon, and it must still arrive.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/cli/json_text.h"

namespace vn::varnelo {

struct CommandServerOptions {
  std::size_t maxRequestBytes = 1u << 20;
  // Bounds on one request's arrival and one answer's departure, so that no client can hold a
  // thread forever; the command itself may take as long as it needs.
  std::chrono::milliseconds readLimit{30000};
  std::chrono::milliseconds writeLimit{10000};
  std::size_t maxConnections = 64;
};

// The answer, or nothing to close the connection unanswered.
using CommandHandler = std::function<std::optional<cli::Json>(const cli::Json& request)>;

class CommandServer {
 public:
  // Removes whatever is at `path`, binds there (owner only, mode 0600) and starts accepting.
  static Result<std::unique_ptr<CommandServer>> listen(const std::string& path, CommandHandler handler,
                                                       CommandServerOptions options = {});
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Stops accepting, waits for the connections in progress to be answered (each within its
  // bounds), and removes the socket file if it is still the one this server made.
  void stop();

 private:
  struct Impl;
  explicit CommandServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::varnelo
