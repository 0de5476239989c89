#pragma once
// The agent program from its command line to its exit status.

#include <memory>
#include <string>
#include <vector>

#include "cmd/agent/agent.h"
#include "cmd/agent/transfer/transfers.h"

namespace vn::agent {

// The agent with the file transfers plugged into its seams, as the program runs it: the viewer's
// file messages go to the transfers, their replies back through the agent's sealed send.
struct SharingAgent {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<transfer::Transfers> transfers;
};
// `transferDeps.sendSealed` and `transferDeps.received` are filled in here.
SharingAgent makeSharingAgent(Identity identity, std::string accessToken, bool embedded, AgentDeps deps,
                              transfer::Deps transferDeps);

// `args` includes the program name. Returns the exit status: 0 after an orderly quit (and for
// -h and update-watchdog), 1 when start-up fails, 2 for a bad command line.
int runAgent(const std::vector<std::string>& args);

// Reads VARNELO_CONTROL_TOKEN, overwrites its bytes in the environment block and removes it, so
// that /proc/<pid>/environ no longer shows it. Empty when the variable is not set.
std::string takeControlToken();

}  // namespace vn::agent
