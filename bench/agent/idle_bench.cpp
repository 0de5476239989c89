// What a connected agent costs while its screen stays still: the in-process agent streams a private
// Xvfb to a viewer through the devtools relay (a child process), the viewer acknowledges the first
// frame, and the CPU time of the agent's threads (the viewer's included, the harness's left out) is
// read over a fixed stretch of wall time. The yardstick, on the same still screen: ffmpeg grabbing
// it with x11grab at the stream's 15 frames a second and encoding MJPEG, over the same stretch.
// Run: build/bench/agent/agent_idle_bench

#include <benchmark/benchmark.h>

#include <map>
#include <thread>

#include "bench/support/agent_session.h"
#include "bench/support/child_cpu.h"
#include "cmd/agent/native/clipboard.h"
#include "tests/native/x_client.h"
#include "tests/support/devserver.h"
#include "tests/support/xvfb.h"

#undef Status

namespace {

using namespace std::chrono_literals;

constexpr auto kStretch = 10s;

// A desktop-like still picture: a backdrop and a few windows.
void paint(vn::testing::XClient& client) {
  client.fill(0, 0, 1920, 1080, 0x302060);
  for (int i = 0; i < 6; ++i) {
    client.fill(100 + i * 250, 80 + i * 120, 600, 400, 0xf4f4f4);
    client.fill(100 + i * 250, 80 + i * 120, 600, 28, 0x3060c0);
  }
}

void BM_IdleAgentStillScreen(benchmark::State& state) {
  vn::testing::Xvfb xvfb(1920, 1080);
  vn::testing::XClient client(xvfb.display());
  paint(client);
  client.warpPointer(1900, 1060);
  vn::testing::DevServer server;
  // The harness's own threads (the readers of the children's output, this one) are not the agent's.
  const auto harness = vn::bench::threadCpuSeconds();

  vn::agent::AgentDeps deps = vn::bench::agentDeps(xvfb.display());
  deps.clipboard = vn::native::makeClipboard(xvfb.display());
  auto agent = vn::agent::Agent::create(vn::bench::kBenchIdentity, std::string(48, 'k'), false, deps);
  vn::bench::BenchSession session = vn::bench::openSession(*agent, server);
  if (!session.viewer) {
    state.SkipWithError(session.failure.c_str());
    return;
  }
  vn::testing::TestViewer& viewer = *session.viewer;
  vn::wire::Message ack;
  ack.Type = "ack";
  viewer.sendControl(ack);
  std::this_thread::sleep_for(1s);  // the session settles

  double percent = 0;
  for (auto _ : state) {
    const auto before = vn::bench::threadCpuSeconds();
    std::this_thread::sleep_for(kStretch);
    double cpu = 0;
    for (const auto& [thread, time] : vn::bench::threadCpuSeconds()) {
      if (harness.count(thread) != 0) continue;
      const auto earlier = before.find(thread);
      cpu += time - (earlier == before.end() ? 0 : earlier->second);
    }
    percent = 100 * cpu / std::chrono::duration<double>(kStretch).count();
    state.SetIterationTime(cpu);
  }
  state.counters["cpu_percent"] = percent;
  if (viewer.nextFrame(10ms)) state.SkipWithError("a still screen sent a frame");
  agent->stop();
  agent->waitForTasks(10s);
}

void BM_FfmpegStillScreen(benchmark::State& state) {
  vn::testing::Xvfb xvfb(1920, 1080);
  vn::testing::XClient client(xvfb.display());
  paint(client);
  const std::string input = xvfb.display() + ".0+0,0";
  const std::string duration =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStretch).count());
  const std::vector<std::string> args =
      vn::bench::ffmpegGrabToMjpeg(input, "1920x1080", 15, {"-t", duration}, "scale=1600:900:flags=neighbor");
  double percent = 0;
  for (auto _ : state) {
    const vn::bench::ChildCpu ffmpeg = vn::bench::runForCpuTime(args);
    if (!ffmpeg.error.empty()) {
      state.SkipWithError(ffmpeg.error.c_str());
      break;
    }
    percent = 100 * ffmpeg.seconds / std::chrono::duration<double>(kStretch).count();
    state.SetIterationTime(ffmpeg.seconds);
  }
  state.counters["cpu_percent"] = percent;
}

}  // namespace

BENCHMARK(BM_IdleAgentStillScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegStillScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
