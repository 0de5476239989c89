#pragma once
// The application's command-line socket: the way `varnelo` reaches a session that is open in one
// of the session windows. Connections are read on the socket's own threads; the choice of session
// and everything that touches a session runs on the main thread, and only the request and the
// answer objects cross between the two.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/env.h"
#include "internal/cli/json_text.h"

namespace vn::cli {
class SocketServer;
}

// What the bridge needs of one session window's model. Every call is made on the main thread;
// callbacks run later or at once, on the main thread, at most once. A callback dropped uncalled
// counts as a refusal (allowsCLI) or as no answer at all (cliCommand: the connection closes).
class CLISession {
 public:
  virtual ~CLISession() = default;
  // The session is live and has not been stopped.
  virtual bool isLiveForCLI() const = 0;
  // The remote machine's 12-digit ID.
  virtual std::string computerID() const = 0;
  // Whether the setting and the cloud account allow AI control of this session right now.
  virtual void allowsCLI(std::function<void(bool)> done) = 0;
  // The session's status object (id, computador, state, width, height, fps, platform, monitores,
  // monitor).
  virtual vn::cli::Json cliStatus() const = 0;
  // Runs one command behind the session's earlier ones; the answer is passed on unchanged.
  virtual void cliCommand(const vn::cli::Json& request, std::function<void(vn::cli::Json)> done) = 0;
};

// Where the bridge finds its sessions and its setting; both read afresh for every request.
struct CLIRegistry {
  // The registered sessions in order of registration; entries whose model is gone are skipped.
  std::function<std::vector<std::weak_ptr<CLISession>>()> sessions;
  // The "Linha de comando" setting.
  std::function<bool()> enabled;
};

// The refusal when the account's permission for AI control is not confirmed.
vn::cli::Json cliPermissionDenied();

struct CLIServerOptions {
  std::chrono::milliseconds readLimit{5000};
  // Connections served at once, so that idle clients cannot pile requests onto the main thread.
  std::size_t maxConnections = 16;
};

class CLIServer : public QObject {
  Q_OBJECT
 public:
  explicit CLIServer(CLIRegistry registry, vn::cli::Env env = vn::cli::Env::fromProcess(),
                     CLIServerOptions options = {}, QObject* parent = nullptr);
  ~CLIServer() override;

  // Opens the socket and starts accepting; does nothing while listening. A failure leaves the
  // bridge off for now, with one line in the log.
  void start();
  // Closes the socket at once, answers still pending included, and removes the socket file when
  // it is still the one this bridge bound.
  void stop();
  bool listening() const { return server_ != nullptr; }
  // The socket path last bound; empty until then.
  const std::string& path() const { return path_; }

  // The answer to one request, on the main thread.
  void dispatch(const vn::cli::Json& request, std::function<void(vn::cli::Json)> done);

 private:
  struct StatusCheck;
  void checkNext(std::shared_ptr<StatusCheck> check);

  CLIRegistry registry_;
  vn::cli::Env env_;
  CLIServerOptions options_;
  std::unique_ptr<vn::cli::SocketServer> server_;
  std::string path_;
};
