#pragma once
// The real `varnelo` program against the devtools relay and a scripted agent: a private settings
// folder with a saved sign-in, commands run as child processes, and the detached session daemon
// found through its socket and reaped when the test ends.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/daemon/scripted_agent.h"
#include "tests/support/devserver.h"
#include "tests/support/tempdir.h"

namespace vn::testing {

struct ToolRun {
  int exitCode = -1;
  std::string out, err;
  nlohmann::json json() const;  // the printed answer (a parse failure gives a JSON null)
};

class SessionHarness {
 public:
  // `server` must outlive the harness. The sign-in uses `token` (the seeded owner's by default).
  explicit SessionHarness(DevServer& server, std::string token = {});
  ~SessionHarness();  // disconnects the daemon and reaps it

  ToolRun varnelo(const std::vector<std::string>& args, const std::string& input = "",
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // `varnelo conectar <id>` with the password on standard input.
  ToolRun connect(const std::string& machineId, const std::string& password);

  // The running daemon's process ID (from its socket's peer credentials), or -1.
  pid_t daemonPid() const;
  // Sends `desconectar` when a daemon answers and waits (bounded) until it is gone.
  void endDaemon();

  const TempDir& home() const { return home_; }
  std::string socketPath() const;
  std::string stampPath() const { return home_.file("stamp"); }
  std::map<std::string, std::string> environment() const;
  // Sets (or replaces) one variable of every later run's environment.
  void setEnv(const std::string& name, const std::string& value) { overrides_[name] = value; }

 private:
  DevServer& server_;
  TempDir home_;
  std::vector<pid_t> daemons_;
  std::map<std::string, std::string> overrides_;
};

// Makes this process the reaper of orphaned descendants (the detached daemons), once.
void becomeSubreaper();
// Waits (bounded) for a descendant to end and reaps it; SIGKILL when it does not end in time.
// Returns its wait status when this process reaped it.
std::optional<int> reapDescendant(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vn::testing
