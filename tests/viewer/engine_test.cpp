// The viewer engine against a scripted agent that pairs and seals with the real crypto code, so
// that every byte the engine produces is checked by the other side exactly as an agent would.
#include "internal/viewer/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "internal/encoding/base64.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/wire/message.h"
#include "tests/viewer/agent_peer.h"

namespace vn::viewer {
namespace {

using encoding::base64Decode;
using encoding::base64Encode;

using testing::AgentPeer;
using testing::kMachine;
using testing::kPassword;
using testing::msg;
using testing::text;

// Copies out the events of one type, in the order they were raised, and drops the rest. A check
// made through it says nothing about other events, so tests that must rule those out look at the
// whole list with empty() or size().
template <typename T>
std::vector<T> only(const Events& events) {
  std::vector<T> out;
  for (const Event& e : events) {
    if (const T* found = std::get_if<T>(&e)) out.push_back(*found);
  }
  return out;
}

// Demands exactly one phase change in the list and ignores events of other types. The ASSERT
// leaves only this helper, so the calling test carries on after a failure here.
void expectPhase(const Events& events, Phase phase, std::string_view reason) {
  std::vector<event::PhaseChanged> changes = only<event::PhaseChanged>(events);
  ASSERT_EQ(changes.size(), 1u) << "expected one change to " << phaseName(phase);
  EXPECT_EQ(changes[0].phase, phase) << phaseName(changes[0].phase);
  EXPECT_EQ(changes[0].reason, reason);
}

// Drives an engine up to the phase asked for against one scripted agent.
struct Session {
  Engine engine{std::string(kMachine), std::string(kPassword)};
  AgentPeer agent;

  // Hands the agent's offer to the engine and returns the one text the engine wants sent back. A
  // gtest ASSERT cannot be used in a function that returns a value, so the count is an EXPECT and
  // an empty list is caught before sent[0] is read.
  std::string viewerPake() {
    Events e = engine.onText(agent.pake());
    std::vector<event::SendText> sent = only<event::SendText>(e);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent[0].text;
  }
  // Plays the whole handshake: joined, the agent's offer, the viewer's answer checked by the
  // agent, auth_ok, then the agent's proof. Only that last message changes the phase to
  // awaitingApproval.
  void toAwaitingApproval() {
    engine.onText(text("joined"));
    ASSERT_TRUE(agent.verify(viewerPake()));
    engine.onText(text("auth_ok"));
    expectPhase(engine.onText(agent.pakeOk()), Phase::awaitingApproval, reason::kAwaitingApproval);
  }
  // The first screen message is what turns the phase live. It is also the agent's first sealed
  // message, so whatever a test seals next carries counter 1. MalformedMessagesAreDroppedWhole
  // relies on the 1600 given here.
  void toLive() {
    toAwaitingApproval();
    engine.onBinary(agent.screen(1600, 900));
    ASSERT_EQ(engine.phase(), Phase::live);
  }
};

TEST(ViewerEngine, JoinCarriesMachineKeyAndToken) {
  Engine engine{std::string(kMachine), std::string(kPassword)};
  // Reads the join back through the wire decoder, so the test depends on the fields and not on how
  // the JSON is laid out.
  std::optional<wire::Message> join = wire::decode(engine.join("chave", "tok"));
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->Type, "join");
  EXPECT_EQ(join->ID, kMachine);
  EXPECT_EQ(join->AccessKey, "chave");
  EXPECT_EQ(join->Token, "tok");
}

TEST(ViewerEngine, PairsWaitsForApprovalAndGoesLive) {
  Session s;
  expectPhase(s.engine.onText(text("joined")), Phase::verifying, "");

  std::string answer = s.viewerPake();
  std::optional<wire::Message> m = wire::decode(answer);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Sid.empty()) << "the viewer's pake carries only its element and tag";
  ASSERT_TRUE(s.agent.verify(answer));

  // auth_ok raises no event at all: the viewer has yet to see the agent's own proof, which arrives
  // in pake_ok.
  EXPECT_TRUE(s.engine.onText(text("auth_ok")).empty());
  expectPhase(s.engine.onText(s.agent.pakeOk()), Phase::awaitingApproval, reason::kAwaitingApproval);

  // Nothing is sealed until the agent starts its stream: it would drop it unread.
  Result<std::string> early = s.engine.ack();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), ErrNotActive);

  Events e = s.engine.onBinary(s.agent.screen(1600, 900));
  // Two events in all, the size and the phase change, so with the checks below nothing else can
  // have slipped in.
  ASSERT_EQ(e.size(), 2u);
  const auto* announced = std::get_if<event::ScreenChanged>(&e[0]);
  ASSERT_NE(announced, nullptr) << "the size is known before the phase turns live";
  EXPECT_EQ(announced->screen.width, 1600);
  EXPECT_EQ(announced->screen.height, 900);
  EXPECT_EQ(announced->screen.platform, "linux");
  EXPECT_EQ(announced->screen.monitors, 1);
  EXPECT_EQ(announced->screen.monitor, 0);
  EXPECT_TRUE(announced->screen.has("download"));
  // "dow" is the start of "download", so a plain substring search over the capabilities would
  // wrongly find it.
  EXPECT_FALSE(announced->screen.has("dow"));
  expectPhase(e, Phase::live, "");
  // The engine keeps the same value it announced, so a late caller of screen() and a listener to
  // the event agree.
  EXPECT_EQ(s.engine.screen(), announced->screen);

  // Frames come up whole; the first is marked.
  std::vector<event::Frame> frames =
      only<event::Frame>(s.engine.onBinary(s.agent.seal(secure::kKindFrame, "jpeg-1")));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].jpeg, "jpeg-1");
  EXPECT_TRUE(frames[0].first);
  frames = only<event::Frame>(s.engine.onBinary(s.agent.seal(secure::kKindFrame, "jpeg-2")));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].first);

  // The agent opens what the viewer seals, in order, from counter 0.
  Result<std::string> ack = s.engine.ack();
  ASSERT_TRUE(ack.ok());
  // The first 8 bytes of a sealed message are its counter. Still zero here, it shows that the ack
  // refused before the stream began used up no number.
  EXPECT_EQ(ack->substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(s.agent.openJSON(*ack), msg("ack"));
  wire::Message input = msg("input");
  input.Action = "move";
  input.X = 10;
  input.Y = 20;
  // The agent opens each message before the next is sealed, which keeps both counters in step: the
  // ack was 0, this input is 1, the download ack 2 and the file chunk 3.
  EXPECT_EQ(s.agent.openJSON(s.engine.sealJSON(input).value()), input);
  wire::Message downloadAck = s.agent.openJSON(s.engine.downloadAck(524288).value());
  EXPECT_EQ(downloadAck.Type, "download");
  EXPECT_EQ(downloadAck.Action, "ack");
  EXPECT_EQ(downloadAck.Size, 524288);
  Result<std::string> chunk = s.engine.seal(secure::kKindFile, "bytes");
  // Opened on the raw channel and not through openJSON, because the payload is plain bytes and the
  // kind has to be checked as well.
  Result<secure::Opened> opened = s.agent.channel().Open(chunk.value());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kind, secure::kKindFile);
  EXPECT_EQ(opened->payload, "bytes");
}

// Each sealed message goes to the engine in the order it was sealed. Sealing one and not
// delivering it would leave a gap in the counter, and the next one would end the session as
// tampered.
TEST(ViewerEngine, AgentMessagesArePassedUp) {
  Session s;
  s.toLive();

  wire::Message chat = msg("chat");
  chat.Text = "olá";
  std::vector<event::Chat> chats = only<event::Chat>(s.engine.onBinary(s.agent.sealJSON(chat)));
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].text, "olá");

  wire::Message clip = msg("clipboard");
  clip.Text = "copiado";
  std::vector<event::Clipboard> clips = only<event::Clipboard>(s.engine.onBinary(s.agent.sealJSON(clip)));
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "copiado");

  wire::Message file = msg("file");
  file.Action = "ack";
  file.Size = 262144;
  std::vector<event::FileReply> files = only<event::FileReply>(s.engine.onBinary(s.agent.sealJSON(file)));
  ASSERT_EQ(files.size(), 1u);
  // The whole message is compared, so a field lost or altered on the way up would show, not just a
  // wrong action or size.
  EXPECT_EQ(files[0].message, file);

  wire::Message begin = msg("download");
  begin.Action = "begin";
  begin.Name = "notas.txt";
  begin.Size = 5;
  std::vector<event::DownloadReply> downloads =
      only<event::DownloadReply>(s.engine.onBinary(s.agent.sealJSON(begin)));
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].message, begin);

  std::vector<event::FileBytes> chunks =
      only<event::FileBytes>(s.engine.onBinary(s.agent.seal(secure::kKindFile, "12345")));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].bytes, "12345");

  // The folder listing is not a Message: it comes up as the agent wrote it.
  const std::string listing =
      R"({"type":"fs","action":"list","path":"/home","entries":[{"name":"a","path":"/home/a","dir":true,"size":0}],"parent":"/"})";
  // Sealed as ready-made text, so that equality with the listing shows the engine hands the JSON
  // on without encoding it again.
  std::vector<event::FolderListing> listings =
      only<event::FolderListing>(s.engine.onBinary(s.agent.seal(secure::kKindControl, listing)));
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].json, listing);

  // Unknown kinds and types open (the counter moves on) but produce nothing.
  EXPECT_TRUE(s.engine.onBinary(s.agent.seal(9, "?")).empty());
  EXPECT_TRUE(s.engine.onBinary(s.agent.sealJSON(msg("novidade"))).empty());
  EXPECT_EQ(s.engine.phase(), Phase::live);
}

// A later screen message replaces the stored size and raises no phase change. The third argument
// sends a display count of 0, which comes out as 1.
TEST(ViewerEngine, SecondScreenUpdatesSizeAndStaysLive) {
  Session s;
  s.toLive();
  Events e = s.engine.onBinary(s.agent.screen(1280, 720, 0));
  EXPECT_TRUE(only<event::PhaseChanged>(e).empty());
  std::vector<event::ScreenChanged> screens = only<event::ScreenChanged>(e);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].screen.width, 1280);
  EXPECT_EQ(screens[0].screen.height, 720);
  EXPECT_EQ(screens[0].screen.monitors, 1) << "a count below 1 reads as one display";
  EXPECT_EQ(s.engine.screen().width, 1280);
  EXPECT_EQ(s.engine.phase(), Phase::live);
}

// Here the viewer holds the wrong password and the agent the right one. The engine has answered a
// single offer, so the refusal can only concern that answer and is reported as a wrong password.
TEST(ViewerEngine, WrongPasswordFailsAtOnce) {
  Engine engine{std::string(kMachine), "11111111"};
  AgentPeer agent;
  engine.onText(text("joined"));
  std::vector<event::SendText> sent = only<event::SendText>(engine.onText(agent.pake()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(agent.verify(sent[0].text)) << "the agent must refuse the viewer's tag";
  expectPhase(engine.onText(text("auth_failed")), Phase::failed, reason::kWrongPassword);
  EXPECT_TRUE(engine.finished());
}

TEST(ViewerEngine, ARefusalAfterAReplacedOfferIsNoWrongPassword) {
  // A newer join replaced the first offer before this viewer saw it: it answers both, and the
  // refusal may concern its answer to the stale one.
  Engine engine{std::string(kMachine), std::string(kPassword)};
  // Two separate peers with the same password but each with its own pairing keys, so an answer to
  // one cannot satisfy the other.
  AgentPeer displaced, current;
  engine.onText(text("joined"));
  std::vector<event::SendText> answers = only<event::SendText>(engine.onText(displaced.pake()));
  // The loop is over a vector of copies made by only(), which lives as long as the loop, so the
  // temporary event list it was drawn from may go away.
  for (auto& answer : only<event::SendText>(engine.onText(current.pake())))
    answers.push_back(answer);
  ASSERT_EQ(answers.size(), 2u);
  // The latest answer pairs with the current agent; the earlier one only with the displaced one.
  EXPECT_TRUE(current.verify(answers[1].text));
  EXPECT_FALSE(current.verify(answers[0].text));
  Events refused = engine.onText(text("auth_failed"));
  expectPhase(refused, Phase::failed, reason::kPairingInterrupted);
  // The cause tells this refusal apart from other ways the pairing can be interrupted, which a
  // check of the reason text alone would not.
  EXPECT_EQ(only<event::PhaseChanged>(refused)[0].cause, Cause::refused);
}

// The proof works both ways: the viewer must also refuse an agent whose tag does not check out.
// Each of the four bad tags has to end in the same reason and leave the engine unable to seal.
TEST(ViewerEngine, AgentThatCannotProveThePasswordFails) {
  enum class Tag { otherPassword, cutShort, notBase64, beforePake };
  for (Tag tag : {Tag::otherPassword, Tag::cutShort, Tag::notBase64, Tag::beforePake}) {
    SCOPED_TRACE(static_cast<int>(tag));
    Engine engine{std::string(kMachine), std::string(kPassword)};
    // An agent that does not know the password still answers pake_ok with the tag of its keys.
    AgentPeer agent(tag == Tag::otherPassword ? "11111111" : kPassword);
    engine.onText(text("joined"));
    wire::Message pakeOk = msg("pake_ok");
    if (tag == Tag::beforePake) {
      // The tag is valid base64 of 32 bytes, but no offer came first, so the engine has no pairing
      // to check it against.
      pakeOk.Confirm = base64Encode(std::string(32, 'y'));
    } else {
      std::vector<event::SendText> sent = only<event::SendText>(engine.onText(agent.pake()));
      ASSERT_EQ(sent.size(), 1u);
      // Only the agent with the other password rejects the viewer's answer. In the remaining cases
      // that half of the pairing succeeds, and the damage done to the tag below is the sole reason
      // to fail.
      EXPECT_EQ(agent.verify(sent[0].text), tag != Tag::otherPassword);
      pakeOk = wire::decode(agent.pakeOk()).value();
      // Keeps the first 31 bytes of the genuine tag. Every byte left is correct, so a comparison
      // that stopped at the shorter length would accept it.
      if (tag == Tag::cutShort) pakeOk.Confirm = base64Encode(base64Decode(pakeOk.Confirm)->substr(0, 31));
      if (tag == Tag::notBase64) pakeOk.Confirm = "***";
    }
    expectPhase(engine.onText(wire::encode(pakeOk)), Phase::failed, reason::kAgentUnproven);
    EXPECT_FALSE(engine.ack().ok());
  }
}

TEST(ViewerEngine, BadPairingDataFailsWithoutAnswer) {
  // A real session id and a real public element, so each row below spoils one field only and the
  // other cannot be what makes the engine fail.
  const std::string goodSid = base64Encode(secure::NewSessionID());
  const std::string goodPub = base64Encode(secure::NewParty(kMachine, kPassword, "s").Y);
  struct Case {
    const char* name;
    std::string sid;
    std::string pub;
  } cases[] = {
      {"sid not base64", "not base64!", goodPub},
      {"pub not base64", goodSid, "AAAA="},
      {"pub of 31 bytes", goodSid, base64Encode(std::string(31, '\x01'))},
      {"pub is the identity", goodSid, base64Encode(std::string(32, '\0'))},
      {"pub not canonical", goodSid, base64Encode(std::string(32, '\xff'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine{std::string(kMachine), std::string(kPassword)};
    wire::Message m = msg("pake");
    m.Sid = c.sid;
    m.Pub = c.pub;
    // No "joined" is sent first; the offer is judged by itself. The same call must both fail the
    // session and send nothing, so no answer is ever computed from a bad element.
    Events e = engine.onText(wire::encode(m));
    EXPECT_TRUE(only<event::SendText>(e).empty());
    expectPhase(e, Phase::failed, reason::kBadPairing);
  }
}

// These messages come in clear text and end the session at whatever stage it has reached. The
// reason is the text sent along with the message, and the engine's own wording where there is
// none.
TEST(ViewerEngine, RelayAndAgentEndings) {
  auto withError = [](std::string type, std::string error) {
    wire::Message m = msg(std::move(type));
    m.Error = std::move(error);
    return wire::encode(m);
  };
  struct Case {
    const char* name;
    std::string frame;
    Phase phase;
    std::string reason;
  } cases[] = {
      {"denied with text", withError("denied", "O acesso foi recusado no computador remoto."), Phase::failed,
       "O acesso foi recusado no computador remoto."},
      {"denied without text", text("denied"), Phase::failed, std::string(reason::kRefused)},
      {"relay error", withError("error", "Computador offline"), Phase::failed, "Computador offline"},
      {"ended", text("ended"), Phase::ended, std::string(reason::kRemoteEnded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of the four endings runs on a session that has only joined and on a live one, eight
    // fresh sessions in total, because a finished engine cannot be used again.
    for (bool live : {false, true}) {
      Session s;
      if (live) {
        s.toLive();
      } else {
        s.engine.onText(text("joined"));
      }
      expectPhase(s.engine.onText(c.frame), c.phase, c.reason);
      EXPECT_FALSE(s.engine.ack().ok());
      // Final: nothing afterwards moves it, not even a close.
      EXPECT_TRUE(s.engine.onText(text("ended")).empty());
      EXPECT_TRUE(s.engine.onClosed().empty());
      // The first reason stays in place, so the later "ended" and the close do not overwrite what
      // the user is told.
      EXPECT_EQ(s.engine.reason(), c.reason);
    }
  }
}

// The same call gives a different outcome by phase: losing the connection before the stream starts
// is a failure, while losing it once live is an ordinary end.
TEST(ViewerEngine, ConnectionLossDependsOnHowFarTheSessionGot) {
  {
    // Closed before a single message has arrived, not even "joined".
    Engine engine{std::string(kMachine), std::string(kPassword)};
    expectPhase(engine.onClosed(), Phase::failed, reason::kClosedBeforeLive);
  }
  {
    Session s;
    s.toAwaitingApproval();
    expectPhase(s.engine.onClosed(), Phase::failed, reason::kClosedBeforeLive);
  }
  {
    Session s;
    s.toLive();
    expectPhase(s.engine.onClosed(), Phase::ended, reason::kClosedWhileLive);
    Result<std::string> late = s.engine.ack();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), ErrNotActive);
  }
}

// The first ending wins. After end() a fail() raises no event, and a frame that the agent sealed
// correctly is not passed up either.
TEST(ViewerEngine, EndAndFailFromThisSideAreFinal) {
  Session s;
  s.toLive();
  expectPhase(s.engine.end(Cause::endedHere), Phase::ended, "encerrada por você");
  EXPECT_FALSE(s.engine.ack().ok());
  EXPECT_TRUE(s.engine.fail(Cause::unreachable).empty());
  EXPECT_TRUE(s.engine.onBinary(s.agent.seal(secure::kKindFrame, "late")).empty());
  EXPECT_EQ(s.engine.phase(), Phase::ended);

  // A fresh engine that has seen no message can be failed straight away, as when no connection
  // could be made.
  Engine unreachable{std::string(kMachine), std::string(kPassword)};
  expectPhase(unreachable.fail(Cause::unreachable), Phase::failed, reason::kUnreachable);
}

// Without a channel there is nothing to open a sealed message with, so stray binary data is
// dropped and not taken for tampering, unlike in awaitingApproval.
TEST(ViewerEngine, SealedFramesBeforeThePairingAreIgnored) {
  Session s;
  s.engine.onText(text("joined"));
  std::string stray(64, '\x07');
  EXPECT_TRUE(s.engine.onBinary(stray).empty());
  EXPECT_TRUE(s.engine.onBinary("").empty());
  EXPECT_EQ(s.engine.phase(), Phase::verifying);

  // The pairing still completes, and the first real sealed message opens at counter 0.
  ASSERT_TRUE(s.agent.verify(s.viewerPake()));
  // auth_ok is left out on purpose of the sequence: the agent's proof is enough to complete the
  // pairing without it.
  s.engine.onText(s.agent.pakeOk());
  s.engine.onBinary(s.agent.screen(800, 600));
  EXPECT_EQ(s.engine.phase(), Phase::live);
}

TEST(ViewerEngine, TamperedReplayedOrReorderedSealedMessagesEndTheSession) {
  enum class Fault { flipBit, replay, reorder, reflect };
  for (Fault fault : {Fault::flipBit, Fault::replay, Fault::reorder, Fault::reflect}) {
    SCOPED_TRACE(static_cast<int>(fault));
    Session s;
    s.toAwaitingApproval();  // from here on a sealed message that fails to open is an attack
    std::string screen = s.agent.screen(1600, 900);
    // Both messages are sealed before any is delivered, so the screen has counter 0 and the frame
    // counter 1. Each case then chooses what the engine gets to see.
    std::string frame = s.agent.seal(secure::kKindFrame, "jpeg");
    Events e;
    switch (fault) {
      case Fault::flipBit:
        // Byte 20 lies beyond the 8-byte counter, so the counter is still the expected one and the
        // altered content has to be what gives the message away.
        screen[20] ^= 0x01;
        e = s.engine.onBinary(screen);
        break;
      case Fault::replay:
        // The first delivery is accepted and its events, the change to live among them, are
        // dropped. The second still carries counter 0 where 1 is expected.
        s.engine.onBinary(screen);
        e = s.engine.onBinary(screen);
        break;
      case Fault::reorder:
        // The frame carries counter 1 while the engine still waits for 0, because the screen was
        // held back.
        e = s.engine.onBinary(frame);
        break;
      case Fault::reflect: {
        // The viewer's own second message carries the counter it expects next, so only the key
        // and the direction byte can refuse it.
        s.engine.onBinary(screen);
        (void)s.engine.ack();
        // The screen moved the engine on to expect 1. The ack thrown away above was the viewer's
        // number 0, so this one is number 1 and its counter fits.
        e = s.engine.onBinary(s.engine.ack().value());
        break;
      }
    }
    expectPhase(e, Phase::failed, reason::kTampered);
    EXPECT_FALSE(s.engine.ack().ok());
  }
}

// A sealed message that opens but makes no sense is dropped without ending the session, since its
// seal proves it came from the agent. That differs from one that does not open, which is fatal.
TEST(ViewerEngine, MalformedMessagesAreDroppedWhole) {
  Session s;
  s.toLive();
  // A known key of the wrong JSON kind drops the whole message, sealed or clear.
  EXPECT_TRUE(s.engine.onBinary(s.agent.seal(secure::kKindControl, R"({"type":"chat","text":5})")).empty());
  // The type is right and only the fractional width is wrong. The width check further down shows
  // that nothing of the message was applied.
  EXPECT_TRUE(
      s.engine.onBinary(s.agent.seal(secure::kKindControl, R"({"type":"screen","width":1.5})")).empty());
  EXPECT_TRUE(s.engine.onBinary(s.agent.seal(secure::kKindControl, "not json")).empty());
  // With a proper error text this would end the session, so staying live shows that it was dropped
  // before its type was acted on.
  EXPECT_TRUE(s.engine.onText(R"({"type":"ended","error":false})").empty());
  EXPECT_TRUE(s.engine.onText("[]").empty());
  EXPECT_EQ(s.engine.phase(), Phase::live);
  EXPECT_EQ(s.engine.screen().width, 1600);
  // The channel is still in step.
  EXPECT_EQ(only<event::Frame>(s.engine.onBinary(s.agent.seal(secure::kKindFrame, "j"))).size(), 1u);
}

TEST(ViewerEngine, OversizedClearMessagesAreDroppedUnread) {
  Session s;
  s.toLive();
  std::string ended = R"({"type":"ended","error":""})";
  // The spaces go in just before the closing brace, where JSON allows them, so the message stays
  // well formed. At 27 bytes over the limit, its size is the only ground for dropping it.
  ended.insert(ended.size() - 1, std::string(kMaxClearBytes, ' '));
  EXPECT_TRUE(s.engine.onText(ended).empty());
  EXPECT_EQ(s.engine.phase(), Phase::live);
  // The same kind of message at a normal size still works, so the drop left the engine listening.
  EXPECT_FALSE(s.engine.onText(R"({"type":"ended"})").empty());
  EXPECT_EQ(s.engine.phase(), Phase::ended);
}

TEST(ViewerEngine, OversizedControlMessagesAreDroppedUnreadAndTheSessionGoesOn) {
  Session s;
  s.toLive();
  // Builds a chat message of exactly the given size. The wrapper takes 25 bytes and the rest is
  // filled with x, so the size asked for must be at least 25 or the unsigned subtraction wraps
  // round.
  auto chatOf = [](std::size_t bytes) {
    const std::string wrapper = R"({"type":"chat","text":""})";
    std::string text(bytes - wrapper.size(), 'x');
    return R"({"type":"chat","text":")" + text + "\"}";
  };
  const std::string atLimit = chatOf(kMaxControlBytes);
  ASSERT_EQ(atLimit.size(), kMaxControlBytes);
  EXPECT_EQ(only<event::Chat>(s.engine.onBinary(s.agent.seal(secure::kKindControl, atLimit))).size(), 1u);
  // One byte above the limit, where the message just before was exactly on it and was passed up.
  // It is opened before being dropped, so the counter moves on and the next message still fits.
  EXPECT_TRUE(s.engine.onBinary(s.agent.seal(secure::kKindControl, chatOf(kMaxControlBytes + 1))).empty());
  EXPECT_EQ(s.engine.phase(), Phase::live);
  // Frames and file pieces are not control messages and keep their own bounds.
  EXPECT_EQ(only<event::Frame>(
                s.engine.onBinary(s.agent.seal(secure::kKindFrame, std::string(kMaxControlBytes + 1, 'j'))))
                .size(),
            1u);
}

TEST(ViewerEngine, PairingMessagesAfterTheChannelExistsAreIgnored) {
  Session s;
  s.toAwaitingApproval();
  // Another peer with its own keys, so answering its offer would mean starting a second pairing
  // over the one already made.
  AgentPeer replayed;
  EXPECT_TRUE(s.engine.onText(replayed.pake()).empty()) << "the password is already forgotten";
  // Clear messages like this one carry no seal, and by now the agent has proved itself, so a late
  // refusal cannot undo the pairing.
  EXPECT_TRUE(s.engine.onText(text("auth_failed")).empty());
  EXPECT_TRUE(s.engine.onText(text("pake_ok")).empty());
  EXPECT_EQ(s.engine.phase(), Phase::awaitingApproval);
  // The original agent's channel still opens, which shows that none of the three messages
  // disturbed its keys or counter.
  s.engine.onBinary(s.agent.screen(1600, 900));
  EXPECT_EQ(s.engine.phase(), Phase::live);
}

// The daemon seals from command and acknowledgement threads while its reader opens: the two
// halves of the channel must not get in each other's way.
TEST(ViewerEngine, SealingRunsAlongsideReading) {
  Session s;
  s.toLive();
  constexpr int kCount = 300;
  // All frames are sealed before the thread starts, so the agent is used by one thread at a time
  // and only the engine is shared between the two.
  std::vector<std::string> incoming;
  for (int i = 0; i < kCount; ++i)
    incoming.push_back(s.agent.seal(secure::kKindFrame, std::string(1000, 'f')));

  std::vector<std::string> outgoing;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i)
      outgoing.push_back(s.engine.ack().value());
  });
  int frames = 0;
  for (const std::string& sealed : incoming)
    frames += static_cast<int>(only<event::Frame>(s.engine.onBinary(sealed)).size());
  // The writer alone touches outgoing until this join. Reading it earlier would be a data race.
  writer.join();

  EXPECT_EQ(frames, kCount);
  EXPECT_EQ(s.engine.phase(), Phase::live);
  // Opened in the order they were sealed, counters 0 to 299. A number skipped or used twice while
  // the reader was running would make one of these fail.
  for (const std::string& sealed : outgoing)
    EXPECT_EQ(s.agent.openJSON(sealed).Type, "ack");
}

}  // namespace
}  // namespace vn::viewer
