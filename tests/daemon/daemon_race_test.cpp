// The session daemon in-process against the devtools relay and a scripted agent, where the order
// of events is forced: a long command meeting the idle watchdog, commands whose clients give up
// while a transfer holds the command lock, and the leftovers of a cancelled download arriving
// before the answer to the next one.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/varnelo/daemon.h"
#include "internal/base/log.h"
#include "internal/cli/socket.h"
#include "tests/daemon/session_fixture.h"

namespace vn::testing {
namespace {

using namespace std::chrono_literals;
using cli::Json;

std::string raceMachineId() {
  static std::atomic<int> counter{0};
  return "5551000" + std::to_string(10000 + counter++);
}

class InProcessDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DevServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  InProcessDaemon() {
    log::setSinkForTesting([](const std::string&) {});
  }
  ~InProcessDaemon() override {
    if (daemon_) {
      daemon_->cancel();
      if (running_.valid()) {
        EXPECT_EQ(running_.wait_for(10s), std::future_status::ready);
      }
    }
    log::setSinkForTesting({});
  }

  // Starts the agent and the daemon and waits (bounded) until the session is live.
  bool startLive(AgentScript script = {}) {
    script.machineId = raceMachineId();
    agent_ = std::make_unique<ScriptedAgent>(server_->relayUrl(), server_->accessKey(), script);
    if (!agent_->registered()) return false;
    varnelo::DaemonConfig config;
    config.machineId = script.machineId;
    config.secrets = {server_->relayUrl(), server_->owner().token, server_->accessKey(), script.password};
    config.socketPath = dir_.file("sessao.sock");
    config.env.vars["TMPDIR"] = dir_.path();
    config.clock = clock_;
    config.allowsAI = [] { return true; };
    config.timings.idleLimit = 20min;
    config.timings.idleCheck = 30s;
    daemon_ = std::make_unique<varnelo::Daemon>(std::move(config));
    running_ = std::async(std::launch::async, [this] { return daemon_->run(); });
    for (int i = 0; i < 200; ++i) {
      if (daemon_->state() == "ao vivo") return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  std::future<Json> command(cli::Request request) {
    return std::async(std::launch::async, [this, request] { return daemon_->handle(request); });
  }
  // Moves the fake clock on in watchdog periods, each time once the watchdog sleeps again.
  void idleFor(std::chrono::minutes span) {
    for (auto passed = 0s; passed < span && !daemon_->cancelled(); passed += 30s) {
      ASSERT_TRUE(clock_->waitForSleepers(1));
      clock_->advance(30s);
    }
    if (!daemon_->cancelled()) {
      ASSERT_TRUE(clock_->waitForSleepers(1)) << "the watchdog checked the last period";
    }
  }

  static DevServer* server_;
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<ScriptedAgent> agent_;
  std::unique_ptr<varnelo::Daemon> daemon_;
  std::future<int> running_;
};

DevServer* InProcessDaemon::server_ = nullptr;

TEST_F(InProcessDaemon, ATransferLongerThanTheIdleLimitIsNotCutShort) {
  ASSERT_TRUE(startLive());
  agent_->holdUploadAcks();
  std::string bytes(3 * 1024 * 1024, 'u');
  writeFile(dir_.file("longo.bin"), bytes);
  auto upload = command({.cmd = "send", .path = dir_.file("longo.bin")});
  for (int i = 0; i < 400 && agent_->uploadChunks() < 4; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(agent_->uploadChunks(), 4) << "the upload waits on its window";

  // Half an hour passes while the upload waits on the far end; no other command arrives.
  idleFor(30min);
  EXPECT_FALSE(daemon_->cancelled()) << "the watchdog ended the daemon in the middle of a transfer";

  agent_->releaseUploadAcks();
  ASSERT_EQ(upload.wait_for(20s), std::future_status::ready);
  Json sent = upload.get();
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(agent_->uploads()["longo.bin"], bytes);

  // Idle time counts from the end of the transfer: not yet ended at 20 minutes, ended after.
  idleFor(20min);
  EXPECT_FALSE(daemon_->cancelled());
  clock_->advance(30s);
  ASSERT_EQ(running_.wait_for(10s), std::future_status::ready) << "the idle daemon ends";
  EXPECT_TRUE(daemon_->cancelled());
}

TEST_F(InProcessDaemon, ClicksWhoseClientsGaveUpDuringATransferAreNeverCarriedOut) {
  ASSERT_TRUE(startLive());
  agent_->holdUploadAcks();
  writeFile(dir_.file("longo.bin"), std::string(2 * 1024 * 1024, 'u'));
  auto upload = command({.cmd = "send", .path = dir_.file("longo.bin")});
  for (int i = 0; i < 400 && agent_->uploadChunks() < 4; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(agent_->uploadChunks(), 4) << "the upload holds the command lock";

  // More impatient clients than the server has connections: each gives up on its click.
  const std::string socket = dir_.file("sessao.sock");
  std::vector<std::future<std::optional<Json>>> clicks;
  for (int i = 0; i < 70; ++i)
    clicks.push_back(std::async(std::launch::async, [&] {
      return cli::askAt(socket, 300ms, Json{{"cmd", "click"}, {"x", 5}, {"y", 5}});
    }));
  for (auto& click : clicks) {
    std::optional<Json> answer = click.get();  // nothing: a connect refused under the load
    if (answer) {
      EXPECT_EQ((*answer)["ok"], false) << answer->dump();
    }
  }

  // The daemon still answers status (bounded retries while the abandoned requests drain).
  Json status;
  for (int i = 0; i < 100 && !status.contains("state"); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    status = cli::askAt(socket, 2s, Json{{"cmd", "status"}}).value_or(Json::object());
  }
  EXPECT_EQ(status["state"], "ao vivo") << status.dump();

  agent_->releaseUploadAcks();
  ASSERT_EQ(upload.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(upload.get()["ok"], true);

  // A later command runs; none of the abandoned clicks ever reaches the far end.
  auto moved = cli::askAt(socket, 10s, Json{{"cmd", "move"}, {"x", 7}, {"y", 7}});
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["ok"], true) << moved->dump();
  auto inputAt = [](int64_t x) {
    return [x](const std::vector<Received>& all) {
      for (const auto& r : all)
        if (r.message.Type == "input" && r.message.X == x) return true;
      return false;
    };
  };
  ASSERT_TRUE(agent_->waitUntil(inputAt(7)));
  EXPECT_FALSE(agent_->waitUntil(inputAt(5), 1s)) << "a click nobody waited for was carried out";
}

TEST_F(InProcessDaemon, LeftoversOfACancelledDownloadDoNotSpoilTheNextOne) {
  AgentScript script;
  script.remoteFiles = {{"/home/ana/novo.txt", "conteúdo novo"}, {"/home/ana/curto.txt", "faltam bytes"}};
  script.staleDownloadBytes = "sobra do download cancelado";
  script.downloadShortfall = {{"/home/ana/curto.txt", 5}};
  ASSERT_TRUE(startLive(script));
  std::string folder = dir_.file("recebidos");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  auto fetched = command({.cmd = "download", .text = folder, .path = "/home/ana/novo.txt"});
  ASSERT_EQ(fetched.wait_for(20s), std::future_status::ready);
  Json answer = fetched.get();
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["bytes"], std::string("conteúdo novo").size());
  EXPECT_EQ(readFile(folder + "/novo.txt"), "conteúdo novo");
  // An end after fewer bytes than its own begin announced still fails, and leaves nothing.
  auto cut = command({.cmd = "download", .text = folder, .path = "/home/ana/curto.txt"});
  ASSERT_EQ(cut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(cut.get(), (Json{{"ok", false}, {"error", "o arquivo chegou incompleto"}}));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"novo.txt"});
  // Only this download's own pieces were acknowledged, not the stray ones before its begin.
  auto downloadAcks = [](const std::vector<Received>& all) {
    std::vector<int64_t> sizes;
    for (const auto& r : all)
      if (r.message.Type == "download" && r.message.Action == "ack") sizes.push_back(r.message.Size);
    return sizes;
  };
  ASSERT_TRUE(agent_->waitUntil([&](const auto& all) { return downloadAcks(all).size() >= 2; }));
  const int64_t whole = std::string("conteúdo novo").size(), cutShort = std::string("faltam ").size();
  EXPECT_EQ(downloadAcks(agent_->received()), (std::vector<int64_t>{whole, cutShort}));
}

}  // namespace
}  // namespace vn::testing
