#pragma once
// The in-process agent on a private X display, in a session with a scripted viewer through the
// devtools relay: the starting point of the agent's benchmarks.

#include <memory>
#include <string>

#include "cmd/agent/agent.h"
#include "tests/agent/test_viewer.h"
#include "tests/support/devserver.h"

namespace vn::bench {

extern const vn::agent::Identity kBenchIdentity;

// The agent's screen and input on X display `display`, on a machine named "bancada".
vn::agent::AgentDeps agentDeps(const std::string& display);

struct BenchSession {
  std::unique_ptr<vn::testing::TestViewer> viewer;  // set once the first frame arrived
  std::string failure;
};

// Registers `agent` with `server`'s relay, pairs a viewer with it, approves at the machine and waits for
// the first frame.
BenchSession openSession(vn::agent::Agent& agent, vn::testing::DevServer& server);

}  // namespace vn::bench
