#pragma once
// The command-line tool's way into the sessions open in this application. Until the session windows
// serve it, starting and stopping the bridge opens no socket.

class CLIBridge {
 public:
  // The user default that switches command-line access; absent or not a flag counts as on.
  static constexpr const char* enabledKey = "cliAccess";

  static CLIBridge& shared();

  void start();
  void stop();
  bool listening() const { return listening_; }

 private:
  bool listening_ = false;
};
