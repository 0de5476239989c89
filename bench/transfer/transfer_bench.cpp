// Upload and download of a 256 MiB file through the transfer library, sealed and opened for real
// on both sides in one process (no network): what the agent's side costs per MiB, and the rate it
// could carry if the relay were free. The viewer acknowledges every piece at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench/support/child_cpu.h"
#include "cmd/agent/transfer/transfers.h"
#include "internal/secure/channel.h"

namespace {

using namespace vn;
using namespace vn::agent::transfer;

// A whole multiple of both block sizes used below, so the loops produce exactly this many bytes:
// 256 writes of 1 MiB for the download's file, 1024 pieces of 256 KiB for the upload.
constexpr size_t kFileSize = 256u << 20;
constexpr size_t kPiece = 256u << 10;

double processCpuSeconds() {
  return bench::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// A scratch folder that serves as HOME, removed at the end.
struct Scratch {
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    // Built as a mutable string because mkdtemp replaces the X's in place. A TMPDIR that is unset
    // or empty falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/transfer-bench-XXXXXX";
    path = ::mkdtemp(pattern.data());
    ::setenv("HOME", path.c_str(), 1);
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string path;
};

// The two ends of one sealed session.
struct Session {
  Session() {
    secure::Key a2v{}, v2a{};
    a2v.fill(7);
    v2a.fill(9);
    agent = std::make_unique<secure::Channel>(
        secure::newChannel(secure::kAgentDir, secure::kViewerDir, a2v, v2a));
    // Directions and keys are swapped against the agent's end: what one side seals with a2v the
    // other must open with a2v, and likewise for v2a.
    viewer = std::make_unique<secure::Channel>(
        secure::newChannel(secure::kViewerDir, secure::kAgentDir, v2a, a2v));
  }
  std::unique_ptr<secure::Channel> agent;
  std::unique_ptr<secure::Channel> viewer;
};

// What the viewer makes of the agent's sealed messages.
struct ViewerEnd {
  std::mutex mu;
  std::condition_variable cv;
  int64_t received = 0;
  bool finished = false;
  std::string failure;

  // An empty reason means success. It overwrites the reason of an earlier round, which is why the
  // loops reset only `finished`.
  void finish(std::string why = {}) {
    std::lock_guard lock(mu);
    finished = true;
    failure = std::move(why);
    cv.notify_all();
  }
  // True only when the transfer ended without a reason for failure. The predicate also covers a
  // finish() that came before the wait, and the time limit turns a stalled transfer into a failed
  // iteration instead of a hang.
  bool wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::minutes(2), [&] { return finished; });
    return finished && failure.empty();
  }
};

void BM_Download(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.path + "/file.bin";
  {
    std::string block(1 << 20, '\x5a');
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; i < kFileSize / block.size(); ++i)
      std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  Session session;
  ViewerEnd viewer;
  Transfers* transfers = nullptr;
  std::mutex sealMu;  // the agent's write lock
  Deps deps;
  // The viewer opens what the agent sealed and, for a piece, acknowledges the running total
  // through its own seal.
  auto deliver = [&](std::string_view sealed) -> Status {
    auto opened = session.viewer->Open(sealed);
    if (!opened) return Error{"open"};
    if (opened->kind == secure::kKindFile) {
      viewer.received += static_cast<int64_t>(opened->payload.size());
      wire::Message ack;
      ack.Type = "download";
      ack.Action = "ack";
      ack.Size = viewer.received;
      auto back = session.agent->Open(session.viewer->Seal(secure::kKindControl, wire::encode(ack)));
      if (back) transfers->control(*wire::decode(back->payload));
    } else if (auto m = wire::decode(opened->payload); m && m->Action == "end") {
      viewer.finish();
    } else if (m && m->Action == "error") {
      viewer.finish(m->Error);
    }
    return success();
  };
  deps.sendSealed = [&](uint8_t kind, std::string_view payload) -> Status {
    std::string sealed;
    {
      std::lock_guard lock(sealMu);
      sealed = session.agent->Seal(kind, payload);
    }
    return deliver(sealed);
  };
  // The pieces take the agent's own road: read into the message and sealed where they lie.
  deps.sendSealedInPlace = [&](uint8_t kind, std::string& message) -> Status {
    {
      std::lock_guard lock(sealMu);
      session.agent->SealInPlace(kind, message);
    }
    return deliver(message);
  };
  auto instance = Transfers::create(std::move(deps));
  transfers = instance.get();

  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    viewer.received = 0;
    viewer.finished = false;
    wire::Message get;
    get.Type = "download";
    get.Action = "get";
    get.Text = path;
    transfers->control(get);
    if (!viewer.wait() || viewer.received != static_cast<int64_t>(kFileSize))
      state.SkipWithError("download failed");
  }
  const double mib = static_cast<double>(state.iterations()) * (kFileSize >> 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["cpu_ms_per_MiB"] = (processCpuSeconds() - cpuStart) * 1000 / mib;
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_Upload(benchmark::State& state) {
  Scratch scratch;
  Session session;
  ViewerEnd viewer;
  Deps deps;
  // Here the agent only answers, so each payload is decoded as a message. `received` is the total
  // the agent itself reports in its acks, and the check after the loop body compares it with the
  // size announced in `begin`.
  deps.sendSealed = [&](uint8_t kind, std::string_view payload) -> Status {
    auto opened = session.viewer->Open(session.agent->Seal(kind, payload));
    if (!opened) return Error{"open"};
    auto m = wire::decode(opened->payload);
    if (m && m->Action == "ack") viewer.received = m->Size;
    if (m && m->Action == "done") viewer.finish();
    if (m && m->Action == "error") viewer.finish(m->Error);
    return success();
  };
  auto transfers = Transfers::create(std::move(deps));
  // The viewer's side: each control message and piece sealed, then opened by the agent.
  auto deliver = [&](uint8_t kind, std::string_view payload) {
    auto opened = session.agent->Open(session.viewer->Seal(kind, payload));
    if (!opened) return;
    // The kind that comes out of the opened message picks the entry point: raw file bytes go to
    // fileChunk, anything else is decoded as a control message.
    if (opened->kind == secure::kKindFile) {
      transfers->fileChunk(opened->payload);
    } else {
      transfers->control(*wire::decode(opened->payload));
    }
  };
  const std::string piece(kPiece, '\x5a');
  const std::string folder = scratch.path + "/Downloads/Tembrix Remote";

  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    viewer.finished = false;
    wire::Message begin;
    begin.Type = "file";
    begin.Action = "begin";
    begin.Name = "upload.bin";
    begin.Size = static_cast<int64_t>(kFileSize);
    deliver(secure::kKindControl, wire::encode(begin));
    // Pieces go out back to back without waiting for acks; only the end of the transfer is waited
    // for.
    for (size_t sent = 0; sent < kFileSize; sent += kPiece)
      deliver(secure::kKindFile, piece);
    wire::Message end;
    end.Type = "file";
    end.Action = "end";
    deliver(secure::kKindControl, wire::encode(end));
    if (!viewer.wait() || viewer.received != static_cast<int64_t>(kFileSize))
      state.SkipWithError("upload failed");
    // Deleting the 256 MiB result stays outside the measured wall time, and the next round finds
    // no upload.bin from this one.
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  const double mib = static_cast<double>(state.iterations()) * (kFileSize >> 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["cpu_ms_per_MiB"] = (processCpuSeconds() - cpuStart) * 1000 / mib;
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
