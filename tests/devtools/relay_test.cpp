// The relay of the development server with a scripted agent and a scripted viewer on real
// WebSockets: registration, joins, pairing and sealed traffic, the session's end in every way,
// and each injected fault.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/encoding/base64.h"
#include "internal/net/http_client.h"
#include "internal/net/websocket.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/wire/message.h"
#include "tests/support/devserver.h"
#include "tests/support/test_ca.h"

namespace vn::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using wire::Message;

// Twelve digits, the form the relay accepts; the refusal test below tries a shorter ID and one
// with a letter in it.
constexpr char kMachine[] = "123456789012";
constexpr char kOwner[] = "0123456789abcdef0123456789abcdef";
// Both ends of the pairing are built from this one password, which they need in order to arrive at
// matching keys.
constexpr char kPassword[] = "12345678";

// One end of the relay protocol, driven step by step by the test.
class Peer {
 public:
  // A constructor cannot use ASSERT, so a failed connection throws, and googletest reports the
  // exception as a failure of the running test.
  explicit Peer(const std::string& url) {
    auto ws = net::WebSocket::connect(url, {.connectTimeout = 5000ms});
    if (!ws) throw std::runtime_error("connect " + url + ": " + ws.error().text);
    ws_ = std::move(*ws);
  }

  // A failed ASSERT in these two senders returns from the helper, not from the test, which goes on
  // to its next step.
  void send(const Message& m) { ASSERT_TRUE(ws_->sendText(wire::encode(m))); }
  void sendBinary(const std::string& bytes) { ASSERT_TRUE(ws_->sendBinary(bytes)); }

  net::WsRead read(std::chrono::milliseconds limit = 5000ms) { return ws_->read(limit); }

  // The next message, which must be a clear message of this type.
  Message expect(const std::string& type) {
    // Reads exactly one message and skips nothing, so an unexpected message in between fails the
    // test. Many tests below rely on this to show that something was not forwarded.
    auto r = read();
    if (r.kind != net::WsRead::Kind::Message) {
      ADD_FAILURE() << "waiting for " << type << ": "
                    << (r.kind == net::WsRead::Kind::Timeout ? "timeout" : "closed");
      // An empty message is returned so that the test can go on; the failure has been recorded
      // already.
      return {};
    }
    EXPECT_FALSE(r.message.binary) << "waiting for " << type;
    auto m = wire::decode(r.message.data);
    EXPECT_TRUE(m) << r.message.data;
    if (!m) return {};
    EXPECT_EQ(m->Type, type) << r.message.data;
    return *m;
  }
  std::string expectBinary() {
    auto r = read();
    EXPECT_EQ(r.kind, net::WsRead::Kind::Message);
    EXPECT_TRUE(r.message.binary) << r.message.data;
    return r.message.data;
  }
  void expectClosed() {
    // Messages still queued ahead of the close are read and ignored, up to ten reads in total. A
    // timeout fails at once, because the connection was meant to end.
    for (int i = 0; i < 10; ++i) {
      auto r = read();
      if (r.kind == net::WsRead::Kind::Closed) return;
      ASSERT_EQ(r.kind, net::WsRead::Kind::Message) << "timeout waiting for the close";
    }
    FAIL() << "still open";
  }
  void expectSilence(std::chrono::milliseconds d = 300ms) {
    auto r = read(d);
    // A close fails this check as well as a message does, so silence also means that the
    // connection is still open. Each passing call costs the full waiting time.
    EXPECT_EQ(r.kind, net::WsRead::Kind::Timeout) << r.message.data;
  }
  void close() { ws_->close(); }

 private:
  std::unique_ptr<net::WebSocket> ws_;
};

// The fingerprints are the same whatever ID is passed, which the reinstall test uses to present
// one computer under two IDs.
Message registration(const std::string& key, const std::string& id = kMachine,
                     const std::string& owner = kOwner) {
  Message m;
  m.Type = "register";
  m.Platform = "linux";
  m.ID = id;
  m.Code = owner;
  m.AccessKey = key;
  m.Name = "bancada";
  m.Fp = {"fp-a", "fp-b"};
  m.Version = "0.8.10";
  return m;
}

// An empty token stands for a person without an account.
Message joinMessage(const std::string& key, const std::string& token, const std::string& id = kMachine) {
  Message m;
  m.Type = "join";
  m.ID = id;
  m.AccessKey = key;
  m.Token = token;
  return m;
}

class Relay : public ::testing::Test {
 protected:
  std::unique_ptr<Peer> registeredAgent() {
    auto agent = std::make_unique<Peer>(server.relayUrl() + "/agent");
    agent->send(registration(server.accessKey()));
    // Waiting for the answer ensures that the machine is known to the relay before a test lets a
    // viewer join it.
    agent->expect("registered");
    return agent;
  }
  // A viewer joined to the registered agent; the agent has seen viewer_joined.
  std::unique_ptr<Peer> joinedViewer(Peer& agent, bool ai = true, bool* trusted = nullptr) {
    // The mode in the address marks the viewer as AI control, which is the default here; the
    // owner's token satisfies the account checks that go with it.
    auto viewer = std::make_unique<Peer>(server.relayUrl() + (ai ? "/viewer?mode=ai" : "/viewer"));
    viewer->send(joinMessage(server.accessKey(), server.owner().token));
    viewer->expect("joined");
    // Taking viewer_joined off the agent's connection here matters because expect() looks at the
    // very next message; left unread, it would fail the test's next step.
    Message seen = agent.expect("viewer_joined");
    if (trusted) *trusted = seen.Trusted;
    return viewer;
  }

  // Peers are local to the test body, so they are gone before the fixture destroys this server.
  DevServer server;
};

TEST_F(Relay, AgentAndViewerPairAndExchangeSealedMessagesInOrder) {
  auto agent = registeredAgent();
  bool trusted = false;
  auto viewer = joinedViewer(*agent, true, &trusted);
  EXPECT_TRUE(trusted);

  // The agent's share, through the relay.
  secure::Party agentParty = secure::NewParty(kMachine, kPassword, secure::NewSessionID());
  // The agent opens the pairing: its message carries the session ID that both sides must use and
  // its public share.
  Message pake;
  pake.Type = "pake";
  pake.Sid = encoding::base64Encode(agentParty.sid);
  pake.Pub = encoding::base64Encode(agentParty.Y);
  agent->send(pake);

  Message atViewer = viewer->expect("pake");
  EXPECT_EQ(atViewer, pake);  // clear pairing messages pass unchanged
  // The viewer builds its side with the session ID it received, not with one of its own, so that
  // both derive keys for the same session.
  secure::Party viewerParty = secure::NewParty(kMachine, kPassword, *encoding::base64Decode(atViewer.Sid));
  // The first argument is the other side's share; the next two are the agent's and the viewer's,
  // in that order on both sides. The agent's call below keeps the same order, and swapping them on
  // one side would make the keys differ.
  auto viewerKeys = viewerParty.Finish(*encoding::base64Decode(atViewer.Pub),
                                       *encoding::base64Decode(atViewer.Pub), viewerParty.Y);
  ASSERT_TRUE(viewerKeys);
  Message answer;
  answer.Type = "pake";
  answer.Pub = encoding::base64Encode(viewerParty.Y);
  // The viewer proves first that it knows the password, and the agent checks this before sending
  // its own proof.
  answer.Confirm = encoding::base64Encode(viewerKeys->ConfirmViewer());
  viewer->send(answer);

  Message atAgent = agent->expect("pake");
  std::string viewerY = *encoding::base64Decode(atAgent.Pub);
  auto agentKeys = agentParty.Finish(viewerY, agentParty.Y, viewerY);
  ASSERT_TRUE(agentKeys);
  ASSERT_TRUE(agentKeys->CheckViewer(*encoding::base64Decode(atAgent.Confirm)));
  agent->send(Message{.Type = "auth_ok"});
  Message ok;
  ok.Type = "pake_ok";
  ok.Confirm = encoding::base64Encode(agentKeys->ConfirmAgent());
  agent->send(ok);
  // The agent sent auth_ok before pake_ok, and they must be read in that order because expect()
  // does not skip.
  viewer->expect("auth_ok");
  ASSERT_TRUE(viewerKeys->CheckAgent(*encoding::base64Decode(viewer->expect("pake_ok").Confirm)));

  // The two channels mirror each other: the key the agent seals with is the one the viewer opens
  // with. The direction constants swap places in the same way.
  auto agentChannel =
      secure::newChannel(secure::kAgentDir, secure::kViewerDir, agentKeys->a2v, agentKeys->v2a);
  auto viewerChannel =
      secure::newChannel(secure::kViewerDir, secure::kAgentDir, viewerKeys->v2a, viewerKeys->a2v);

  // A burst each way; the channel refuses anything out of order, so every open proves the order.
  constexpr int kCount = 200;
  // All 200 messages per direction are sent before any is read, so the relay has to hold what the
  // ends have not taken yet. Frames grow from 1000 to 20303 bytes, about 2.1 MB altogether, and
  // each is filled with its own number so that a mix-up would show.
  for (int i = 0; i < kCount; ++i) {
    agent->sendBinary(
        agentChannel.Seal(secure::kKindFrame, std::string(1000 + i * 97, static_cast<char>(i))));
    viewer->sendBinary(viewerChannel.Seal(secure::kKindControl, R"({"type":"ack"})"));
  }
  for (int i = 0; i < kCount; ++i) {
    auto frame = viewerChannel.Open(viewer->expectBinary());
    // Stops at the first frame that does not open, since the ones after it would then be out of
    // order too.
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->payload, std::string(1000 + i * 97, static_cast<char>(i)));
    auto ack = agentChannel.Open(agent->expectBinary());
    ASSERT_TRUE(ack) << i;
    EXPECT_EQ(ack->payload, R"({"type":"ack"})");
  }
}

TEST_F(Relay, RegistrationRefusalsUseTheFinalTexts) {
  struct Case {
    Message registration;
    const char* error;
  };
  // The first owner of an ID keeps it.
  registeredAgent()->close();
  // The relay notices a closed connection with some delay; waiting here keeps that old connection
  // out of the cases below.
  ASSERT_TRUE(server.waitForMachine(kMachine, false));
  // The cases are a wrong access key, an ID that is too short, one with a letter, an owner secret
  // that is too short, and a well-formed secret that is not the one first registered for this ID.
  // The last gets the same text as the malformed ones.
  for (const auto& c :
       {Case{registration("chave-errada"), "Acesso ao servidor negado"},
        Case{registration(server.accessKey(), "12345"), "Identificação inválida"},
        Case{registration(server.accessKey(), "12345678901a"), "Identificação inválida"},
        Case{registration(server.accessKey(), kMachine, "curto"), "Identificação inválida"},
        Case{registration(server.accessKey(), kMachine, std::string(32, 'f')), "Identificação inválida"}}) {
    Peer agent(server.relayUrl() + "/agent");
    agent.send(c.registration);
    Message refusal = agent.expect("error");
    EXPECT_EQ(refusal.Error, c.error) << c.registration.ID << " " << c.registration.Code;
    agent.expectClosed();
  }
  // None of the refused registrations may have brought the machine back online.
  EXPECT_TRUE(server.waitForMachine(kMachine, false));
}

TEST_F(Relay, RegisteredMachineIsListedOnlineAndItsSessionsLogged) {
  const std::string token = server.owner().token;
  auto devices = [&] {
    auto r = server.control("GET", "api/devices", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200);
    return r.json();
  };
  {
    auto agent = registeredAgent();
    json list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], kMachine);
    EXPECT_EQ(list[0]["name"], "bancada");
    EXPECT_EQ(list[0]["platform"], "linux");
    EXPECT_EQ(list[0]["version"], "0.8.10");
    EXPECT_EQ(list[0]["online"], true);
    auto viewer = joinedViewer(*agent);
    viewer->close();
    // The block's end drops the agent too, so this wait makes sure that the relay has dealt with
    // the viewer's departure first.
    agent->expect("viewer_left");
  }
  ASSERT_TRUE(server.waitForMachine(kMachine, false));
  json list = devices();
  EXPECT_EQ(list[0]["online"], false);
  EXPECT_EQ(list[0]["lastBy"], "dono@tembrix.test");
  EXPECT_TRUE(list[0]["lastAccess"].is_string());

  auto audit = server.control("GET", "api/audit", "", {{"Authorization", "Bearer " + token}}).json();
  // One session leaves two entries, its start and its end. The start is logged as AI access
  // because joinedViewer uses the AI mode unless told otherwise.
  ASSERT_EQ(audit.size(), 2u) << audit;
  EXPECT_EQ(audit[0]["action"], "fim");  // newest first
  EXPECT_TRUE(audit[0]["seconds"].is_number_integer());
  EXPECT_EQ(audit[1]["action"], "acesso por IA");
  for (auto& e : audit) {
    EXPECT_EQ(e["device"], kMachine);
    EXPECT_EQ(e["email"], "dono@tembrix.test");
    EXPECT_EQ(e["ip"], "127.0.0.1");
    EXPECT_TRUE(e["time"].get<std::string>().ends_with("Z"));
  }

  // Rename and remove through the API.
  EXPECT_EQ(server
                .control("PATCH", std::string("api/devices/") + kMachine, R"({"name":"Recepção"})",
                         {{"Authorization", "Bearer " + token}})
                .status,
            204);
  EXPECT_EQ(devices()[0]["name"], "Recepção");
  EXPECT_EQ(server
                .control("DELETE", std::string("api/devices/") + kMachine, "",
                         {{"Authorization", "Bearer " + token}})
                .status,
            204);
  // Removal takes the machine out of the list although its past sessions were logged.
  EXPECT_TRUE(devices().empty());
  EXPECT_EQ(
      server.control("DELETE", "api/devices/999999999999", "", {{"Authorization", "Bearer " + token}}).status,
      404);
}

TEST_F(Relay, ReinstalledMachineKeepsItsHistoryUnderTheNewId) {
  {
    auto agent = registeredAgent();
    // The returned viewer is a temporary, closed at once; the visit exists just to give the old ID
    // a history.
    joinedViewer(*agent)->close();
    agent->expect("viewer_left");
  }
  ASSERT_TRUE(server.waitForMachine(kMachine, false));
  // Same fingerprint, new ID and owner secret: the same computer after a reinstall.
  Peer agent(server.relayUrl() + "/agent");
  agent.send(registration(server.accessKey(), "555555555555", std::string(32, 'e')));
  agent.expect("registered");
  auto list =
      server.control("GET", "api/devices", "", {{"Authorization", "Bearer " + server.owner().token}}).json();
  // One entry and not two shows that the new registration took over the old one, whose ID moves to
  // "previous". The last visitor stays empty because nobody has connected under the new ID.
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["id"], "555555555555");
  EXPECT_EQ(list[0]["previous"], json::array({kMachine}));
  EXPECT_EQ(list[0]["lastBy"], nullptr);
}

TEST_F(Relay, MachinesBelongToTheCompanyOfTheirAccessKey) {
  server.addOrg("Outra", "chave-da-outra");
  Peer other(server.relayUrl() + "/agent");
  // This machine has the same fingerprints as the one registered next, but another company's key,
  // and the two must stay separate entries.
  other.send(registration("chave-da-outra", "999999999999"));
  other.expect("registered");
  auto agent = registeredAgent();

  // AI use is allowed for this account, so the refusal below can come only from the company.
  DevAccount tech = server.createAccount({.email = "tec@outra.com", .org = "Outra", .aiAllowed = true});
  auto list = server.control("GET", "api/devices", "", {{"Authorization", "Bearer " + tech.token}}).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "999999999999");
  // The owner sees every company's machines.
  EXPECT_EQ(server.control("GET", "api/devices", "", {{"Authorization", "Bearer " + server.owner().token}})
                .json()
                .size(),
            2u);

  // AI control only inside the own company; a person with the password may still join untrusted.
  Peer ai(server.relayUrl() + "/viewer?mode=ai");
  ai.send(joinMessage(server.accessKey(), tech.token));
  EXPECT_EQ(ai.expect("denied").Error, "Esta máquina não pertence à sua empresa.");
  Peer person(server.relayUrl() + "/viewer");
  person.send(joinMessage(server.accessKey(), tech.token));
  person.expect("joined");
  // The token is valid but belongs to another company, so the relay lets the person in without
  // vouching for them to the agent.
  EXPECT_FALSE(agent->expect("viewer_joined").Trusted);
}

TEST_F(Relay, JoinRefusals) {
  auto agent = registeredAgent();
  DevAccount noAi = server.createAccount({.email = "sem-ia@example.com"});
  DevAccount blocked = server.createAccount({.email = "bloq@example.com", .aiAllowed = true});
  // The account was allowed to use AI, so after the block it must fail as an expired session and
  // not for lack of that permission.
  server.setBlocked(blocked.email, true);
  struct Case {
    std::string path;
    Message join;
    std::string type;
    std::string error;
  };
  // An unknown machine is answered with "error", the other refusals with "denied". The first two
  // cases use the plain viewer path, where no account is needed, so the sign-in plays no part in
  // them.
  for (const auto& c : {
           Case{"/viewer", joinMessage("errada", ""), "denied", "Acesso ao servidor negado"},
           Case{"/viewer", joinMessage(server.accessKey(), "", "000000000000"), "error",
                "Computador não encontrado ou desligado."},
           Case{"/viewer?mode=ai", joinMessage(server.accessKey(), ""), "denied",
                "Sessão expirada. Entre de novo."},
           Case{"/viewer?mode=ai", joinMessage(server.accessKey(), blocked.token), "denied",
                "Sessão expirada. Entre de novo."},
           Case{"/viewer?mode=ai", joinMessage(server.accessKey(), noAi.token), "denied",
                "o controle por IA exige autorização ativa da sua conta na nuvem"},
       }) {
    Peer viewer(server.relayUrl() + c.path);
    viewer.send(c.join);
    EXPECT_EQ(viewer.expect(c.type).Error, c.error) << c.path;
    viewer.expectClosed();
  }
  // The same agent stayed connected through all five attempts, so one check at the end covers them
  // together.
  agent->expectSilence();  // no refused join reached the agent
}

TEST_F(Relay, PersonWithoutAccountJoinsUntrusted) {
  auto agent = registeredAgent();
  Peer viewer(server.relayUrl() + "/viewer");
  viewer.send(joinMessage(server.accessKey(), ""));
  viewer.expect("joined");
  // Joining without a token works outside the AI mode, but the agent is told that the viewer is
  // not trusted.
  EXPECT_FALSE(agent->expect("viewer_joined").Trusted);
}

TEST_F(Relay, SecondViewerReplacesTheFirst) {
  auto agent = registeredAgent();
  auto first = joinedViewer(*agent);
  // The helper expects viewer_joined as the agent's next message, so a viewer_left for the first
  // viewer would fail here: a replacement is announced by the new join alone.
  auto second = joinedViewer(*agent);  // the agent sees viewer_joined again
  first->expect("ended");
  first->expectClosed();
  // Traffic from the new viewer must reach the agent after the first connection has been closed.
  second->sendBinary("para o agente");
  EXPECT_EQ(agent->expectBinary(), "para o agente");
}

TEST_F(Relay, ADisplacedViewersPairingNeverReachesTheNewViewer) {
  auto agent = registeredAgent();
  // The session ID serves as a label, so the checks can tell which of the agent's offers got
  // through.
  auto pakeFor = [](const std::string& sid) {
    Message m;
    m.Type = "pake";
    m.Sid = sid;
    m.Pub = "cHVi";
    return m;
  };
  Message ok;
  ok.Type = "pake_ok";
  // Both joins reach the agent before it has offered anything: its first offer belongs to the
  // displaced viewer, and so does what follows it until the second offer.
  auto first = joinedViewer(*agent);
  auto second = joinedViewer(*agent);
  // Two joins are waiting, so offers are matched to them in order: "primeiro" and the pake_ok
  // after it belong to the displaced viewer and are dropped, while "segundo" goes to the one now
  // connected.
  agent->send(pakeFor("primeiro"));
  agent->send(ok);
  agent->send(pakeFor("segundo"));
  EXPECT_EQ(second->expect("pake").Sid, "segundo");
  // The agent had offered to the first viewer already: the rest of that pairing is dropped too.
  auto third = std::make_unique<Peer>(server.relayUrl() + "/viewer?mode=ai");
  third->send(joinMessage(server.accessKey(), server.owner().token));
  third->expect("joined");
  agent->expect("viewer_joined");
  // This pake_ok and the binary message after it still belong to the second viewer's pairing. Only
  // with the offer "terceiro" does the agent's traffic reach the third viewer.
  agent->send(ok);
  agent->sendBinary("do segundo");
  agent->send(pakeFor("terceiro"));
  agent->sendBinary("do terceiro");
  // Had anything from the older pairing leaked through, it would be read here first and fail the
  // check.
  EXPECT_EQ(third->expect("pake").Sid, "terceiro");
  EXPECT_EQ(third->expectBinary(), "do terceiro");
}

TEST_F(Relay, SessionEnds) {
  {  // the viewer goes: the agent hears viewer_left
    auto agent = registeredAgent();
    auto viewer = joinedViewer(*agent);
    viewer->close();
    agent->expect("viewer_left");
  }
  // Without this wait, the next registration could arrive while the old connection still counts
  // and be handled as a reconnection.
  ASSERT_TRUE(server.waitForMachine(kMachine, false));
  {  // the agent kicks: the viewer hears ended and is dropped, the agent stays registered
    auto agent = registeredAgent();
    auto viewer = joinedViewer(*agent);
    agent->send(Message{.Type = "denied", .Error = "O acesso foi recusado no computador remoto."});
    agent->send(Message{.Type = "kick"});
    // The reason was sent just before the kick, and it has to arrive before the session is ended.
    EXPECT_EQ(viewer->expect("denied").Error, "O acesso foi recusado no computador remoto.");
    viewer->expect("ended");
    viewer->expectClosed();
    // The agent ended the session itself, so it gets no viewer_left, and its own connection must
    // stay open.
    agent->expectSilence();
    auto next = joinedViewer(*agent);
  }
  ASSERT_TRUE(server.waitForMachine(kMachine, false));
  {  // the agent goes: the viewer hears ended
    auto agent = registeredAgent();
    auto viewer = joinedViewer(*agent);
    agent->close();
    viewer->expect("ended");
    viewer->expectClosed();
  }
}

TEST_F(Relay, EndedViewerThatKeepsSendingStillGetsItsLastMessages) {
  // Messages toward the viewer are held back, so the relay has ended the viewer while denied and
  // ended still wait in its queue; a message from the viewer then must not cut them off.
  server.setFaults({{"delayMs", {{"agentToViewer", 400}}}});
  auto agent = registeredAgent();
  auto viewer = joinedViewer(*agent);
  agent->send(Message{.Type = "denied", .Error = "O acesso foi recusado no computador remoto."});
  agent->send(Message{.Type = "kick"});
  bool ended = false;
  // Polls for about a second at most. The viewer has to be gone from the relay's state while the
  // 400 ms delay still holds its last messages back, because that is the moment being tested.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = server.state()["machines"][0]["viewer"] == false;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended);
  // Sent when the relay no longer counts this viewer but its connection is still open.
  viewer->sendBinary("ack em voo");
  EXPECT_EQ(viewer->expect("denied").Error, "O acesso foi recusado no computador remoto.");
  viewer->expect("ended");
  viewer->expectClosed();
  // The late message must not be passed on to the agent either.
  agent->expectSilence();
}

TEST_F(Relay, ViewerCannotForgeTheRelaysMessagesToTheAgent) {
  auto agent = registeredAgent();
  auto viewer = joinedViewer(*agent);
  viewer->send(Message{.Type = "viewer_joined", .Trusted = true});
  viewer->send(Message{.Type = "viewer_left"});
  viewer->send(Message{.Type = "registered"});
  // A viewer may send this type, so it acts as a marker: messages keep their order, and its being
  // the first to reach the agent shows that the three before it were dropped.
  viewer->send(Message{.Type = "pake", .Pub = "AAAA"});
  EXPECT_EQ(agent->expect("pake").Pub, "AAAA");
  agent->expectSilence();
}

TEST_F(Relay, ReconnectingAgentReplacesItsOldConnection) {
  auto old = registeredAgent();
  auto viewer = joinedViewer(*old);
  // The same ID and owner secret are used while the old connection is still open, so the relay
  // treats this as the same machine coming back.
  auto fresh = registeredAgent();
  old->expectClosed();
  viewer->expect("ended");
  // The end of the old connection must not mark the machine as offline when the new one has
  // already taken its place.
  EXPECT_TRUE(server.waitForMachine(kMachine, true));
  joinedViewer(*fresh);
}

TEST_F(Relay, BinaryFaultsHitTheChosenMessage) {
  struct Case {
    const char* action;
    std::vector<std::string> arrives;
  };
  // Flipping bit 8 changes the lowest bit of the second byte, so "m2" (0x6D 0x32) arrives as 0x6D
  // 0x33. That reads "m3" and is written with an escape to tell it from the real third message.
  for (const auto& c :
       {Case{"drop", {"m1", "m3", "m4"}}, Case{"replay", {"m1", "m2", "m2", "m3", "m4"}},
        Case{"reorder", {"m1", "m3", "m2", "m4"}}, Case{"flip", {"m1", "m\x33", "m3", "m4"}}}) {
    SCOPED_TRACE(c.action);
    // Faults are set before the session starts, so that its second binary message is the one hit.
    // The bit matters to "flip" alone but is accepted with the other actions.
    server.setFaults({{"binary", {{{"from", "agent"}, {"index", 2}, {"action", c.action}, {"bit", 8}}}}});
    auto agent = registeredAgent();
    auto viewer = joinedViewer(*agent);
    for (const char* m : {"m1", "m2", "m3", "m4"})
      agent->sendBinary(m);
    for (const auto& expected : c.arrives)
      EXPECT_EQ(viewer->expectBinary(), expected);
    // Catches anything beyond the expected list, such as a dropped message that arrives late.
    viewer->expectSilence(200ms);
    // The other direction is untouched.
    for (const char* m : {"v1", "v2"})
      viewer->sendBinary(m);
    EXPECT_EQ(agent->expectBinary(), "v1");
    EXPECT_EQ(agent->expectBinary(), "v2");
    // A single entry in each round shows that setting new faults also clears the record of the
    // ones applied before.
    EXPECT_EQ(server.state()["faultsApplied"], json::array({std::string(c.action) + " agent 2"}));
    agent->close();
    // The next round registers the same machine and needs this one to be fully gone.
    ASSERT_TRUE(server.waitForMachine(kMachine, false));
  }
}

TEST_F(Relay, FlippedBitIsCaughtByTheSealedChannel) {
  server.setFaults({{"binary", {{{"from", "viewer"}, {"index", 1}, {"action", "flip"}}}}});
  auto agent = registeredAgent();
  auto viewer = joinedViewer(*agent);
  // Fixed keys stand in for a pairing, which this test does not need. They differ so that each
  // direction has its own.
  secure::Key a2v{}, v2a{};
  a2v.fill(1);
  v2a.fill(2);
  auto agentChannel = secure::newChannel(secure::kAgentDir, secure::kViewerDir, a2v, v2a);
  auto viewerChannel = secure::newChannel(secure::kViewerDir, secure::kAgentDir, v2a, a2v);
  viewer->sendBinary(viewerChannel.Seal(secure::kKindControl, R"({"type":"ack"})"));
  auto opened = agentChannel.Open(agent->expectBinary());
  ASSERT_FALSE(opened);
  // The channel must report the damage as an order error. No bit is given above, so this result
  // depends on the one the fault uses by default.
  EXPECT_EQ(opened.error(), secure::ErrOrder);
}

TEST_F(Relay, RegistrationAndJoinFaults) {
  server.setFaults({{"register", {{"refuse", "Acesso ao servidor negado"}, {"times", 1}}}});
  {
    Peer agent(server.relayUrl() + "/agent");
    agent.send(registration(server.accessKey()));
    EXPECT_EQ(agent.expect("error").Error, "Acesso ao servidor negado");
  }
  // The refusal was armed for one use and is spent, so an ordinary registration works again.
  auto agent = registeredAgent();  // armed once only

  server.setFaults({{"join", {{"refuse", "fora do ar"}, {"type", "error"}, {"delayMs", 50}}}});
  Peer refused(server.relayUrl() + "/viewer?mode=ai");
  refused.send(joinMessage(server.accessKey(), server.owner().token));
  EXPECT_EQ(refused.expect("error").Error, "fora do ar");
  agent->expectSilence();

  // Setting faults replaces the earlier set: the refusal is gone, and the join now succeeds after
  // a pause.
  server.setFaults({{"join", {{"delayMs", 100}}}});
  auto delayed = joinedViewer(*agent);
  // The earlier refusals are missing from the record because it starts afresh whenever faults are
  // set.
  EXPECT_EQ(server.state()["faultsApplied"], json::array({"join"}));

  server.setFaults({{"register", {{"silent", true}}}});
  Peer unanswered(server.relayUrl() + "/agent");
  unanswered.send(registration(server.accessKey(), "222222222222"));
  // The relay must neither answer nor hang up, and a closed connection would fail this check too.
  unanswered.expectSilence(500ms);
}

TEST_F(Relay, CloseFaultsAndDelaysKeepOrder) {
  // The close counts text and binary messages together from the start of the session: the pake is
  // 1, "a2" is 2 and "a3" is 3. The agent's registration is not included.
  server.setFaults({{"delayMs", {{"agentToViewer", 30}, {"viewerToAgent", 10}}},
                    {"close", {{{"side", "viewer"}, {"when", "message"}, {"from", "agent"}, {"index", 3}}}}});
  auto agent = registeredAgent();
  auto viewer = joinedViewer(*agent);
  viewer->sendBinary("v1");
  EXPECT_EQ(agent->expectBinary(), "v1");
  agent->send(Message{.Type = "pake", .Sid = "AAAA"});
  agent->sendBinary("a2");
  agent->sendBinary("a3");
  // The delay holds back text and binary messages alike, so the pake still comes first.
  viewer->expect("pake");
  EXPECT_EQ(viewer->expectBinary(), "a2");
  EXPECT_EQ(viewer->expectBinary(), "a3");  // the third message is still delivered, then the close
  viewer->expectClosed();
  // The agent is told of a viewer dropped by the fault just as if the viewer had left by itself.
  agent->expect("viewer_left");

  // This fault hits the agent's side right after registration, yet the answer must still be
  // delivered before the connection closes.
  server.setFaults({{"close", {{{"side", "agent"}, {"when", "registered"}}}}});
  Peer dropped(server.relayUrl() + "/agent");
  dropped.send(registration(server.accessKey()));
  dropped.expect("registered");
  dropped.expectClosed();
}

TEST_F(Relay, StateShowsMachinesAndLastMessages) {
  auto agent = registeredAgent();
  auto viewer = joinedViewer(*agent);
  viewer->send(Message{.Type = "pake", .Pub = "AAAA"});
  // Once the agent has the message, the relay has handled it, so the state read next can be
  // expected to include it.
  agent->expect("pake");
  json state = server.state();
  ASSERT_EQ(state["machines"].size(), 1u);
  EXPECT_EQ(state["machines"][0]["viewer"], true);
  EXPECT_EQ(state["machines"][0]["trusted"], true);
  EXPECT_EQ(state["messages"].back()["type"], "pake");
  EXPECT_EQ(state["messages"].back()["from"], "viewer");
}

TEST(RelayTls, WssAndHttpsWithATestCa) {
  TempDir dir;
  TestCa ca(dir.path());
  TestCertificate cert = ca.issue("devserver");
  // The clients check the certificate against the host name they connect to, so the server is
  // addressed as localhost instead of by its IP address.
  DevServer server({.tlsCertFile = cert.certFile, .tlsKeyFile = cert.keyFile, .host = "localhost"});
  // OpenSSL reads this variable for its trusted certificates. The scoped object restores the
  // previous value when the test ends.
  ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  EXPECT_TRUE(server.relayUrl().starts_with("wss://localhost:"));

  auto health = net::httpRequest({.url = server.apiBase() + "/health"});
  ASSERT_TRUE(health) << health.error().text;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");

  Peer agent(server.relayUrl() + "/agent");
  agent.send(registration(server.accessKey()));
  agent.expect("registered");
  Peer viewer(server.relayUrl() + "/viewer?mode=ai");
  // A full join over wss shows that both relay paths work under TLS, beyond the single HTTPS
  // request above.
  viewer.send(joinMessage(server.accessKey(), server.owner().token));
  viewer.expect("joined");
  agent.expect("viewer_joined");

  // A client that does not trust the issuer gets nowhere.
  TempDir other;
  // A separate folder keeps this authority's files from overwriting those of the first.
  TestCa stranger(other.path(), "Outra CA");
  // Replaces the first setting for the rest of the test. Locals are destroyed in reverse order, so
  // the first setting is restored before it is itself undone.
  ScopedEnv distrust("SSL_CERT_FILE", stranger.caFile());
  EXPECT_FALSE(net::httpRequest({.url = server.apiBase() + "/health"}));
  // HTTP and WebSocket connections are checked separately, since each client has to refuse the
  // certificate.
  EXPECT_FALSE(net::WebSocket::connect(server.relayUrl() + "/agent", {.connectTimeout = 5000ms}));
}

}  // namespace
}  // namespace vn::testing
