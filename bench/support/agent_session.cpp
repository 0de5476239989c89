/*
 * Prepares an in-process agent for one X display and takes it from start to a session whose first
 * frame has arrived. Each stage waits for the agent's state or the viewer's answer, and a stage
 * that fails returns a null viewer with the reason. The agent passed in must carry kBenchIdentity,
 * because the viewer joins by that id and pairs with that password.
 */
#include "bench/support/agent_session.h"

#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/input.h"
#include "internal/base/clock.h"
#include "tests/support/eventually.h"

namespace vn::bench {

const vn::agent::Identity kBenchIdentity{"123456789012", "87654321", "0123456789abcdef0123456789abcdef",
                                         false};

vn::agent::AgentDeps agentDeps(const std::string& display) {
  vn::agent::AgentDeps deps;
  deps.hostName = [] { return std::string("bancada"); };
  deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
  deps.screen = vn::native::makeScreenCapturer(display);
  deps.input =
      std::make_shared<vn::native::InputInjector>(vn::native::makeInputBackend(display), vn::systemClock());
  return deps;
}

BenchSession openSession(vn::agent::Agent& agent, vn::testing::DevServer& server) {
  using vn::testing::eventually;
  if (!agent.start(server.relayUrl(), server.accessKey()) ||
      !eventually([&] { return agent.state() == vn::agent::state::kReady; }))
    return {nullptr, "agent did not register"};
  // Made only now: a viewer looks the machine up on the relay when it joins.
  auto viewer = std::make_unique<vn::testing::TestViewer>(server, kBenchIdentity.id);
  // The chain stops at the first failure, and its order is the protocol's: approval can be
  // answered once pairing has brought the agent to the request state.
  if (viewer->pair(kBenchIdentity.password) != "auth_ok" ||
      !eventually([&] { return agent.state() == vn::agent::state::kRequest; }) ||
      !agent.answerApproval(true) || !viewer->nextFrame())
    return {nullptr, "no session"};
  return {std::move(viewer), ""};
}

}  // namespace vn::bench
