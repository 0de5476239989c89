#pragma once
// The command-line tool's way into the sessions open in this application: the registry of running
// session models, the command-line setting and the fixed refusal of AI control. The registry holds
// its models weakly, so it never keeps a window's model alive. Main thread only.

#include <QList>
#include <QPointer>
#include <nlohmann/json.hpp>
#include <vector>

class SessionModel;

class CLIBridge {
 public:
  // The user default that switches command-line access; absent or not a flag counts as on.
  static constexpr const char* enabledKey = "cliAccess";

  static CLIBridge& shared();

  // Read afresh on every call, so that a change in the settings window counts at once.
  static bool enabled();
  // The answer whenever the account's permission for AI control is not confirmed.
  static const nlohmann::json& permissionDenied();

  // Adds `model` at the end (once); entries of released models are pruned.
  void registerSession(SessionModel* model);
  void unregisterSession(SessionModel* model);
  // The registered models that still exist, in order of registration.
  QList<SessionModel*> sessions() const;

  void start();
  void stop();
  bool listening() const { return listening_; }

 private:
  void prune();

  bool listening_ = false;
  std::vector<QPointer<SessionModel>> sessions_;
};
