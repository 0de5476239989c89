// Pairing work per side and sealed-channel throughput.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"

namespace {

using namespace vn::secure;

constexpr std::string_view kMachine = "123456789012";
constexpr std::string_view kPassword = "87654321";

// The agent's whole share: session ID, its element, the viewer's element checked, the viewer's
// tag checked and its own tag made.
void BM_PairingAgentSide(benchmark::State& state) {
  const std::string sid = NewSessionID();
  const Party viewer = NewParty(kMachine, kPassword, sid);
  auto viewerKeys = viewer.Finish(NewParty(kMachine, kPassword, sid).Y, viewer.Y, viewer.Y);
  for (auto _ : state) {
    const Party agent = NewParty(kMachine, kPassword, NewSessionID());
    auto keys = agent.Finish(viewer.Y, agent.Y, viewer.Y);
    bool checked = keys->CheckViewer(viewerKeys->ConfirmViewer());
    std::string tag = keys->ConfirmAgent();
    benchmark::DoNotOptimize(checked);
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_PairingAgentSide)->Unit(benchmark::kMicrosecond);

// The viewer's whole share: its element, the agent's element checked, its own tag made and the
// agent's tag checked.
void BM_PairingViewerSide(benchmark::State& state) {
  const std::string sid = NewSessionID();
  const Party agent = NewParty(kMachine, kPassword, sid);
  for (auto _ : state) {
    const Party viewer = NewParty(kMachine, kPassword, sid);
    auto keys = viewer.Finish(agent.Y, agent.Y, viewer.Y);
    std::string tag = keys->ConfirmViewer();
    bool checked = keys->CheckAgent(tag);
    benchmark::DoNotOptimize(checked);
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_PairingViewerSide)->Unit(benchmark::kMicrosecond);

// One payload sealed by one side and opened by the other.
void BM_SealOpen(benchmark::State& state) {
  Key a{}, b{};
  a.fill(1);
  b.fill(2);
  Channel agent = newChannel(kAgentDir, kViewerDir, a, b);
  Channel viewer = newChannel(kViewerDir, kAgentDir, b, a);
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto opened = viewer.Open(agent.Seal(kKindFrame, payload));
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The same with buffers that live across messages, as a streaming sender and reader keep them.
void BM_SealOpenReusingBuffers(benchmark::State& state) {
  Key a{}, b{};
  a.fill(1);
  b.fill(2);
  Channel agent = newChannel(kAgentDir, kViewerDir, a, b);
  Channel viewer = newChannel(kViewerDir, kAgentDir, b, a);
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  std::string sealed;
  Opened opened;
  for (auto _ : state) {
    agent.SealTo(kKindFrame, payload, sealed);
    if (!viewer.OpenTo(sealed, opened)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpenReusingBuffers)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
