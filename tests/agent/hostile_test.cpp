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
      // The relay closes the viewer's connection once the session has ended; sending stops there.
      try {
        for (int i = 0; i < 3000; ++i)
          viewer->sendControl(fileMessage("begin", "a.txt", 10));
      } catch (const std::runtime_error&) {
      }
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

// The text of `message` with `extra` (a key and its value) put in after its type.
std::string withExtra(const wire::Message& message, const std::string& extra) {
  std::string text = wire::encode(message);
  return text.insert(text.find(',') + 1, extra + ",");
}

std::string nested(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(HostileViewer, ClearMessagesBeyondTheirSizeOrNestingAreNotEvenRead) {
  // Each case sends, ahead of the right answer to the agent's pake, a wrong answer dressed up as
  // given. One that is read fails the pairing; one that is refused unread leaves the right answer
  // to succeed.
  struct Case {
    const char* what;
    std::function<std::string(const wire::Message& wrong)> dress;
    bool read;
  };
  auto padded = [](size_t bytes) {
    return [bytes](const wire::Message& wrong) {
      std::string text = withExtra(wrong, R"("pad":"")");
      return withExtra(wrong, "\"pad\":\"" + std::string(bytes - text.size(), 'x') + "\"");
    };
  };
  auto deep = [](size_t levels) {
    return
        [levels](const wire::Message& wrong) { return withExtra(wrong, "\"deep\":" + nested(levels - 1)); };
  };
  const Case cases[] = {
      {"4 KiB", padded(kMaxClearMessage), true},
      {"4 KiB and a byte", padded(kMaxClearMessage + 1), false},
      {"8 MiB", padded(8u << 20), false},
      {"nested to the bound", deep(wire::kMaxNesting), true},
      {"nested one deeper", deep(wire::kMaxNesting + 1), false},
      {"nested 2000 deep in 4 KiB", deep(2000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestViewer viewer(server, kIdentity.id);
    const std::string verdict = viewer.pair(kIdentity.password, [&](const wire::Message& answer) {
      wire::Message wrong = answer;
      wrong.Confirm = std::string(44, 'A');  // 32 zero bytes: not the tag
      viewer.sendText(c.dress(wrong));
    });
    EXPECT_EQ(verdict, c.read ? "auth_failed" : "auth_ok");
  }
}

TEST_F(HostileViewer, SealedMessagesBeyondTheirBoundsAreIgnoredAndTheSessionGoesOn) {
  auto viewer = approvedViewer();
  auto chat = [](const std::string& text) {
    wire::Message m;
    m.Type = "chat";
    m.Text = text;
    return m;
  };
  const std::string big(kMaxSealedControl, 'a');
  viewer->sendRaw(viewer->seal(secure::kKindControl, wire::encode(chat(big))));  // over by its record
  viewer->sendRaw(viewer->seal(secure::kKindControl, withExtra(chat("fundo"), "\"x\":" + nested(40))));
  viewer->sendRaw(viewer->seal(secure::kKindControl, wire::encode(chat(std::string(1u << 20, 'b')))));
  ASSERT_TRUE(eventually([&] { return agent->chat().size() == 1; }));
  EXPECT_EQ(agent->chat()[0].text, std::string(2000, 'b'));
  EXPECT_EQ(agent->state(), state::kInSession);
}

TEST_F(HostileViewer, RequestsWithUnpairedSurrogatesOrANulInAPathAreAnsweredWithAnError) {
  auto viewer = approvedViewer();
  vn::testing::writeFile(received.file("x.txt"), "segredo");
  const std::string folder = received.path();
  struct Case {
    std::string request;  // the JSON as sealed
    const char* replyType;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":"file","action":"begin","name":"a\ud800.txt","size":3})", "file",
       "Não foi possível gravar o arquivo."},
      {R"({"type":"fs","action":"list","text":")" + folder + R"(\udc00"})", "fs",
       "não foi possível abrir a pasta"},
      {R"({"type":"download","action":"get","text":")" + folder + R"(/x.txt\ud800"})", "download",
       "Não foi possível abrir o arquivo."},
      {R"({"type":"download","action":"get","text":")" + folder + R"(/x.txt\u0000.jpg"})", "download",
       "Não foi possível abrir o arquivo."},
      {R"({"type":"fs","action":"list","text":")" + folder + R"(\u0000/nada"})", "fs",
       "não foi possível abrir a pasta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    viewer->sendRaw(viewer->seal(secure::kKindControl, c.request));
    auto reply = viewer->nextControl(c.replyType);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Action, "error");
    EXPECT_EQ(reply->Error, c.error);
  }
  // Nothing was stored or begun: a proper upload still starts.
  viewer->sendControl(fileMessage("begin", "b.txt", 1));
  auto ready = viewer->nextControl("file");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->Action, "ready");
  EXPECT_EQ(ready->Name, "b.txt");
}

}  // namespace
}  // namespace vn::agent
