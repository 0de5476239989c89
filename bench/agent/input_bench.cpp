// Latency of remote input: a viewer seals an `input` key press or release, the devtools relay carries
// it to the in-process agent, XTest posts it, and an X client sees the event. Wall time per event,
// measured from just before sealing to the event's arrival at the client.
// Run: build/bench/agent/input_bench

#include <benchmark/benchmark.h>

#include <thread>

#include "cmd/agent/agent.h"
#include "tests/agent/test_viewer.h"
#include "tests/native/x_client.h"
#include "tests/support/devserver.h"
#include "tests/support/xvfb.h"

#undef Status

namespace {

using namespace std::chrono_literals;

const vn::agent::Identity kIdentity{"123456789012", "87654321", "0123456789abcdef0123456789abcdef", false};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void BM_InputToXEvent(benchmark::State& state) {
  vn::testing::Xvfb xvfb(1920, 1080);
  vn::testing::XClient client(xvfb.display());
  vn::testing::DevServer server;

  vn::agent::AgentDeps deps;
  deps.hostName = [] { return std::string("bancada"); };
  deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
  deps.screen = vn::native::makeScreenCapturer(xvfb.display());
  deps.input = std::make_shared<vn::native::InputInjector>(vn::native::makeInputBackend(xvfb.display()),
                                                           vn::systemClock());
  auto agent = vn::agent::Agent::create(kIdentity, std::string(48, 'k'), false, deps);
  if (!agent->start(server.relayUrl(), server.accessKey()) ||
      !eventually([&] { return agent->state() == vn::agent::state::kReady; })) {
    state.SkipWithError("agent did not register");
    return;
  }
  vn::testing::TestViewer viewer(server, kIdentity.id);
  if (viewer.pair(kIdentity.password) != "auth_ok" ||
      !eventually([&] { return agent->state() == vn::agent::state::kRequest; }) ||
      !agent->answerApproval(true) || !viewer.nextFrame()) {
    state.SkipWithError("no session");
    return;
  }
  client.drain();

  bool down = true;
  for (auto _ : state) {
    vn::wire::Message input;
    input.Type = "input";
    input.Action = down ? "keydown" : "keyup";
    input.Key = "KeyA";
    const int wanted = down ? KeyPress : KeyRelease;
    const auto began = std::chrono::steady_clock::now();
    viewer.sendControl(input);
    client.collect(
        [&](const std::vector<XEvent>& seen) {
          for (const auto& e : seen)
            if (e.type == wanted) return true;
          return false;
        },
        5s);
    const auto took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    down = !down;
  }
  agent->stop();
  agent->waitForTasks(10s);
}
BENCHMARK(BM_InputToXEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
