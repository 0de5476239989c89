// Transitions that overlap the work of what they end: a stop or restart while a reader is still
// busy with a viewer's message, a stream still captures or a new password is still being saved;
// a viewer taken over by the next one. Nothing of what ended may reach what follows. Scripted
// relay, fake clock, gates at the agent's seams.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cmd/agent/agent.h"
#include "cmd/agent/native/fakes.h"
#include "internal/encoding/base64.h"
#include "internal/secure/pairing.h"
#include "tests/agent/relay_stub.h"
#include "tests/support/eventually.h"

namespace vn::agent {
namespace {

using vn::testing::eventually;
using namespace std::chrono_literals;
using vn::testing::RelayStub;
using vn::testing::StubConnection;

const Identity kIdentity{"123456789012", "87654321", "0123456789abcdef0123456789abcdef", false};
constexpr const char* kCaptureFailure = "falha ao capturar a tela principal";

// Holds whoever passes it while armed, until released (at most 10 s).
class Gate {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return !armed_; });
    --waiting_;
    ++passed_;
    cv_.notify_all();
  }
  bool waitForWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ > 0; });
  }
  bool waitForPassed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return passed_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int waiting_ = 0;
  int passed_ = 0;
};

// A screen whose grabs wait at the gate and then fail.
class GatedFailingScreen final : public native::ScreenCapturer {
 public:
  explicit GatedFailingScreen(Gate& gate) : gate_(gate) {}
  bool screenAllowed() override { return true; }
  void requestScreen() override {}
  Result<native::ImageView> capture() override {
    gate_.pass();
    return Error{kCaptureFailure};
  }

 private:
  Gate& gate_;
};

class SharingTransitions : public ::testing::Test {
 protected:
  // One relay connection as the test sees it: the clear messages the agent sent, in order.
  struct Link {
    StubConnection* conn = nullptr;
    std::deque<wire::Message> inbox;
    bool closed = false;
  };

  void makeAgent(const std::function<void(AgentDeps&)>& adjust = {}) {
    AgentDeps deps;
    deps.clock = clock;
    deps.hostName = [] { return std::string("host-de-teste"); };
    deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
    deps.releaseInput = [] {};
    deps.checkPermissions = [this] {
      permissionGate.pass();
      return success();
    };
    if (adjust) adjust(deps);
    agent = Agent::create(kIdentity, std::string(48, 'k'), false, deps);
  }

  void TearDown() override {
    fileGate.release();
    screenGate.release();
    permissionGate.release();
    if (agent) {
      agent->stop();
      EXPECT_TRUE(agent->waitForTasks(10s));
    }
  }

  // Starts sharing and waits until the agent is registered on relay connection `index`.
  void startOn(size_t index) {
    ASSERT_TRUE(agent->start(relay.url(), "k").ok());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return links.size() > index; }));
    lock.unlock();
    ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
  }

  std::optional<wire::Message> next(size_t index, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    auto& link = *links.at(index);
    if (!cv.wait_for(lock, limit, [&] { return !link.inbox.empty() || link.closed; })) return std::nullopt;
    if (link.inbox.empty()) return std::nullopt;
    wire::Message m = link.inbox.front();
    link.inbox.pop_front();
    return m;
  }

  StubConnection& conn(size_t index) {
    std::lock_guard lock(mu);
    return *links.at(index)->conn;
  }

  // The viewer's pake answer to the agent's `pake`, with the keys that follow from it.
  static wire::Message pakeAnswer(const wire::Message& pake, std::optional<secure::Keys>& keys) {
    auto sid = encoding::base64Decode(pake.Sid);
    auto agentY = encoding::base64Decode(pake.Pub);
    EXPECT_TRUE(sid && agentY);
    secure::Party party = secure::NewParty(kIdentity.id, kIdentity.password, sid.value_or(""));
    auto finished = party.Finish(agentY.value_or(""), agentY.value_or(""), party.Y);
    EXPECT_TRUE(finished.ok());
    wire::Message answer;
    answer.Type = "pake";
    answer.Pub = encoding::base64Encode(party.Y);
    if (finished.ok()) {
      answer.Confirm = encoding::base64Encode(finished->ConfirmViewer());
      keys = std::move(finished).value();
    }
    return answer;
  }

  // Answers the agent's pairing on connection `index` and waits for the request to be shown.
  void finishPairing(size_t index, const wire::Message& pake, std::optional<secure::Keys>& keys) {
    conn(index).sendText(wire::encode(pakeAnswer(pake, keys)));
    auto reply = next(index);
    ASSERT_TRUE(reply.has_value()) << "no answer to the viewer's pake";
    ASSERT_EQ(reply->Type, "auth_ok");
    auto ok = next(index);
    ASSERT_TRUE(ok.has_value());
    ASSERT_EQ(ok->Type, "pake_ok");
    ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
  }

  // A viewer joins on connection `index`, pairs and is approved.
  void approvedViewer(size_t index, std::optional<secure::Keys>& keys) {
    conn(index).sendText(R"({"type":"viewer_joined"})");
    auto pake = next(index);
    ASSERT_TRUE(pake.has_value());
    ASSERT_EQ(pake->Type, "pake");
    finishPairing(index, *pake, keys);
    ASSERT_TRUE(agent->answerApproval(true).ok());
    ASSERT_TRUE(eventually([&] { return agent->state() == "em sessão"; }));
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Link>> links;
  RelayStub relay{[this](StubConnection& c) {
    (void)c.readText();
    c.sendText(R"({"type":"registered"})");
    auto link = std::make_shared<Link>();
    link->conn = &c;
    {
      std::lock_guard lock(mu);
      links.push_back(link);
    }
    cv.notify_all();
    while (auto text = c.readText()) {
      auto message = wire::decode(*text);
      std::lock_guard lock(mu);
      if (message) link->inbox.push_back(*message);
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    link->closed = true;
    cv.notify_all();
  }};

  Gate fileGate, screenGate, permissionGate;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Agent> agent;
};

TEST_F(SharingTransitions, AReaderThatEndsLateLeavesTheNextRunsViewerAlone) {
  fileGate.arm();
  makeAgent([&](AgentDeps& deps) { deps.sealedFileBytes = [&](std::string_view) { fileGate.pass(); }; });
  startOn(0);
  std::optional<secure::Keys> keys;
  approvedViewer(0, keys);
  ASSERT_TRUE(keys.has_value());

  // The reader of the first run is busy with the viewer's file bytes while sharing restarts.
  auto viewer = secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v);
  conn(0).sendBinary(viewer.Seal(secure::kKindFile, "bytes"));
  ASSERT_TRUE(fileGate.waitForWaiter());
  agent->stop();
  EXPECT_EQ(agent->state(), "parado");
  EXPECT_FALSE(agent->status().Connected);
  startOn(1);

  // The earlier viewer's channel is gone with its run: nothing is sealed onto the new connection.
  Status sealed = agent->sendSealed(secure::kKindControl, R"({"type":"chat","text":"oi"})");
  ASSERT_FALSE(sealed.ok()) << "sealed for the ended viewer onto the new connection";
  EXPECT_EQ(sealed.error().text, "sem sessão");
  Status chatted = agent->chatFromLocal("oi");
  ASSERT_FALSE(chatted.ok());
  EXPECT_EQ(chatted.error().text, "sem sessão");

  // A viewer of the new run pairs while the old reader finishes; its late end must not touch it.
  conn(1).sendText(R"({"type":"viewer_joined"})");
  auto pake = next(1);
  ASSERT_TRUE(pake.has_value());
  ASSERT_EQ(pake->Type, "pake");
  fileGate.release();
  ASSERT_TRUE(fileGate.waitForPassed());
  std::optional<secure::Keys> secondKeys;
  finishPairing(1, *pake, secondKeys);
  ASSERT_TRUE(agent->answerApproval(true).ok());
  ASSERT_TRUE(eventually([&] { return agent->state() == "em sessão"; }));
  EXPECT_TRUE(agent->status().Connected);
}

TEST_F(SharingTransitions, ACaptureOfAnEndedRunDoesNotReportItsFailure) {
  screenGate.arm();
  makeAgent([&](AgentDeps& deps) { deps.screen = std::make_shared<GatedFailingScreen>(screenGate); });
  startOn(0);
  std::optional<secure::Keys> keys;
  approvedViewer(0, keys);
  ASSERT_TRUE(screenGate.waitForWaiter());  // the stream's first grab

  agent->stop();
  startOn(1);
  EXPECT_EQ(agent->status().Error, "");
  screenGate.release();  // the ended stream's grab fails now
  ASSERT_TRUE(screenGate.waitForPassed());
  agent->stop();
  ASSERT_TRUE(agent->waitForTasks(5s));
  EXPECT_EQ(agent->status().Error, "") << "the ended run's capture failure was reported";
}

TEST_F(SharingTransitions, ARequestWaitingWhenSharingStopsCanNoLongerBeAnswered) {
  makeAgent();
  startOn(0);
  conn(0).sendText(R"({"type":"viewer_joined"})");
  auto pake = next(0);
  ASSERT_TRUE(pake.has_value());
  std::optional<secure::Keys> keys;
  finishPairing(0, *pake, keys);
  agent->stop();
  EXPECT_EQ(agent->state(), "parado");
  Status answered = agent->answerApproval(true);
  ASSERT_FALSE(answered.ok()) << "an approval was taken for a request that the stop ended";
  EXPECT_EQ(answered.error().text, "não há pedido de acesso");
  ASSERT_TRUE(agent->waitForTasks(5s));
  EXPECT_EQ(agent->state(), "parado");
  EXPECT_FALSE(agent->status().Connected);
}

TEST_F(SharingTransitions, AViewerTakenOverByTheNextOneIsNoLongerInSession) {
  auto backend = std::make_shared<native::RecordingInputBackend>();
  makeAgent([&](AgentDeps& deps) {
    deps.input = std::make_shared<native::InputInjector>(backend, clock);
    deps.releaseInput = nullptr;  // the injector lets go of what it holds
  });
  startOn(0);
  std::optional<secure::Keys> keys;
  approvedViewer(0, keys);
  ASSERT_TRUE(keys.has_value());
  auto viewer = secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v);
  conn(0).sendBinary(
      viewer.Seal(secure::kKindControl, R"({"type":"input","action":"keydown","key":"KeyA"})"));
  const int keyA = native::keyCodeForName("KeyA").value();
  auto keyCalls = [&](bool down) {
    int n = 0;
    for (const auto& call : backend->calls())
      n += call.kind == native::InputCall::Kind::key && call.code == keyA && call.down == down;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return keyCalls(true) == 1; }));

  // The relay hands the machine to another viewer, who then fails to pair.
  conn(0).sendText(R"({"type":"viewer_joined"})");
  auto pake = next(0);
  ASSERT_TRUE(pake.has_value());
  ASSERT_EQ(pake->Type, "pake");
  EXPECT_EQ(keyCalls(false), 1) << "the key the earlier viewer held is still down";
  wire::Message wrong;
  wrong.Type = "pake";
  wrong.Pub = pake->Pub;
  wrong.Confirm = encoding::base64Encode(std::string(32, 'x'));
  conn(0).sendText(wire::encode(wrong));
  auto reply = next(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Type, "auth_failed");
  EXPECT_EQ(agent->state(), "pronto");
  EXPECT_FALSE(agent->status().Connected) << "shown in session with nobody there";
}

TEST_F(SharingTransitions, AStopWhileANewPasswordIsMadeIsNotUndone) {
  makeAgent();
  startOn(0);
  permissionGate.arm();  // the restart for the new password waits here
  Status renewed = success();
  std::thread renewing([&] { renewed = agent->newPassword(); });
  ASSERT_TRUE(permissionGate.waitForWaiter());
  agent->stop();
  permissionGate.release();
  renewing.join();
  EXPECT_TRUE(renewed.ok());
  EXPECT_NE(agent->identity().password, kIdentity.password);
  EXPECT_EQ(agent->state(), "parado") << "sharing came back on after it was stopped";
}

}  // namespace
}  // namespace vn::agent
