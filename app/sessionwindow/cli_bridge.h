#pragma once
// The command-line tool's way into the sessions open in this application: the registry of running
// session models, the command-line setting and the fixed refusal of AI control. The registry holds
// its models weakly, so it never keeps a window's model alive. Main thread only.

#include <QList>
#include <QPointer>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

class CLIServer;
class SessionModel;

class CLIBridge {
 public:
  // The user default that switches command-line access; absent or not a flag counts as on.
  static constexpr const char* enabledKey = "cliAccess";

  static CLIBridge& shared();
  ~CLIBridge();

  // Read afresh on every call, so that a change in the settings window counts at once.
  static bool enabled();
  // The answer whenever the account's permission for AI control is not confirmed.
  static const nlohmann::json& permissionDenied();

  // Adds `model` at the end (once); entries of released models are pruned.
  void registerSession(SessionModel* model);
  void unregisterSession(SessionModel* model);
  // The registered models that still exist, in order of registration.
  QList<SessionModel*> sessions() const;

  // Opens the application's command-line socket; does nothing while it is open. A failure leaves
  // command-line access to the open sessions off for this run, with a line in the log.
  void start();
  // Closes the socket at once, also with commands still running, and removes its file when it is
  // still the one this bridge bound.
  void stop();
  bool listening() const;

 private:
  void prune();

  std::unique_ptr<CLIServer> server_;
  std::vector<QPointer<SessionModel>> sessions_;
};
