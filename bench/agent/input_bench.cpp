// Latency of remote input: a viewer seals an `input` key press or release, the devtools relay carries
// it to the in-process agent, XTest posts it, and an X client sees the event. Wall time per event,
// measured from just before sealing to the event's arrival at the client.
// Run: build/bench/agent/input_bench

#include <benchmark/benchmark.h>

#include "bench/support/agent_session.h"
#include "tests/native/x_client.h"
#include "tests/support/devserver.h"
#include "tests/support/xvfb.h"

#undef Status

namespace {

using namespace std::chrono_literals;

void BM_InputToXEvent(benchmark::State& state) {
  vn::testing::Xvfb xvfb(1920, 1080);
  vn::testing::XClient client(xvfb.display());
  vn::testing::DevServer server;

  auto agent = vn::agent::Agent::create(vn::bench::kBenchIdentity, std::string(48, 'k'), false,
                                        vn::bench::agentDeps(xvfb.display()));
  vn::bench::BenchSession session = vn::bench::openSession(*agent, server);
  if (!session.viewer) {
    state.SkipWithError(session.failure.c_str());
    return;
  }
  vn::testing::TestViewer& viewer = *session.viewer;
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
