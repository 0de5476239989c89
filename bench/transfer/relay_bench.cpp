// Upload and download of a 256 MiB file between the real agent and a scripted viewer through the
// devtools relay on loopback, both sides sealing for real and keeping the 1 MiB window, beside a
// plain loopback TCP copy of the same file (the ceiling of the machine). The CPU time per MiB is
// given for the two ends together and for each end apart: the agent's threads, the viewer's (this
// thread and its connection's), and the relay's process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "bench/support/child_cpu.h"
#include "cmd/agent/agent.h"
#include "cmd/agent/transfer/transfers.h"
#include "internal/encoding/base64.h"
#include "internal/net/websocket.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "tests/support/devserver.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vn;
using namespace std::chrono_literals;

// Must stay a multiple of kPiece, here 1024 pieces: the upload sends its end message when the
// bytes sent equal this size exactly. The file writers also rely on it being a multiple of their 1
// MiB block.
constexpr size_t kFileSize = 256u << 20;
constexpr size_t kPiece = 256u << 10;
// Four pieces of kPiece.
constexpr int64_t kWindow = 1 << 20;
// Used on both sides: the agent is created with it, and the viewer joins by its id and pairs with
// its password.
const agent::Identity kIdentity{"123456789012", "87654321", "0123456789abcdef0123456789abcdef", false};

double processCpuSeconds() {
  return bench::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}
double thisThreadCpuSeconds() {
  return bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& [id, seconds] : bench::threadCpuSeconds())
    ids.insert(id);
  return ids;
}

// One agent with the transfer library, registered at a devtools relay, and one approved viewer.
struct Road {
  testing::TempDir home;
  testing::DevServer server;
  std::shared_ptr<agent::transfer::Transfers> transfers;
  std::shared_ptr<agent::Agent> agent;
  std::unique_ptr<net::WebSocket> viewer;
  std::unique_ptr<secure::Channel> channel;
  std::string file;

  bool open() {
    ::setenv("HOME", home.path().c_str(), 1);
    file = home.file("file.bin");
    std::string block(1 << 20, '\x5a');
    FILE* f = std::fopen(file.c_str(), "wb");
    for (size_t i = 0; i < kFileSize / block.size(); ++i)
      std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);

    agent::transfer::Deps transferDeps;
    std::weak_ptr<agent::Agent>* weak = &weakAgent;
    transferDeps.sendSealed = [weak](uint8_t kind, std::string_view payload) -> Status {
      auto a = weak->lock();
      return a ? a->sendSealed(kind, payload) : Status(Error{"sem sessão"});
    };
    transferDeps.sendSealedInPlace = [weak](uint8_t kind, std::string& message) -> Status {
      auto a = weak->lock();
      return a ? a->sendSealedInPlace(kind, message) : Status(Error{"sem sessão"});
    };
    transfers = agent::transfer::Transfers::create(std::move(transferDeps));
    agent::AgentDeps deps;
    deps.checkPermissions = [] { return success(); };
    deps.releaseInput = [] {};
    deps.hostName = [] { return std::string("bench"); };
    deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
    deps.sealedControl = [t = transfers](const wire::Message& m, uint64_t viewer) { t->control(m, viewer); };
    deps.sealedFileBytes = [t = transfers](std::string_view bytes) { t->fileChunk(bytes); };
    deps.viewerChanged = [t = transfers](uint64_t viewer) { t->viewerChanged(viewer); };
    agent = agent::Agent::create(kIdentity, std::string(48, 'k'), false, deps);
    weakAgent = agent;
    if (!agent->start(server.relayUrl(), server.accessKey()).ok()) return false;
    if (!server.waitForMachine(kIdentity.id)) return false;
    for (int i = 0; i < 500 && agent->state() != "pronto"; ++i)
      std::this_thread::sleep_for(10ms);

    // The threads that the viewer's connection starts are the viewer's; the agent's transfer
    // threads come and go, so the agent's share is what is left of the process.
    harnessThreads = threadIds();
    auto socket = net::WebSocket::connect(server.relayUrl() + "/viewer");
    if (!socket) return false;
    viewer = std::move(socket).value();
    viewerThreads = {std::to_string(::gettid())};
    for (const auto& id : threadIds())
      if (!harnessThreads.contains(id)) viewerThreads.insert(id);
    wire::Message join;
    join.Type = "join";
    join.ID = kIdentity.id;
    join.AccessKey = server.accessKey();
    join.Token = server.owner().token;
    (void)viewer->sendText(wire::encode(join));
    wire::Message pake;
    for (int i = 0; i < 3 && pake.Type != "pake"; ++i)
      pake = wire::decode(viewer->read(10s).message.data).value_or(pake);
    auto sid = encoding::base64Decode(pake.Sid);
    auto agentY = encoding::base64Decode(pake.Pub);
    if (!sid || !agentY) return false;
    secure::Party party = secure::NewParty(kIdentity.id, kIdentity.password, *sid);
    auto keys = party.Finish(*agentY, *agentY, party.Y);
    if (!keys) return false;
    wire::Message answer;
    answer.Type = "pake";
    answer.Pub = encoding::base64Encode(party.Y);
    answer.Confirm = encoding::base64Encode(keys->ConfirmViewer());
    (void)viewer->sendText(wire::encode(answer));
    viewer->read(10s);  // auth_ok
    viewer->read(10s);  // pake_ok
    channel = std::make_unique<secure::Channel>(
        secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v));
    for (int i = 0; i < 500 && agent->state() != "pedido"; ++i)
      std::this_thread::sleep_for(10ms);
    if (!agent->answerApproval(true).ok()) return false;
    for (int i = 0; i < 500 && agent->state() != "em sessão"; ++i)
      std::this_thread::sleep_for(10ms);
    return agent->state() == "em sessão";
  }
  ~Road() {
    if (viewer) viewer->close();
    if (agent) {
      agent->stop();
      agent->waitForTasks(10s);
    }
  }

  // As the viewer's connection does it: sealed into one kept buffer, written without a copy,
  // opened where it was read and the buffer handed back once used.
  void send(uint8_t kind, std::string_view payload) {
    channel->SealTo(kind, payload, sealed);
    (void)viewer->sendReusing(true, sealed);
  }
  // Valid until the next call.
  const secure::Opened* next() {
    if (opened.payload.capacity() > 0) viewer->recycle(std::move(opened.payload));
    auto read = viewer->read(30s);
    if (read.kind != net::WsRead::Kind::Message) return nullptr;
    opened.payload = std::move(read.message.data);
    if (!channel->OpenInPlace(opened.payload, opened.kind)) return nullptr;
    return &opened;
  }
  std::string sealed;
  secure::Opened opened;
  std::weak_ptr<agent::Agent> weakAgent;
  std::set<std::string> harnessThreads;  // the agent's among them
  std::set<std::string> viewerThreads;
};

// CPU time of the two ends, of the viewer's threads and of the relay, from one moment on.
class CpuShares {
 public:
  explicit CpuShares(Road& road) : road_(road), start_(now()) {}

  // Work between the transfers (removing the uploaded file) is nobody's share.
  template <class Work>
  void leaveOut(Work work) {
    const Sample before = now();
    work();
    const Sample after = now();
    left_.process += after.process - before.process;
    left_.viewer += after.viewer - before.viewer;
    left_.relay += after.relay - before.relay;
  }

  void report(benchmark::State& state) const {
    const Sample end = now();
    const double mib = static_cast<double>(state.iterations()) * (kFileSize >> 20);
    const double both = end.process - start_.process - left_.process;
    const double viewer = end.viewer - start_.viewer - left_.viewer;
    state.counters["cpu_ms_per_MiB"] = both * 1000 / mib;
    state.counters["viewer_ms_per_MiB"] = viewer * 1000 / mib;
    state.counters["agent_ms_per_MiB"] = (both - viewer) * 1000 / mib;
    state.counters["relay_ms_per_MiB"] = (end.relay - start_.relay - left_.relay) * 1000 / mib;
  }

 private:
  struct Sample {
    double process = 0, viewer = 0, relay = 0;
  };
  Sample now() const {
    Sample s;
    s.process = processCpuSeconds();
    for (const auto& [id, seconds] : bench::threadCpuSeconds())
      if (road_.viewerThreads.contains(id)) s.viewer += seconds;
    // Every thread of the relay's process: its threads live as long as it does.
    for (const auto& [id, seconds] : bench::threadCpuSeconds(road_.server.process().pid()))
      s.relay += seconds;
    return s;
  }
  Road& road_;
  Sample start_;
  Sample left_;
};

void BM_RelayDownload(benchmark::State& state) {
  Road road;
  if (!road.open()) return state.SkipWithError("no session");
  const CpuShares cpu(road);
  for (auto _ : state) {
    wire::Message get;
    get.Type = "download";
    get.Action = "get";
    get.Text = road.file;
    road.send(secure::kKindControl, wire::encode(get));
    int64_t received = 0;
    bool ended = false;
    while (!ended) {
      auto opened = road.next();
      if (!opened) return state.SkipWithError("connection lost");
      if (opened->kind == secure::kKindFile) {
        received += static_cast<int64_t>(opened->payload.size());
        wire::Message ack;
        ack.Type = "download";
        ack.Action = "ack";
        ack.Size = received;
        road.send(secure::kKindControl, wire::encode(ack));
      } else if (auto m = wire::decode(opened->payload); m && (m->Action == "end" || m->Action == "error")) {
        ended = true;
      }
    }
    if (received != static_cast<int64_t>(kFileSize)) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  cpu.report(state);
}
BENCHMARK(BM_RelayDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_RelayUpload(benchmark::State& state) {
  Road road;
  if (!road.open()) return state.SkipWithError("no session");
  const std::string piece(kPiece, '\x5a');
  const std::string folder = road.home.path() + "/Downloads/Tembrix Remote";
  CpuShares cpu(road);
  for (auto _ : state) {
    wire::Message begin;
    begin.Type = "file";
    begin.Action = "begin";
    begin.Name = "upload.bin";
    begin.Size = static_cast<int64_t>(kFileSize);
    road.send(secure::kKindControl, wire::encode(begin));
    auto ready = road.next();
    if (!ready) return state.SkipWithError("no ready");
    int64_t sent = 0, acked = 0;
    bool done = false;
    while (!done) {
      if (sent < static_cast<int64_t>(kFileSize) && sent - acked < kWindow) {
        road.send(secure::kKindFile, piece);
        sent += static_cast<int64_t>(kPiece);
        if (sent == static_cast<int64_t>(kFileSize)) {
          wire::Message end;
          end.Type = "file";
          end.Action = "end";
          road.send(secure::kKindControl, wire::encode(end));
        }
        continue;
      }
      auto reply = road.next();
      if (!reply) return state.SkipWithError("connection lost");
      auto m = wire::decode(reply->payload);
      if (!m || m->Action == "error") return state.SkipWithError("upload refused");
      if (m->Action == "ack") acked = m->Size;
      done = m->Action == "done";
    }
    state.PauseTiming();
    cpu.leaveOut([&] { std::filesystem::remove_all(folder); });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  cpu.report(state);
}
BENCHMARK(BM_RelayUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The ceiling: the same file read and written through a loopback TCP connection, as `cat` into a
// socket would move it. Each end is also timed on its own thread's clock: the sending end (reading
// the file and writing the socket) is what a transfer's sender cannot do with less, before sealing.
void BM_LoopbackTcpCopy(benchmark::State& state) {
  testing::TempDir dir;
  const std::string file = dir.file("file.bin");
  {
    std::string block(1 << 20, '\x5a');
    FILE* f = std::fopen(file.c_str(), "wb");
    for (size_t i = 0; i < kFileSize / block.size(); ++i)
      std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const double cpuStart = processCpuSeconds();
  double senderSeconds = 0;
  double receiverSeconds = 0;
  for (auto _ : state) {
    std::thread sink([&] {
      const int peer = ::accept(listener, nullptr, nullptr);
      const double start = thisThreadCpuSeconds();
      std::vector<char> buffer(kPiece);
      while (::read(peer, buffer.data(), buffer.size()) > 0) {
      }
      receiverSeconds += thisThreadCpuSeconds() - start;
      ::close(peer);
    });
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const double start = thisThreadCpuSeconds();
    FILE* in = std::fopen(file.c_str(), "rb");
    std::vector<char> buffer(kPiece);
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      for (size_t at = 0; at < got;) {
        const ssize_t n = ::write(out, buffer.data() + at, got - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    std::fclose(in);
    ::close(out);
    senderSeconds += thisThreadCpuSeconds() - start;
    sink.join();
  }
  ::close(listener);
  const double mebibytes = static_cast<double>(state.iterations()) * (kFileSize >> 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["cpu_ms_per_MiB"] = (processCpuSeconds() - cpuStart) * 1000 / mebibytes;
  state.counters["sender_ms_per_MiB"] = senderSeconds * 1000 / mebibytes;
  state.counters["receiver_ms_per_MiB"] = receiverSeconds * 1000 / mebibytes;
}
BENCHMARK(BM_LoopbackTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
