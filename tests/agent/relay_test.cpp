// The relay connection loop and the viewer session on a fake clock, against a scripted relay.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/agent/agent.h"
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

// Records every dial on the fake clock; the first `failures` dials fail without a network.
struct DialRecorder {
  std::mutex mu;
  std::vector<Clock::time_point> times;
  // Compared with the number of dials so far, the current one included: with 2, the first and
  // second dials fail and the third goes through.
  int failures = 0;
  std::function<Result<std::shared_ptr<net::WebSocket>>(const std::string&, const CancelSignal*)> slowDial;

  size_t count() {
    std::lock_guard lock(mu);
    return times.size();
  }
};

// Gives each test an agent whose clock, dialling, browser and input release are replaced by hooks
// into the fixture. The agent's pauses pass when a test advances the clock, while sockets and
// threads run in real time, hence the mix of advance() and short real waits.
class RelayLoop : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> makeAgent() {
    AgentDeps deps;
    deps.clock = clock;
    deps.hostName = [] { return std::string("host-de-teste"); };
    deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
    deps.releaseInput = [this] { ++releases; };
    deps.openBrowser = [this](const std::string& url) {
      std::lock_guard lock(dials.mu);
      opened.push_back(url);
    };
    deps.dial = [this](const std::string& url,
                       const CancelSignal* cancel) -> Result<std::shared_ptr<net::WebSocket>> {
      {
        std::lock_guard lock(dials.mu);
        // Recorded before the outcome is known, so count() rises when a dial begins, not when it
        // succeeds.
        dials.times.push_back(clock->now());
        if (static_cast<int>(dials.times.size()) <= dials.failures) return Error{"conexão recusada"};
      }
      if (dials.slowDial) return dials.slowDial(url, cancel);
      net::WebSocketOptions options;
      options.cancel = cancel;
      options.connectTimeout = 5s;
      auto socket = net::WebSocket::connect(url, options);
      if (!socket) return socket.error();
      return std::shared_ptr<net::WebSocket>(std::move(socket).value());
    };
    agent = Agent::create(kIdentity, std::string(48, 'k'), false, deps);
    return agent;
  }

  // Also runs after tests that stopped the agent themselves, so a second stop() has to be
  // harmless. The wait keeps tasks from calling hooks into a destroyed fixture.
  void TearDown() override {
    if (agent) {
      agent->stop();
      EXPECT_TRUE(agent->waitForTasks(10s));
    }
  }

  // Advances by `pause` in two steps and checks that the next dial comes exactly at its end.
  void expectNextDialAfter(Clock::duration pause) {
    size_t before = dials.count();
    // Advancing before the loop sleeps would let its pause begin at the later time and last too
    // long.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(pause - 1ms);
    // Real time for a dial that came too early to show up. For a 2 s pause the clock has moved
    // 1.999 s here, and the last millisecond makes the dial due.
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(dials.count(), before) << "dialled before the pause was over";
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return dials.count() == before + 1; })) << "no dial after the pause";
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  DialRecorder dials;
  std::atomic<int> releases{0};
  std::vector<std::string> opened;  // guarded by dials.mu
  std::shared_ptr<Agent> agent;

  size_t browserLaunches() {
    std::lock_guard lock(dials.mu);
    return opened.size();
  }
};

TEST_F(RelayLoop, RegistersWithItsFieldsAtTheAgentPath) {
  std::mutex mu;
  std::string target, first;
  RelayStub relay([&](StubConnection& c) {
    auto reg = c.readText();
    {
      // Stored before `registered` is sent, so both values are there once the agent reports
      // "pronto".
      std::lock_guard lock(mu);
      target = c.target();
      first = reg.value_or("");
    }
    c.sendText(R"({"type":"registered"})");
    // Reading until the peer closes keeps the connection up, because the stub shuts it when the
    // script returns.
    while (c.readText()) {
    }
  });
  makeAgent();
  // The trailing slashes have to be dropped before the path is added, or the target would not be
  // exactly "/agent".
  ASSERT_TRUE(agent->start(relay.url() + "///", "chave-de-teste").ok());
  ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(target, "/agent");
  auto reg = wire::decode(first);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Type, "register");
  EXPECT_EQ(reg->Platform, "linux");
  EXPECT_EQ(reg->ID, kIdentity.id);
  EXPECT_EQ(reg->Code, kIdentity.owner);
  EXPECT_EQ(reg->AccessKey, "chave-de-teste");
  EXPECT_EQ(reg->Name, "host-de-teste");
  EXPECT_EQ(reg->Fp, std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"});
  EXPECT_EQ(reg->Version, "0.8.10");
  auto status = agent->status();
  EXPECT_EQ(status.Relay, relay.url() + "///");  // kept as given
  EXPECT_EQ(status.Error, "");

  agent->stop();
  EXPECT_EQ(agent->state(), "parado");
  EXPECT_EQ(agent->status().Relay, relay.url() + "///");
}

TEST_F(RelayLoop, RefusalsWithTheFinalTextsEndTheRetries) {
  for (std::string text : {"Acesso ao servidor negado", "Identificação inválida"}) {
    SCOPED_TRACE(text);
    RelayStub relay([&](StubConnection& c) {
      (void)c.readText();
      // The script returns after this, so the agent sees the refusal and then a closed connection,
      // and the refusal has to win.
      c.sendText(R"({"type":"error","error":")" + text + "\"}");
    });
    makeAgent();
    ASSERT_TRUE(agent->start(relay.url(), "k").ok());
    ASSERT_TRUE(eventually([&] { return agent->state() == "desconectado"; }));
    EXPECT_EQ(agent->status().Error, text);
    // Far beyond the longest pause of 32 s, so a retry still planned would fall due and raise the
    // count to 2.
    clock->advance(600s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(dials.count(), 1u);
    EXPECT_EQ(agent->state(), "desconectado");
    agent->stop();
    ASSERT_TRUE(agent->waitForTasks(5s));
    // The next round counts from zero again; the wait above ensures that no task still adds to the
    // list.
    dials.times.clear();
  }
}

TEST_F(RelayLoop, OtherRefusalsAndWrongRepliesAreRetried) {
  for (std::string reply :
       {R"({"type":"error","error":"Máquina ocupada"})", R"({"type":"pronto"})", "not json"}) {
    SCOPED_TRACE(reply);
    std::atomic<int> ended{0};
    RelayStub relay([&](StubConnection& c) {
      (void)c.readText();
      c.sendText(reply);
      while (c.readText()) {
      }
      // Reached when the agent hangs up, since the script itself would go on reading.
      ++ended;
    });
    makeAgent();
    ASSERT_TRUE(agent->start(relay.url(), "k").ok());
    ASSERT_TRUE(eventually([&] { return ended == 1; }));
    EXPECT_EQ(agent->state(), "conectando");
    // Of the three replies, the one of type `error` brings a text to show; the other two leave the
    // error empty.
    EXPECT_EQ(agent->status().Error, reply.find("ocupada") != std::string::npos ? "Máquina ocupada" : "");
    expectNextDialAfter(2s);
    agent->stop();
    ASSERT_TRUE(agent->waitForTasks(5s));
    dials.times.clear();
  }
}

TEST_F(RelayLoop, NoRegisteredWithinFifteenSecondsIsRetriedAfterThePause) {
  std::atomic<int> ended{0};
  // Takes the registration and never answers, so the time limit is what ends the connection.
  RelayStub relay([&](StubConnection& c) {
    while (c.readText()) {
    }
    ++ended;
  });
  makeAgent();
  ASSERT_TRUE(agent->start(relay.url(), "k").ok());
  ASSERT_TRUE(eventually([&] { return relay.connections() == 1; }));
  ASSERT_TRUE(clock->waitForSleepers(1));  // the registration limit
  clock->advance(15s - 1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ended, 0);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
  EXPECT_EQ(agent->state(), "conectando");
  expectNextDialAfter(2s);
  EXPECT_TRUE(eventually([&] { return relay.connections() == 2; }));
}

TEST_F(RelayLoop, BackOffDoublesToThirtyTwoSeconds) {
  // More than the test ever dials, so each dial fails before the network and nothing is asked of
  // the address given below.
  dials.failures = 1000;
  makeAgent();
  ASSERT_TRUE(agent->start("ws://127.0.0.1:9/", "k").ok());
  ASSERT_TRUE(eventually([&] { return dials.count() == 1; }));
  EXPECT_EQ(agent->state(), "conectando");
  // The dial is counted as it starts; the failure is shown once it has returned.
  EXPECT_TRUE(eventually([&] { return agent->status().Error == "Servidor indisponível. Tentando de novo…"; }))
      << agent->status().Error;
  // Each pause is twice the last until 32 s, where it stays; the seven rounds bring the count from
  // 1 to 8.
  for (int seconds : {2, 4, 8, 16, 32, 32, 32}) {
    SCOPED_TRACE(seconds);
    expectNextDialAfter(std::chrono::seconds(seconds));
  }
}

TEST_F(RelayLoop, BackOffStartsAgainAfterAConnectionLongerThanAMinute) {
  // Two failed dials use up the 2 s and 4 s pauses before the third connects. After 61 s the
  // pauses begin again at 2 s; after 59 s the doubling goes on to 8 s.
  struct Case {
    std::chrono::seconds held;
    std::chrono::seconds nextPause;
  } cases[] = {{61s, 2s}, {59s, 8s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.count());
    RelayStub relay([&](StubConnection& conn) {
      (void)conn.readText();
      conn.sendText(R"({"type":"registered"})");
      while (conn.readText()) {
      }
    });
    dials.failures = 2;
    makeAgent();
    ASSERT_TRUE(agent->start(relay.url(), "k").ok());
    ASSERT_TRUE(eventually([&] { return dials.count() == 1; }));
    expectNextDialAfter(2s);
    expectNextDialAfter(4s);
    ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
    clock->advance(c.held);
    // Taken before the drop, so that a release caused by it is sure to be counted as new.
    int releasedBefore = releases;
    relay.dropAll();
    ASSERT_TRUE(eventually([&] { return agent->state() == "conectando"; }));
    // Losing the connection lets go of held input, just after the state has changed.
    EXPECT_TRUE(eventually([&] { return releases > releasedBefore; }));
    dials.failures = 1000;
    expectNextDialAfter(c.nextPause);
    agent->stop();
    ASSERT_TRUE(agent->waitForTasks(5s));
    dials.times.clear();
  }
}

TEST_F(RelayLoop, StopDuringADialAbortsItAndStaysStopped) {
  std::atomic<bool> entered{false}, aborted{false};
  dials.slowDial = [&](const std::string&,
                       const CancelSignal* cancel) -> Result<std::shared_ptr<net::WebSocket>> {
    entered = true;
    // Real time, as this dial does not sleep on the fake clock; it ends the wait if no cancel ever
    // comes.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cancel && cancel->cancelled()) {
        aborted = true;
        return Error{"cancelado"};
      }
      std::this_thread::sleep_for(2ms);
    }
    return Error{"tempo esgotado"};
  };
  makeAgent();
  ASSERT_TRUE(agent->start("wss://relay.invalid/", "k").ok());
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  agent->stop();
  ASSERT_TRUE(eventually([&] { return aborted.load(); }));
  EXPECT_TRUE(agent->waitForTasks(5s));
  EXPECT_EQ(agent->state(), "parado");
  EXPECT_EQ(agent->status().Error, "");
}

// ---- the viewer session over the scripted relay ----

// A relay whose one connection is handed to the test, which then plays the viewer through it.
class ViewerSession : public RelayLoop {
 protected:
  // Registers the agent, hands the connection to the test through `conn` and then parks the
  // script. The script must not return early, because the stub shuts the connection after it.
  // `conn` stays valid until the relay is destroyed, as the stub keeps its connections in a list.
  void SetUp() override {
    relay = std::make_unique<RelayStub>([this](StubConnection& c) {
      (void)c.readText();
      c.sendText(R"({"type":"registered"})");
      {
        std::lock_guard lock(mu);
        conn = &c;
      }
      cv.notify_all();
      std::unique_lock lock(mu);
      // A real-time limit: a test that ran longer than 60 s would lose its connection.
      cv.wait_for(lock, 60s, [&] { return released; });
    });
    makeAgent();
    ASSERT_TRUE(agent->start(relay->url(), "k").ok());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return conn != nullptr; }));
    ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
  }
  // The script is released before the relay goes, since the relay's destructor joins the script
  // thread and would otherwise sit out the 60 s limit. The relay is reset by hand because `mu` and
  // `cv` are declared after it and so would be destroyed while the script could still wait on
  // them.
  void TearDown() override {
    agent->stop();
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    relay.reset();
    RelayLoop::TearDown();
  }

  // Blocks until a text message comes or the connection ends, and skips binary ones. Without a
  // message to decode it returns an empty one, so the caller's check of the type fails instead of
  // the test crashing.
  wire::Message next() {
    auto text = conn->readText();
    EXPECT_TRUE(text.has_value());
    auto message = wire::decode(text.value_or(""));
    EXPECT_TRUE(message.has_value());
    return message.value_or(wire::Message{});
  }

  // Answers the agent's `pake` offer with `password`; returns the keys of this side.
  secure::Keys answer(const wire::Message& pake, const std::string& password) {
    auto sid = encoding::base64Decode(pake.Sid);
    auto agentY = encoding::base64Decode(pake.Pub);
    EXPECT_TRUE(sid && agentY);
    // A wrong password does not fail here: keys come out all the same, and the mismatch shows when
    // the agent checks the confirmation.
    secure::Party party = secure::NewParty(kIdentity.id, password, sid.value_or(""));
    // The other side's value comes first, then both public values with the agent's ahead of the
    // viewer's.
    auto keys = party.Finish(agentY.value_or(""), agentY.value_or(""), party.Y);
    EXPECT_TRUE(keys.ok());
    wire::Message reply;
    reply.Type = "pake";
    reply.Pub = encoding::base64Encode(party.Y);
    reply.Confirm = encoding::base64Encode(keys->ConfirmViewer());
    conn->sendText(wire::encode(reply));
    return std::move(keys).value();
  }

  // Returns the agent's first reply, which is a `pake` offer, or `denied` while wrong passwords
  // have locked pairing.
  wire::Message join() {
    conn->sendText(R"({"type":"viewer_joined","trusted":true})");
    return next();
  }

  // Joins and answers the agent's pake with `password`; returns the agent's reply type.
  std::string pair(const std::string& password, std::optional<secure::Keys>* keysOut = nullptr) {
    wire::Message pake = join();
    if (pake.Type != "pake") return pake.Type;
    std::optional<secure::Keys> keys = answer(pake, password);
    wire::Message reply = next();
    if (reply.Type == "auth_ok") {
      wire::Message ok = next();
      EXPECT_EQ(ok.Type, "pake_ok");
      auto tag = encoding::base64Decode(ok.Confirm);
      EXPECT_TRUE(tag && keys->CheckAgent(*tag));
      // Filled on success alone; after a failed pairing the caller's optional stays as it was.
      if (keysOut) *keysOut = std::move(keys).value();
    }
    return reply.Type;
  }

  std::unique_ptr<RelayStub> relay;
  std::mutex mu;
  std::condition_variable cv;
  StubConnection* conn = nullptr;
  bool released = false;
};

TEST_F(ViewerSession, ApprovedViewerGoesIntoSessionAndTheStatusShowsIt) {
  ASSERT_EQ(pair(kIdentity.password), "auth_ok");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
  ASSERT_TRUE(agent->answerApproval(true).ok());
  ASSERT_TRUE(eventually([&] { return agent->state() == "em sessão"; }));
  EXPECT_TRUE(agent->status().Connected);
  EXPECT_FALSE(agent->answerApproval(false).ok());  // nothing waits any more

  conn->sendText(R"({"type":"viewer_left"})");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
  EXPECT_FALSE(agent->status().Connected);
}

TEST_F(ViewerSession, NoAnswerWithinThirtySecondsRefusesTheViewer) {
  ASSERT_EQ(pair(kIdentity.password), "auth_ok");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
  // The approval limit has to be running on the fake clock first, or the 30 s would be spent
  // before it starts.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(30s);
  wire::Message denied = next();
  EXPECT_EQ(denied.Type, "denied");
  EXPECT_EQ(denied.Error, "O acesso foi recusado no computador remoto.");
  EXPECT_EQ(next().Type, "kick");
  EXPECT_EQ(agent->state(), "pronto");
  EXPECT_EQ(agent->answerApproval(true).error().text, "não há pedido de acesso");
}

TEST_F(ViewerSession, AnEndedOrReplacedRequestCanNoLongerBeAnswered) {
  // The viewer leaves while the request waits: the answer finds no request at once.
  ASSERT_EQ(pair(kIdentity.password), "auth_ok");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
  conn->sendText(R"({"type":"viewer_left"})");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
  EXPECT_EQ(agent->answerApproval(true).error().text, "não há pedido de acesso");

  // Another viewer joins while a request waits and fails its pairing: the old request is gone too.
  ASSERT_EQ(pair(kIdentity.password), "auth_ok");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
  ASSERT_EQ(pair("00000000"), "auth_failed");
  EXPECT_EQ(agent->state(), "pronto");
  EXPECT_EQ(agent->answerApproval(true).error().text, "não há pedido de acesso");
  // The old request's 30 s pass without a refusal to anyone: the next join is answered `pake` first.
  clock->advance(30s);
  EXPECT_EQ(pair(kIdentity.password), "auth_ok");
}

TEST_F(ViewerSession, FiveWrongPasswordsLockTheNextJoinForThirtySeconds) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(pair("00000000"), "auth_failed") << i;
  conn->sendText(R"({"type":"viewer_joined"})");
  wire::Message denied = next();
  EXPECT_EQ(denied.Type, "denied");
  EXPECT_EQ(denied.Error, "Muitas tentativas com senha errada. Aguarde alguns minutos.");
  EXPECT_EQ(next().Type, "kick");
  // Exactly the length of the lock, so the right password has to be taken again from this moment
  // on.
  clock->advance(30s);
  ASSERT_EQ(pair(kIdentity.password), "auth_ok");
  EXPECT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
}

TEST_F(ViewerSession, ARightAnswerToAReplacedOfferNeitherFailsNorCountsTowardTheLockout) {
  // Five times over, a newer join replaces an offer whose right answer then still arrives: had any
  // counted as a failure, the next join would be locked out.
  for (int i = 0; i < 5; ++i) {
    wire::Message replaced = join();
    ASSERT_EQ(replaced.Type, "pake") << i;
    ASSERT_EQ(join().Type, "pake") << i;
    // No reply may follow. One would be read by the next round's first join() in place of its
    // `pake` and fail the check there.
    answer(replaced, kIdentity.password);
  }
  // The latest offer is still open to its own answer, which pairs.
  wire::Message replaced = join();
  wire::Message current = join();
  ASSERT_EQ(current.Type, "pake");
  answer(replaced, kIdentity.password);
  answer(current, kIdentity.password);
  // This reply has to belong to the latest offer, as the answer to the replaced one was sent first
  // and may draw nothing.
  EXPECT_EQ(next().Type, "auth_ok");
  EXPECT_EQ(next().Type, "pake_ok");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
  // A wrong answer to a replaced offer still fails the pairing under way.
  replaced = join();
  ASSERT_EQ(join().Type, "pake");
  answer(replaced, "00000000");
  EXPECT_EQ(next().Type, "auth_failed");
}

TEST_F(ViewerSession, SealedTrafficOnlyAfterApprovalAndATamperedMessageEndsTheViewer) {
  std::optional<secure::Keys> keys;
  ASSERT_EQ(pair(kIdentity.password, &keys), "auth_ok");
  ASSERT_TRUE(keys.has_value());
  // Built from the viewer's side: it seals with the viewer-to-agent key and opens with the
  // agent-to-viewer key.
  auto viewer = secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v);
  auto chat = [](const std::string& text) {
    wire::Message m;
    m.Type = "chat";
    m.Text = text;
    return wire::encode(m);
  };
  ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));

  // Before approval a sealed message is dropped unopened: it spends no counter on the agent's side.
  auto early = secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v);
  // Sealed on a second channel with the same keys, so `viewer` has not used its first counter. Had
  // the agent opened this message, the first one from `viewer` would repeat a counter already
  // spent.
  conn->sendBinary(early.Seal(secure::kKindControl, chat("cedo demais")));
  std::this_thread::sleep_for(100ms);  // let the reader reach it while the request still waits
  ASSERT_TRUE(agent->answerApproval(true).ok());
  ASSERT_TRUE(eventually([&] { return agent->state() == "em sessão"; }));
  EXPECT_TRUE(agent->chat().empty());

  conn->sendBinary(viewer.Seal(secure::kKindControl, chat("  olá  ")));
  ASSERT_TRUE(eventually([&] { return agent->chat().size() == 1; }));
  EXPECT_EQ(agent->chat()[0].text, "olá");
  EXPECT_EQ(agent->chat()[0].from, "tecnico");

  // The agent's own sealed messages open on the viewer's side, in order.
  ASSERT_TRUE(agent->chatFromLocal("resposta").ok());
  auto sealed = conn->readBinary();
  ASSERT_TRUE(sealed.has_value());
  auto opened = viewer.Open(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(wire::decode(opened->payload)->Text, "resposta");

  std::string tampered = viewer.Seal(secure::kKindControl, chat("x"));
  // One flipped bit in the last byte. The message is otherwise the next in order, so the altered
  // byte is the cause of the refusal.
  tampered.back() ^= 1;
  conn->sendBinary(tampered);
  EXPECT_EQ(next().Type, "kick");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
  EXPECT_TRUE(agent->chat().empty());  // ending a viewer empties the chat
  EXPECT_EQ(agent->sendSealed(secure::kKindControl, chat("y")).error().text, "sem sessão");
}

TEST_F(ViewerSession, ChatLinesReopenAQuietPanelAtMostOnceAMinute) {
  std::optional<secure::Keys> keys;
  ASSERT_EQ(pair(kIdentity.password, &keys), "auth_ok");
  ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
  ASSERT_TRUE(agent->answerApproval(true).ok());
  ASSERT_TRUE(eventually([&] { return agent->state() == "em sessão"; }));
  agent->setPanelURL("http://127.0.0.1:1/#k=chave");
  auto viewer = secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v);
  // Kept across calls so that no two lines have the same text; otherwise the wait below could
  // match a line from an earlier call.
  size_t lines = 0;
  auto chat = [&](int count) {
    for (int i = 0; i < count; ++i) {
      wire::Message m;
      m.Type = "chat";
      m.Text = "linha " + std::to_string(lines++);
      conn->sendBinary(viewer.Seal(secure::kKindControl, wire::encode(m)));
    }
    // The history keeps 200 lines; the last one sent is the newest held.
    const std::string last = "linha " + std::to_string(lines - 1);
    // Messages arrive in the order sent, so once the last is held the earlier ones are done too.
    // The size could not serve for this, since 300 lines leave 200 in the history.
    ASSERT_TRUE(eventually([&] { return !agent->chat().empty() && agent->chat().back().text == last; }));
  };
  chat(300);
  EXPECT_EQ(browserLaunches(), 1u);
  // 59 s after the launch is still within the minute; the further second makes it 60 s and the
  // next line launches again.
  clock->advance(59s);
  chat(5);
  EXPECT_EQ(browserLaunches(), 1u);
  clock->advance(1s);
  chat(5);
  EXPECT_EQ(browserLaunches(), 2u);
  // A panel that asks for its status is open: nothing is launched however long since the last one.
  clock->advance(120s);
  // Called after the advance, so that the sighting is fresh when the lines come.
  agent->notePanelSeen();
  chat(5);
  EXPECT_EQ(browserLaunches(), 2u);
}

TEST_F(ViewerSession, ApprovalsAndViewersLeaveNoHooksBehindOnTheRun) {
  // Even rounds approve and then the viewer leaves; odd rounds refuse. A hook left behind by
  // either way of ending would still be counted after the ten rounds.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(pair(kIdentity.password), "auth_ok");
    ASSERT_TRUE(eventually([&] { return agent->state() == "pedido"; }));
    ASSERT_TRUE(agent->answerApproval(round % 2 == 0).ok());
    if (round % 2 == 0) {
      ASSERT_TRUE(eventually([&] { return agent->state() == "em sessão"; }));
      conn->sendText(R"({"type":"viewer_left"})");
    } else {
      EXPECT_EQ(next().Type, "denied");
      EXPECT_EQ(next().Type, "kick");
    }
    ASSERT_TRUE(eventually([&] { return agent->state() == "pronto"; }));
  }
  EXPECT_TRUE(eventually([&] { return agent->runHooksPending() == 0; }));
}

}  // namespace
}  // namespace vn::agent
