// Memory of the real session daemon (`varnelo __sessao`, started by `varnelo conectar`) under a
// hostile remote computer, through the devtools relay: large and deeply nested clear messages,
// floods of chat lines up to 10 MiB, upload and folder-listing replies nobody asked for, and
// clipboard floods. Reports the daemon's resident memory at start, its peak, and once the floods
// are over and it had a moment to give memory back. Bounded: every flood has a fixed size and
// every command a time limit.
// Run: TEMBRIX_BUILD_DIR=build build/bench/varnelo/varnelo_hostile_soak_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/support/child_cpu.h"
#include "tests/daemon/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string control(Json message) {
  return message.dump();
}

// A listing of many small entries: a small text that becomes a large tree once parsed.
std::string manyEntries(const std::string& path, std::size_t bytes) {
  std::string out = R"({"type":"fs","action":"list","path":")" + path + R"(","entries":[)";
  const std::string entry = R"({"name":"a","path":"/a","dir":true,"size":1,"mod":"m"},)";
  while (out.size() + entry.size() + 2 < bytes)
    out += entry;
  out.back() = ']';
  return out + "}";
}

struct Flood {
  const char* counter;  // the daemon's memory right after this flood, in MiB
  std::function<void(vn::testing::ScriptedAgent&)> send;
};

const std::vector<Flood>& floods() {
  static const std::vector<Flood> all = {
      {"rss_after_clear_MiB",
       [](vn::testing::ScriptedAgent& agent) {
         for (int i = 0; i < 3; ++i) {
           agent.sendClearText(R"({"type":"aviso","pad":")" + std::string(15u << 20, 'x') + "\"}");
           agent.sendClearText(R"({"type":"aviso","deep":)" + std::string(4u << 20, '[') + "}");
         }
         for (int i = 0; i < 2000; ++i)
           agent.sendClearText(R"({"type":"aviso","x":"ruído"})");
       }},
      {"rss_after_chat_MiB",
       [](vn::testing::ScriptedAgent& agent) {
         for (int i = 0; i < 2000; ++i)
           agent.sendChat(std::string(4000, 'c'));
         for (int i = 0; i < 40; ++i)
           agent.sendChat(std::string(10u << 20, 'C'));
       }},
      {"rss_after_upload_replies_MiB",
       [](vn::testing::ScriptedAgent& agent) {
         for (const char* action : {"ready", "ack", "done", "error"}) {
           for (int i = 0; i < 500; ++i)
             agent.sendControlPayload(control({{"type", "file"}, {"action", action}, {"size", i}}));
           for (int i = 0; i < 5; ++i)
             agent.sendControlPayload(
                 control({{"type", "file"}, {"action", action}, {"name", std::string(15u << 20, 'n')}}));
         }
       }},
      {"rss_after_listing_replies_MiB",
       [](vn::testing::ScriptedAgent& agent) {
         for (int i = 0; i < 20; ++i) {
           agent.sendControlPayload(manyEntries("/x" + std::to_string(i), 15u << 20));
           agent.sendControlPayload(control({{"type", "fs"},
                                             {"action", "list"},
                                             {"path", "/"},
                                             {"entries", {{{"name", std::string(15u << 20, 'e')}}}}}));
         }
       }},
      {"rss_after_clipboard_MiB",
       [](vn::testing::ScriptedAgent& agent) {
         for (int i = 0; i < 400; ++i)
           agent.sendClipboard(std::string(262144, 'v'));
         for (int i = 0; i < 10; ++i)
           agent.sendClipboard(std::string(15u << 20, 'V'));
       }},
  };
  return all;
}

void BM_HostileAgentSoak(benchmark::State& state) {
  ::setenv("TEMBRIX_BUILD_DIR", TEMBRIX_BUILD_TREE, 0);
  for (auto _ : state) {
    vn::testing::DevServer server;
    vn::testing::AgentScript script;
    script.machineId = "777000000021";
    vn::testing::ScriptedAgent agent(server.relayUrl(), server.accessKey(), script);
    if (!agent.registered()) return state.SkipWithError("the agent did not register");
    vn::testing::SessionHarness session(server);
    if (session.connect(script.machineId, script.password).exitCode != 0)
      return state.SkipWithError("no session");
    const pid_t pid = session.daemonPid();
    if (pid <= 0) return state.SkipWithError("no daemon");
    state.counters["rss_start_MiB"] = vn::bench::processMemoryMiB(pid, "VmRSS");

    // A listing answered through the whole road shows that everything sent before it was read.
    auto drained = [&](const std::string& probe) {
      for (int attempt = 0; attempt < 6; ++attempt) {
        vn::testing::ToolRun run = session.varnelo({"ls", probe}, "", 40s);
        if (run.exitCode == 0) return true;
      }
      return false;
    };
    int round = 0;
    for (const Flood& flood : floods()) {
      flood.send(agent);
      if (!drained("/sonda" + std::to_string(round++)))
        return state.SkipWithError("the session stopped answering");
      state.counters[flood.counter] = vn::bench::processMemoryMiB(pid, "VmRSS");
      state.counters[std::string(flood.counter) + "_peak_so_far"] = vn::bench::processMemoryMiB(pid, "VmHWM");
    }

    // What a script reads afterwards stays within the chat's bounds.
    Json chat = session.varnelo({"chat"}, "", 30s).json();
    if (!chat.is_object() || !chat["mensagens"].is_array()) return state.SkipWithError("no chat answer");
    state.counters["chat_lines"] = static_cast<double>(chat["mensagens"].size());
    if (session.varnelo({"clipboard"}, "", 30s).exitCode != 0)
      return state.SkipWithError("no clipboard answer");

    std::this_thread::sleep_for(2s);
    state.counters["rss_peak_MiB"] = vn::bench::processMemoryMiB(pid, "VmHWM");
    state.counters["rss_settled_MiB"] = vn::bench::processMemoryMiB(pid, "VmRSS");
  }
}
BENCHMARK(BM_HostileAgentSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
