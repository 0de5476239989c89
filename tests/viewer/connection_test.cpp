// The connection driver on a recorded socket, against an agent that pairs and seals with the real
// crypto code: every end of a session with its cause, the writer's bounds, and a blocked socket
// that holds up the writer but never a caller of post().
#include "internal/viewer/connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "internal/viewer/messages.h"
#include "tests/viewer/agent_peer.h"
#include "tests/viewer/fake_socket.h"

namespace vn::viewer {
namespace {

using namespace std::chrono_literals;
using testing::AgentPeer;
using testing::FakeSocket;
using testing::SocketState;

// Keeps a copy of every event the connection reports and lets the test thread wait for one. Events
// are not consumed, so a wait also succeeds for something that arrived before it began. The
// Harness below feeds it from the connection's callback, plays relay and agent on a fake socket,
// and walks the session through pairing and approval. The tests then check the order of events,
// what was written, and how each session ended.
class Recorder {
 public:
  void record(Event& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    cv_.notify_all();
  }
  // Waits (bounded) for an event that `match` accepts; true when one came.
  bool waitFor(const std::function<bool(const Event&)>& match) {
    std::unique_lock lock(mutex_);
    // `match` is called with the mutex held, over the whole history each time, so it must not call
    // back into this Recorder.
    return cv_.wait_for(lock, 5s, [&] {
      for (const Event& e : events_)
        if (match(e)) return true;
      return false;
    });
  }
  // True once the phase has been reported at any time, even if the session has since moved on; use
  // connection->phase() for the current one.
  bool waitPhase(Phase phase) {
    return waitFor([phase](const Event& e) {
      auto* change = std::get_if<event::PhaseChanged>(&e);
      return change && change->phase == phase;
    });
  }
  // Returns a copy, so that callers can walk it without the lock while more events arrive.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A connection with its socket, agent and recorder, ready to start. `connection` is declared last
// and so destroyed first, while the members its callbacks use through `this` still exist. The
// caller's options keep their queue bounds and ack mode; addresses, credentials and the dialer are
// overwritten. A `dialOk` that returns false makes the dial fail.
struct Harness {
  explicit Harness(ConnectionOptions options = {},
                   std::function<bool(const net::WebSocketOptions&)> dialOk = {}) {
    // The extra slashes are deliberate: "/relay//" and "/viewer?mode=ai" must be joined as
    // "/relay/viewer?mode=ai", which the first test checks.
    options.relay = "ws://127.0.0.1:9/relay//";
    options.path = "/viewer?mode=ai";
    options.machineID = std::string(testing::kMachine);
    options.password = std::string(testing::kPassword);
    options.accessKey = "chave";
    options.token = "conta";
    options.dial = [this, dialOk](const std::string& url,
                                  const net::WebSocketOptions& o) -> Result<std::unique_ptr<net::WebSocket>> {
      dialedUrl = url;
      if (dialOk && !dialOk(o)) return Error{"sem rota"};
      // The connection owns the FakeSocket, but its state is shared with `socket`, so the test can
      // go on delivering, holding and inspecting after the handover.
      return std::unique_ptr<net::WebSocket>(std::make_unique<FakeSocket>(socket));
    };
    connection = std::make_unique<Connection>(std::move(options), [this](Event& e) { recorder.record(e); });
  }

  // Plays relay and agent up to a proven pairing. Each delivery depends on the step before it: the
  // viewer's answer is the second message written, after the join, and verify() must see it before
  // pakeOk(), which uses the keys that verify() derives.
  void toAwaitingApproval() {
    connection->start();
    ASSERT_EQ(socket->waitWritten(1).size(), 1u);
    socket->deliver(false, testing::text("joined"));
    socket->deliver(false, agent.pake());
    auto written = socket->waitWritten(2);
    ASSERT_EQ(written.size(), 2u);
    ASSERT_TRUE(agent.verify(written[1].data));
    socket->deliver(false, agent.pakeOk());
    ASSERT_TRUE(recorder.waitPhase(Phase::awaitingApproval));
  }
  // The sealed screen message is what turns an approved pairing into a live session. It can be
  // sealed because verify() has created the agent's channel by then.
  void toLive() {
    toAwaitingApproval();
    socket->deliver(true, agent.screen(1600, 900));
    ASSERT_TRUE(recorder.waitPhase(Phase::live));
  }
  // What the agent opens of everything sealed so far, in order (frame acks included).
  std::vector<wire::Message> sealedControl(std::size_t total) {
    std::vector<wire::Message> out;
    for (const auto& m : socket->waitWritten(total))
      if (m.binary) out.push_back(agent.openJSON(m.data));
    return out;
  }

  std::shared_ptr<SocketState> socket = std::make_shared<SocketState>();
  std::string dialedUrl;
  AgentPeer agent;
  Recorder recorder;
  std::unique_ptr<Connection> connection;
};

// Gives the latest phase change in the list, or nothing if there was none; other events may follow
// it.
std::optional<event::PhaseChanged> lastPhase(const std::vector<Event>& events) {
  std::optional<event::PhaseChanged> last;
  for (const Event& e : events)
    if (auto* change = std::get_if<event::PhaseChanged>(&e)) last = *change;
  return last;
}

TEST(ViewerConnection, DialsTheRelayPathAndJoins) {
  Harness h;
  h.connection->start();
  auto written = h.socket->waitWritten(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(h.dialedUrl, "ws://127.0.0.1:9/relay/viewer?mode=ai");
  std::optional<wire::Message> join = wire::decode(written[0].data);
  ASSERT_TRUE(join.has_value());
  EXPECT_FALSE(written[0].binary);
  EXPECT_EQ(join->Type, "join");
  EXPECT_EQ(join->ID, testing::kMachine);
  EXPECT_EQ(join->AccessKey, "chave");
  EXPECT_EQ(join->Token, "conta");
}

// Runs one script per way a session can end, each on a fresh Harness, then checks the same things
// for all: the final event, its cause and reason, the phase, and that later posts are refused.
TEST(ViewerConnection, EverySessionEndCarriesItsCause) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> script;
    Phase phase;
    Cause cause;
    std::string reason;
  };
  // Stops once the viewer has sent its pake and awaits the agent's verdict. The wait for two
  // messages keeps the verdict from arriving before the viewer's answer. verify() is not called
  // here, so the agent has no keys and a script must not use pakeOk().
  auto afterViewerPake = [](Harness& h) {
    h.connection->start();
    h.socket->waitWritten(1);
    h.socket->deliver(false, h.agent.pake());
    h.socket->waitWritten(2);
  };
  const std::vector<Case> cases = {
      {"join cannot be written",
       [](Harness& h) {
         // Set without the socket's mutex because nothing uses the socket until start().
         h.socket->failWrites = true;
         h.connection->start();
       },
       Phase::failed, Cause::unreachable, std::string(reason::kUnreachable)},
      {"relay error",
       [](Harness& h) {
         h.connection->start();
         wire::Message m = testing::msg("error");
         // The relay's own text becomes the reason word for word; the next case has no text and
         // gets the fixed one.
         m.Error = "computador offline";
         h.socket->deliver(false, wire::encode(m));
       },
       Phase::failed, Cause::refused, "computador offline"},
      {"denied without a text",
       [](Harness& h) {
         h.connection->start();
         h.socket->deliver(false, testing::text("denied"));
       },
       Phase::failed, Cause::refused, std::string(reason::kRefused)},
      {"wrong password",
       [&](Harness& h) {
         afterViewerPake(h);
         h.socket->deliver(false, testing::text("auth_failed"));
       },
       Phase::failed, Cause::wrongPassword, std::string(reason::kWrongPassword)},
      {"bad pairing",
       [](Harness& h) {
         h.connection->start();
         wire::Message m = testing::msg("pake");
         // '%' is outside the base64 alphabet, so no session id can be decoded from this.
         m.Sid = "%%%";
         h.socket->deliver(false, wire::encode(m));
       },
       Phase::failed, Cause::badPairing, std::string(reason::kBadPairing)},
      {"agent unproven",
       [&](Harness& h) {
         afterViewerPake(h);
         wire::Message m = testing::msg("pake_ok");
         // Decodes to 32 bytes but was not derived from the pairing keys, so the agent has not
         // proved that it knows the password.
         m.Confirm = encoding::base64Encode(std::string(32, 'x'));
         h.socket->deliver(false, wire::encode(m));
       },
       Phase::failed, Cause::agentUnproven, std::string(reason::kAgentUnproven)},
      {"closed before live",
       [](Harness& h) {
         // The pairing has succeeded but no screen message came, so a hang-up counts as a failure.
         // The same hang-up after toLive() is an ordinary end.
         h.toAwaitingApproval();
         h.socket->hangUp();
       },
       Phase::failed, Cause::closedBeforeLive, std::string(reason::kClosedBeforeLive)},
      {"tampered",
       [](Harness& h) {
         h.toLive();
         // Sent as binary like a sealed frame, but not sealed by the agent's channel, so it cannot
         // be opened.
         h.socket->deliver(true, std::string(40, '\x01'));
       },
       Phase::failed, Cause::tampered, std::string(reason::kTampered)},
      {"closed while live",
       [](Harness& h) {
         h.toLive();
         h.socket->hangUp();
       },
       Phase::ended, Cause::closedWhileLive, std::string(reason::kClosedWhileLive)},
      {"remote ended",
       [](Harness& h) {
         h.toLive();
         h.socket->deliver(false, testing::text("ended"));
       },
       Phase::ended, Cause::remoteEnded, std::string(reason::kRemoteEnded)},
      {"ended here",
       [](Harness& h) {
         h.toLive();
         h.connection->end();
       },
       Phase::ended, Cause::endedHere, std::string(reason::kEndedHere)},
      {"ended here with a reason, before start",
       [](Harness& h) {
         // An end() that comes before start() is remembered: starting still finishes the session
         // and reports the caller's text instead of the fixed reason.
         h.connection->end(Cause::endedHere, "fechada");
         h.connection->start();
       },
       Phase::ended, Cause::endedHere, "fechada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.script(h);
    ASSERT_TRUE(h.connection->waitFinished(5s));
    std::vector<Event> events = h.recorder.events();
    ASSERT_FALSE(events.empty());
    // Nothing may be reported after the closing phase change, so the last event itself is checked
    // rather than the last phase found.
    auto* final = std::get_if<event::PhaseChanged>(&events.back());
    ASSERT_NE(final, nullptr) << "the last event ends the session";
    EXPECT_EQ(final->phase, c.phase) << phaseName(final->phase);
    EXPECT_EQ(final->cause, c.cause) << causeName(final->cause);
    EXPECT_EQ(final->reason, c.reason);
    EXPECT_EQ(h.connection->phase(), c.phase);
    EXPECT_EQ(h.connection->post(chat("tarde")).error(), ErrNotActive);
  }
}

TEST(ViewerConnection, UnreachableRelayAndADialEndedHere) {
  {
    // The dialer fails with "sem rota", yet the reason expected below is the fixed text for an
    // unreachable relay.
    Harness h({}, [](const net::WebSocketOptions&) { return false; });
    h.connection->start();
    ASSERT_TRUE(h.connection->waitFinished(5s));
    auto last = lastPhase(h.recorder.events());
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->cause, Cause::unreachable);
    EXPECT_EQ(last->reason, reason::kUnreachable);
  }
  {
    // A dial that only gives up when cancelled: end() must reach it.
    std::promise<void> dialing;
    Harness h({}, [&dialing](const net::WebSocketOptions& o) {
      // Tells the test that the dial is under way. A promise can be set once, so a second dial
      // attempt would throw here.
      dialing.set_value();
      // Polls for cancellation every 10 ms, 500 times at most, so a cancel that does not arrive
      // ends the loop after about 5 seconds instead of hanging the test.
      for (int i = 0; i < 500 && !(o.cancel && o.cancel->cancelled()); ++i)
        std::this_thread::sleep_for(10ms);
      return false;
    });
    h.connection->start();
    // Without this wait, end() could come before the dial and the cancellation would go untested.
    ASSERT_EQ(dialing.get_future().wait_for(5s), std::future_status::ready);
    h.connection->end();
    ASSERT_TRUE(h.connection->waitFinished(5s));
    auto last = lastPhase(h.recorder.events());
    ASSERT_TRUE(last.has_value());
    // The dial returns a failure here too, but the user's end takes precedence over
    // Cause::unreachable.
    EXPECT_EQ(last->phase, Phase::ended);
    EXPECT_EQ(last->cause, Cause::endedHere);
  }
}

TEST(ViewerConnection, NothingIsSealedBeforeTheSessionIsLive) {
  Harness h;
  h.toAwaitingApproval();
  // Pairing is complete and both sides have keys, but approval is still pending, so post() and
  // send() both refuse.
  EXPECT_EQ(h.connection->post(chat("cedo")).error(), ErrNotActive);
  EXPECT_EQ(h.connection->send(chat("cedo")).error(), ErrNotActive);
  EXPECT_EQ(h.socket->waitWritten(2).size(), 2u) << "join and pake only";
}

TEST(ViewerConnection, FramesAreAcknowledgedHereOrByTheUser) {
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic" : "by the user");
    ConnectionOptions options;
    options.ackFrames = automatic;
    Harness h(options);
    h.toLive();
    h.socket->deliver(true, h.agent.seal(secure::kKindFrame, "jpeg-1"));
    ASSERT_TRUE(h.recorder.waitFor([](const Event& e) {
      auto* frame = std::get_if<event::Frame>(&e);
      return frame && frame->jpeg == "jpeg-1" && frame->first;
    }));
    if (!automatic) {
      // Nothing owed is written until the user says so: a chat posted now goes out alone.
      ASSERT_TRUE(h.connection->send(chat("antes")).ok());
      // send() has returned, so the chat is already written and the order "chat", "ack" is
      // certain.
      h.connection->postFrameAck();
    }
    // Join and pake make two messages; the ack makes three, and in the manual case the chat makes
    // four.
    std::vector<wire::Message> sealed = h.sealedControl(automatic ? 3 : 4);
    std::vector<std::string> types;
    for (const auto& m : sealed)
      types.push_back(m.Type);
    const std::vector<std::string> expected =
        automatic ? std::vector<std::string>{"ack"} : std::vector<std::string>{"chat", "ack"};
    EXPECT_EQ(types, expected);
  }
}

TEST(ViewerConnection, ABlockedWriteNeverBlocksPostAndTheQueueIsBounded) {
  ConnectionOptions options;
  options.queueMessages = 3;
  options.queueBytes = 1000;
  Harness h(options);
  h.toLive();
  // Held only after toLive(), since the handshake needs its writes to go through.
  h.socket->hold(true);

  std::mutex mutex;
  std::vector<std::string> completed;
  // Builds a completion callback that records the name, with the error text added on failure, so a
  // clean name in `completed` means the write succeeded.
  auto note = [&](std::string name) {
    return [&, name](const Status& s) {
      std::lock_guard lock(mutex);
      completed.push_back(name + (s ? "" : ": " + s.error().text));
    };
  };
  ASSERT_TRUE(h.connection->post(chat("primeira"), note("primeira")).ok());
  // The writer must have taken "primeira" out of the queue first. Otherwise it would use one of
  // the three places and "c" would be refused.
  ASSERT_TRUE(h.socket->waitHeld(1)) << "the writer sits in a socket write";

  // The writer is stuck; posting still answers at once, up to the bound on count...
  for (const char* name : {"a", "b", "c"})
    EXPECT_TRUE(h.connection->post(chat(name), note(name)).ok()) << name;
  EXPECT_EQ(h.connection->post(chat("d"), note("d")).error(), ErrQueueFull);
  // ...and acknowledgements take no room: only the newest download total waits.
  h.connection->postDownloadAck(10);
  // Download acks carry a running total, so 20 replaces the waiting 10 and a single ack is
  // written.
  h.connection->postDownloadAck(20);

  h.socket->hold(false);
  // Two plain messages, join and pake, then five sealed ones: "primeira", the download ack, "a",
  // "b" and "c".
  std::vector<wire::Message> sealed = h.sealedControl(2 + 5);
  ASSERT_EQ(sealed.size(), 5u);
  EXPECT_EQ(sealed[0].Text, "primeira");
  // The ack was posted after the three chats but is written before them: acknowledgements go ahead
  // of the queue.
  EXPECT_EQ(sealed[1].Type, "download");
  EXPECT_EQ(sealed[1].Size, 20);
  EXPECT_EQ(sealed[2].Text, "a");
  EXPECT_EQ(sealed[3].Text, "b");
  EXPECT_EQ(sealed[4].Text, "c");
  // "fim" queues behind the others, so its return shows that they are done and `completed` can be
  // compared without a further wait.
  ASSERT_TRUE(h.connection->send(chat("fim")).ok()) << "send returns once written";
  std::lock_guard lock(mutex);
  // "d" is missing because a refused post() reports through its return value and does not call the
  // callback.
  EXPECT_EQ(completed, (std::vector<std::string>{"primeira", "a", "b", "c"}));
}

TEST(ViewerConnection, TheQueueIsBoundedInBytes) {
  ConnectionOptions options;
  options.queueBytes = 100;
  Harness h(options);
  h.toLive();
  h.socket->hold(true);
  ASSERT_TRUE(h.connection->post(chat("primeira")).ok());
  // Once the writer holds "primeira", it no longer counts towards the 100 bytes.
  ASSERT_TRUE(h.socket->waitHeld(1));
  EXPECT_TRUE(h.connection->post(Outgoing::file(std::string(60, 'x'))).ok());
  // 60 + 60 would be 120, over the bound of 100. The refused piece takes no room, so the 40 bytes
  // below still fit, and they bring the queue to exactly 100, which is allowed.
  EXPECT_EQ(h.connection->post(Outgoing::file(std::string(60, 'y'))).error(), ErrQueueFull);
  EXPECT_TRUE(h.connection->post(Outgoing::file(std::string(40, 'z'))).ok());
  h.socket->hold(false);
}

TEST(ViewerConnection, EndingRefusesWhatWaitsAndWhatComesLater) {
  Harness h;
  h.toLive();
  h.socket->hold(true);
  // One message stuck in a socket write and one still queued: end() must complete both, each in
  // its own way.
  std::promise<Status> held, queued;
  ASSERT_TRUE(h.connection->post(chat("presa"), [&](const Status& s) { held.set_value(s); }).ok());
  ASSERT_TRUE(h.socket->waitHeld(1));
  ASSERT_TRUE(h.connection->post(chat("na fila"), [&](const Status& s) { queued.set_value(s); }).ok());
  h.connection->end();
  auto queuedOutcome = queued.get_future();
  ASSERT_EQ(queuedOutcome.wait_for(5s), std::future_status::ready);
  // The queued message is refused without reaching the socket, hence ErrNotActive; the held one
  // fails with whatever the broken write returns, so only its failure is checked.
  EXPECT_EQ(queuedOutcome.get().error(), ErrNotActive);
  auto heldOutcome = held.get_future();
  ASSERT_EQ(heldOutcome.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(heldOutcome.get().ok()) << "the socket closed under the held write";
  EXPECT_EQ(h.connection->post(chat("depois")).error(), ErrNotActive);
  EXPECT_EQ(h.connection->send(chat("depois")).error(), ErrNotActive);
  // Stopping after end() must leave the recorded cause as it was.
  h.connection->stop();
  auto last = lastPhase(h.recorder.events());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->cause, Cause::endedHere);
}

TEST(ViewerConnection, AFailedWriteIsReportedAndEndsTheSession) {
  Harness h;
  h.toLive();
  {
    // The session is running, so the flag is changed under the socket's mutex.
    std::lock_guard lock(h.socket->mutex);
    h.socket->failWrites = true;
  }
  Status sent = h.connection->send(chat("perdida"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text, "conexão fechada");
  ASSERT_TRUE(h.connection->waitFinished(5s));
  // A failed write ends a live session with the same cause as a hang-up from the other side.
  EXPECT_EQ(lastPhase(h.recorder.events())->cause, Cause::closedWhileLive);
}

}  // namespace
}  // namespace vn::viewer
