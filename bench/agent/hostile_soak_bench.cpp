// Memory of the real agent program under a hostile viewer, through the devtools relay: large and
// deeply nested clear messages before any pairing, then, once approved, floods of every sealed
// message kind and oversized sealed messages. Reports the agent's resident memory at start, its
// peak, and once the floods are over (after it had a moment to give memory back). Bounded: every
// flood has a fixed size and every wait a limit.
// Run: TEMBRIX_BUILD_DIR=build build/bench/agent/hostile_soak_bench (scripts/bench.sh sets it)

#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "bench/support/child_cpu.h"
#include "internal/secure/channel.h"
#include "tests/agent/http_raw.h"
#include "tests/agent/test_viewer.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using vn::wire::Message;

const std::string kToken(64, 'f');

Message typed(const char* type, const char* action = "") {
  Message m;
  m.Type = type;
  m.Action = action;
  return m;
}

struct AgentProgram {
  vn::testing::TempDir dir;
  std::unique_ptr<vn::testing::Process> process;
  int port = 0;

  bool start(const std::string& display) {
    vn::testing::ProcessOptions o;
    o.args = {vn::testing::buildPath("cmd/agent/varnelo-agent"), "-embedded"};
    o.env = {{"VARNELO_IDENTITY_FILE", dir.file("identity.json")},
             {"HOME", dir.path()},
             {"XDG_RUNTIME_DIR", dir.path()},
             {"VARNELO_CONTROL_TOKEN", kToken},
             {"DISPLAY", display}};
    o.unsetEnv = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"};
    o.pipeStdin = true;
    process = std::make_unique<vn::testing::Process>(o);
    auto line = process->waitForLine("VARNELO_LISTEN ", 10s);
    std::smatch m;
    std::string text = line.value_or("");
    if (!std::regex_search(text, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return false;
    port = std::stoi(m[1]);
    return true;
  }
  vn::testing::RawAnswer api(const std::string& method, const std::string& path,
                             const std::string& body = "") {
    return vn::testing::rawHttp(
        port, vn::testing::httpRequest(port, method, path, body, "X-Varnelo-Token: " + kToken + "\r\n"));
  }
  nlohmann::json status() { return nlohmann::json::parse(api("GET", "/api/status").body, nullptr, false); }
  bool waitForState(const std::string& word) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      auto s = status();
      if (s.is_object() && s.value("action", "") == word) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~AgentProgram() {
    if (!process) return;
    process->closeStdin();
    (void)process->exitCode(6s);
  }
};

void BM_HostileViewerSoak(benchmark::State& state) {
  for (auto _ : state) {
    vn::testing::Xvfb xvfb(640, 480);
    vn::testing::DevServer server;
    AgentProgram agent;
    if (!agent.start(xvfb.display())) return state.SkipWithError("agent did not start");
    const pid_t pid = agent.process->pid();
    const double atStart = vn::bench::processMemoryMiB(pid, "VmRSS");
    const auto startBody =
        nlohmann::json{{"relay", server.relayUrl()}, {"accessKey", server.accessKey()}}.dump();
    if (agent.api("POST", "/api/start", startBody).status != 204 || !agent.waitForState("pronto")) {
      return state.SkipWithError("agent did not register");
    }
    const std::string id = agent.status().value("id", "");
    const std::string password = agent.status().value("code", "");

    // Before any pairing: large and deep clear messages, ahead of the real answer to the pake.
    vn::testing::TestViewer viewer(server, id);
    const std::string verdict = viewer.pair(password, [&](const Message&) {
      for (int i = 0; i < 3; ++i) {
        viewer.sendText(R"({"type":"pake","pad":")" + std::string(15u << 20, 'x') + "\"}");
        viewer.sendText(R"({"type":"pake","deep":)" + std::string(4u << 20, '[') + "}");
      }
      for (int i = 0; i < 2000; ++i)
        viewer.sendText(R"({"type":"pake","x":"junk"})");
    });
    if (verdict != "auth_ok" || !agent.waitForState("pedido")) return state.SkipWithError("no pairing");
    std::this_thread::sleep_for(1s);
    state.counters["rss_after_clear_MiB"] = vn::bench::processMemoryMiB(pid, "VmRSS");
    if (agent.api("POST", "/api/approve", R"({"allow":true})").status != 204 ||
        !agent.waitForState("em sessão")) {
      return state.SkipWithError("no approval");
    }

    // Floods of every sealed kind, then sealed messages past their bounds.
    auto seal = [&](const Message& m) {
      viewer.sendRaw(viewer.seal(vn::secure::kKindControl, vn::wire::encode(m)));
    };
    Message chat = typed("chat");
    chat.Text = std::string(4000, 'c');
    Message clip = typed("clipboard");
    clip.Text = std::string(262144, 'v');
    Message move = typed("input", "move");
    Message begin = typed("file", "begin");
    begin.Name = "a.bin";
    begin.Size = 1u << 20;
    Message list = typed("fs", "list");
    Message ack = typed("download", "ack");
    for (int i = 0; i < 2000; ++i) {
      seal(chat);
      move.X = i % 640;
      seal(move);
      seal(begin);
      ack.Size = i;
      seal(ack);
    }
    for (int i = 0; i < 200; ++i) {
      seal(clip);
      seal(list);
    }
    for (int i = 0; i < 4; ++i)
      viewer.sendRaw(viewer.seal(vn::secure::kKindFile, std::string(256u << 10, 'b')));
    Message huge = typed("chat");
    huge.Text = std::string(12u << 20, 'h');
    for (int i = 0; i < 3; ++i)
      seal(huge);
    viewer.sendRaw(
        viewer.seal(vn::secure::kKindControl, R"({"type":"chat","x":)" + std::string(8u << 20, '[') + "}"));
    // The session still answers once everything is read.
    Message probe = typed("fs", "list");
    seal(probe);
    bool answered = false;
    for (int i = 0; i < 10000 && !answered; ++i) {
      auto reply = viewer.nextSealed(20s);
      if (!reply) break;
      auto m = vn::wire::decode(reply->payload);
      answered = m && m->Type == "fs";
      if (answered) {
        // Replies to the earlier listings come first; wait for the last one.
        for (int left = 200; left > 0 && answered;) {
          auto more = viewer.nextSealed(2s);
          if (!more) break;
          auto n = vn::wire::decode(more->payload);
          if (n && n->Type == "fs") --left;
        }
      }
    }
    if (!answered) return state.SkipWithError("the session stopped answering");
    std::this_thread::sleep_for(1s);
    state.counters["rss_start_MiB"] = atStart;
    state.counters["rss_peak_MiB"] = vn::bench::processMemoryMiB(pid, "VmHWM");
    state.counters["rss_settled_MiB"] = vn::bench::processMemoryMiB(pid, "VmRSS");
    viewer.close();
  }
}
BENCHMARK(BM_HostileViewerSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
