// The agent, with its file transfers plugged in as the program runs it, against hostile viewers
// through the devtools relay: floods raced against the panel's routes, oversized and deeply nested
// messages, malformed requests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "cmd/agent/lifecycle.h"
#include "tests/agent/test_viewer.h"
#include "tests/support/devserver.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace vn::agent {
namespace {

using vn::testing::DevServer;
using vn::testing::eventually;
using vn::testing::TestViewer;
using namespace std::chrono_literals;

const Identity kIdentity{"123456789012", "87654321", "0123456789abcdef0123456789abcdef", false};

// Runs `body` on a thread of its own and waits for it at most `limit`. A body that does not come
// back is a hung agent; nothing can unwind it, so the test process ends there with the reason.
void finishesWithin(std::chrono::milliseconds limit, const char* what, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "agent hung: %s did not return within %lld ms\n", what,
               static_cast<long long>(limit.count()));
  std::fflush(nullptr);
  std::_Exit(1);
}

wire::Message fileMessage(const char* action, const std::string& name = {}, int64_t size = 0) {
  wire::Message m;
  m.Type = "file";
  m.Action = action;
  m.Name = name;
  m.Size = size;
  return m;
}

class HostileViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentDeps deps;
    deps.hostName = [] { return std::string("host-de-teste"); };
    deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
    deps.releaseInput = [] {};
    transfer::Deps transferDeps;
    transferDeps.receiveDir = [this]() -> Result<std::string> { return received.path(); };
    sharing = makeSharingAgent(kIdentity, std::string(48, 'k'), false, deps, std::move(transferDeps));
    agent = sharing.agent;
    ASSERT_TRUE(agent->start(server.relayUrl(), server.accessKey()).ok());
    ASSERT_TRUE(eventually([&] { return agent->state() == state::kReady; }));
  }
  void TearDown() override {
    finishesWithin(10s, "stop", [agent = agent] { agent->stop(); });
    EXPECT_TRUE(agent->waitForTasks(10s));
  }

  std::unique_ptr<TestViewer> approvedViewer() {
    auto viewer = std::make_unique<TestViewer>(server, kIdentity.id);
    EXPECT_EQ(viewer->pair(kIdentity.password), "auth_ok");
    EXPECT_TRUE(eventually([&] { return agent->state() == state::kRequest; }));
    EXPECT_TRUE(agent->answerApproval(true).ok());
    EXPECT_TRUE(eventually([&] { return agent->state() == state::kInSession; }));
    return viewer;
  }

  vn::testing::TempDir received;
  DevServer server;
  SharingAgent sharing;
  std::shared_ptr<Agent> agent;
};

TEST_F(HostileViewer, RepeatedUploadBeginsRacedAgainstEndingTheSessionNeverHangTheAgent) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto viewer = approvedViewer();
    // The first begin opens an upload; every later one is answered "already receiving" while the
    // panel ends the session.
    std::thread flood([&] {
      for (int i = 0; i < 3000; ++i)
        viewer->sendControl(fileMessage("begin", "a.txt", 10));
    });
    ASSERT_TRUE(viewer->nextControl("file").has_value());
    finishesWithin(10s, "end-session", [agent = agent] { agent->endSession(); });
    flood.join();
    finishesWithin(10s, "status", [agent = agent] { (void)agent->status(); });
    EXPECT_TRUE(eventually([&] { return agent->state() == state::kReady; }));
    viewer->close();
    // The session's partial file went with it.
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(received.path()); }));
  }
}

}  // namespace
}  // namespace vn::agent
