// What a command costs a script: the real `varnelo` started as a process, talking to a live
// session daemon that holds a session with a scripted agent through the devtools relay on
// loopback. The command's own pauses (135 ms of click pacing, 400 ms of still image) are subtracted
// into the "overhead_ms" counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/socket.h"
#include "tests/daemon/session_fixture.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The set-up the benchmarks share: relay, scripted agent and a connected session, plus the
// environment and path for starting the program. The members are destroyed in reverse order, so
// the session goes before the agent and the agent before the server they were built on.
struct Road {
  Road() {
    ::setenv("TEMBRIX_BUILD_DIR", TEMBRIX_BUILD_TREE, 0);
    server = std::make_unique<vn::testing::DevServer>();
    vn::testing::AgentScript script;
    script.machineId = "777000000001";
    agent = std::make_unique<vn::testing::ScriptedAgent>(server->relayUrl(), server->accessKey(), script);
    agent->registered();
    session = std::make_unique<vn::testing::SessionHarness>(*server);
    auto connected = session->connect(script.machineId, script.password);
    // No benchmark state is at hand to report to, and without a session the commands to be
    // measured would have nothing to talk to.
    if (connected.exitCode != 0) std::abort();
    // The child gets the session's variables and a fixed PATH, not the environment of the
    // benchmark process.
    for (const auto& [name, value] : session->environment())
      environment.push_back(name + "=" + value);
    environment.push_back("PATH=/usr/bin:/bin");
    program = vn::testing::buildPath("cmd/varnelo/varnelo");
  }

  // One run of the program with its output discarded; false when it did not exit 0.
  bool run(std::vector<std::string> args) {
    // The pointers borrow from `program`, `args` and `environment`, which outlive the spawn.
    // `args` is taken by value because argv wants writable strings. Both arrays must end in a null
    // pointer.
    std::vector<char*> argv{program.data()};
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only input and output are redirected; stderr is inherited, so a failing command's message
    // stays visible.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::unique_ptr<vn::testing::DevServer> server;
  std::unique_ptr<vn::testing::ScriptedAgent> agent;
  std::unique_ptr<vn::testing::SessionHarness> session;
  std::vector<std::string> environment;
  std::string program;
};

// Built on the first call and then shared. The benchmarks call it before their timing loops, so
// connecting is not measured.
Road& road() {
  static Road r;
  return r;
}

// A mean of 150 ms with 135 ms of pauses gives 15 ms of overhead.
void reportOverhead(benchmark::State& state, std::chrono::steady_clock::duration total, double pausesMs) {
  double meanMs =
      std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = meanMs;
  state.counters["pauses_ms"] = pausesMs;
  state.counters["overhead_ms"] = meanMs - pausesMs;
}

// Keeps its own total beside the library's timing, because the overhead counter needs the mean as
// a number.
void timedRuns(benchmark::State& state, const std::vector<std::string>& args, double pausesMs) {
  Road& r = road();
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!r.run(args)) state.SkipWithError("varnelo failed");
    total += std::chrono::steady_clock::now() - start;
  }
  reportOverhead(state, total, pausesMs);
}

// The same question as the status command, asked from this process. The gap between the two
// results is what starting and ending a program adds.
void BM_StatusInProcess(benchmark::State& state) {
  Road& r = road();
  std::string socket = r.session->socketPath();
  for (auto _ : state) {
    auto answer = vn::cli::askAt(socket, 5s, vn::cli::Json{{"cmd", "status"}});
    if (!answer) state.SkipWithError("no daemon");
  }
}
BENCHMARK(BM_StatusInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusCommand(benchmark::State& state) {
  timedRuns(state, {"status"}, 0);
}
BENCHMARK(BM_StatusCommand)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClickCommand(benchmark::State& state) {
  // The click's three pauses, 135 ms in total.
  timedRuns(state, {"clicar", "10", "20"}, 40 + 35 + 60);
}
BENCHMARK(BM_ClickCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_StableScreenshotOnAStillScreen(benchmark::State& state) {
  // No recent action: the wait is only the 400 ms of unchanged image.
  unlink(road().session->stampPath().c_str());
  // The stamp is removed once, ahead of the loop, since the click benchmark registered before this
  // one counts as a recent action.
  std::string file = road().session->home().file("tela.jpg");
  timedRuns(state, {"tela", "-o", file, "--esperar"}, 400);
}
BENCHMARK(BM_StableScreenshotOnAStillScreen)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
