#include "devtools/server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>

#include "devtools/server/faults.h"
#include "internal/base/log.h"
#include "internal/net/string_read_buffer.h"
#include "internal/net/whole_frame_reads.h"

namespace vn::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;
// Makes an operation return its error code as the first tuple element instead of throwing, hence
// the "auto [ec, n]" at the calls. An unchecked ec is a silently lost error.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// 32 MiB. A longer incoming message makes the read fail, which ends that connection.
constexpr std::size_t kMaxMessageBytes = 32u << 20;
// Above this much queued for one side, the other side's reader waits: the relay never buffers
// without bound for a slow peer.
constexpr std::size_t kHighWater = 4u << 20;
constexpr auto kFirstMessageLimit = std::chrono::seconds(15);
constexpr std::size_t kMessageLog = 200;
// How long a viewer that the relay has ended may take to receive its last messages and the close.
constexpr auto kDrainLimit = std::chrono::seconds(10);

awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(nothrow);
}

struct Incoming {
  bool binary = false;
  std::string data;
};

// Buffers of forwarded file pieces, kept once written so that the next messages are read straight
// into them: a stream of large messages then costs no allocation and, as a spare keeps its bytes
// (free room for the next read), no zero-fill either. The relay runs on one thread.
class Spares {
 public:
  // The string returned may still hold the bytes of an older message, up to its old size. They are
  // room to read into, not content.
  std::string take() {
    if (spares_.empty()) return {};
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }
  // A short message's buffer is let go: a file piece read into it would pay for growing it.
  void give(std::string spent) {
    // Size is tested as well as capacity because the bytes present are the room the next read gets
    // for free. With 16 spares of at most 2 MiB each, the pool holds no more than 32 MiB.
    if (spares_.size() < kKept && spent.capacity() <= kLargest && spent.size() >= vn::net::kLargeMessage)
      spares_.push_back(std::move(spent));
  }

 private:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kLargest = 2u << 20;
  std::vector<std::string> spares_;
};

// One pool for all peers, without a lock: it relies on the io_context being run by a single
// thread.
Spares& spares() {
  static Spares pool;
  return pool;
}

// One WebSocket peer of the relay: a bounded-by-backpressure outgoing queue drained by its own
// writer, so that a sender never waits on another connection's network.
class Peer {
 public:
  virtual ~Peer() = default;

  // Queues a message and returns at once. After closeAfterFlush or abort the message is silently
  // dropped. The delay sets an earliest time, but order is kept, so a delayed message also holds
  // back those queued behind it.
  void send(bool binary, std::string data, std::chrono::milliseconds delay = {}) {
    if (closing_ || dead_) return;
    queuedBytes_ += data.size();
    queue_.push_back({binary, std::move(data), std::chrono::steady_clock::now() + delay});
    // Wakes the writer if it is waiting on the timer. If it is in the middle of a write, this does
    // nothing and nothing is lost, since the writer looks at the queue again before it next waits.
    wake_.cancel();
  }
  // Sends what is queued, then a close frame.
  void closeAfterFlush() {
    closing_ = true;
    wake_.cancel();
  }
  virtual void abort() = 0;
  virtual awaitable<std::optional<Incoming>> read() = 0;

  bool dead() const { return dead_; }
  asio::any_io_executor executor() { return wake_.get_executor(); }
  std::size_t queuedBytes() const { return queuedBytes_; }
  const std::string& ip() const { return ip_; }

 protected:
  struct Outgoing {
    bool binary;
    std::string data;
    SteadyTime notBefore;
  };
  Peer(asio::any_io_executor ex, std::string ip) : wake_(ex), ip_(std::move(ip)) {}

  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;
  bool dead_ = false;
  asio::steady_timer wake_;
  std::string ip_;
};

// Over plain TCP a peer's large frames wake the relay once each, not once per segment.
template <class Stream>
struct FrameReads {
  using type = Stream;
};
template <>
struct FrameReads<beast::tcp_stream> {
  using type = vn::net::WholeFrameReads<beast::tcp_stream>;
};

template <class Stream>
class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  // The base is built first, so the executor is taken from the stream before the stream is moved
  // into ws_.
  WsPeer(Stream&& stream, std::string ip)
      : Peer(stream.get_executor(), std::move(ip)), ws_(std::move(stream)) {
    ws_.read_message_max(kMaxMessageBytes);
    // Forward each message as the one frame it came in, written in large pieces, instead of
    // re-splitting it into 4 KiB frames.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(256 * 1024);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  }

  // Takes the request that serve has already read from the stream; the handshake cannot read it a
  // second time. Must succeed before the writer is started.
  awaitable<bool> accept(const http::request<http::string_body>& request) {
    auto [ec] = co_await ws_.async_accept(request, nothrow);
    co_return !ec;
  }

  // Closes the socket without a close frame and drops what is queued. Pending reads and writes
  // then end with an error, and the cancel releases a writer waiting on the timer, so both
  // coroutines finish. The dead_ test makes repeated calls harmless.
  void abort() override {
    if (dead_) return;
    dead_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    wake_.cancel();
  }

  // Returns nothing on any error, a normal close included, so callers treat that as the end of the
  // connection.
  awaitable<std::optional<Incoming>> read() override {
    std::string data = spares().take();
    vn::net::StringReadBuffer buffer(data);
    auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
    if (ec) co_return std::nullopt;
    // A short message (an acknowledgement) that landed in a file piece's buffer is copied out and
    // the buffer kept whole for the next piece.
    Incoming in{ws_.got_binary(), vn::net::takeMessage(data, buffer.size())};
    // Empty here means the buffer itself left with the message, so there is nothing to give back.
    if (!data.empty()) spares().give(std::move(data));
    co_return in;
  }

  // Once the handshake is done, data messages and the close are sent from here alone, which keeps
  // to the one-write-at-a-time rule of a Beast stream. It runs detached, so it holds a reference
  // to its own peer until it returns.
  awaitable<void> writer() {
    auto self = this->shared_from_this();
    for (;;) {
      while (queue_.empty() && !closing_ && !dead_) {
        // An expiry that is never reached turns the timer into a signal: the wait ends when send,
        // closeAfterFlush or abort cancels it. The loop then tests the state again, as the wake-up
        // does not say which it was.
        wake_.expires_at(SteadyTime::max());
        co_await wake_.async_wait(nothrow);
      }
      if (dead_) co_return;
      // The peer is alive and nothing is queued, so closing_ must be what ended the wait. Testing
      // the queue first is what gets the last messages out before the close frame.
      if (queue_.empty()) {
        co_await ws_.async_close(websocket::close_code::normal, nothrow);
        abort();
        co_return;
      }
      // The loop starts over after the wait, because a new message or an abort may have ended it
      // early. If the first message is due in 200 ms and another is queued after 50 ms, the writer
      // wakes, finds the first not yet due and waits the remaining 150 ms.
      if (queue_.front().notBefore > std::chrono::steady_clock::now()) {
        wake_.expires_at(queue_.front().notBefore);
        co_await wake_.async_wait(nothrow);
        continue;
      }
      Outgoing next = std::move(queue_.front());
      queue_.pop_front();
      // Taken off before the write, so queuedBytes counts what still waits and not the message now
      // going out.
      queuedBytes_ -= next.data.size();
      ws_.binary(next.binary);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(next.data), nothrow);
      if (ec) {
        abort();
        co_return;
      }
      spares().give(std::move(next.data));
    }
  }

 private:
  websocket::stream<typename FrameReads<Stream>::type> ws_;
};

// An agent parses no clear message longer than this. A longer one cannot pass for any message the
// relay looks into, so it goes through unparsed rather than costing the relay a parse of megabytes.
constexpr std::size_t kLongestClearAgentReads = 4u << 10;

// Nothing is returned both for text that cannot be decoded and for text over 4096 bytes; exactly
// 4096 is still parsed.
std::optional<wire::Message> decodeShort(const std::string& text) {
  if (text.size() > kLongestClearAgentReads) return std::nullopt;
  return wire::decode(text);
}

// The relay's own messages to an agent: an agent must be able to trust that they come from here.
bool fromRelayOnly(const std::string& text) {
  auto m = decodeShort(text);
  return m && (m->Type == "registered" || m->Type == "viewer_joined" || m->Type == "viewer_left");
}

// Ends a connection that has not finished by itself within `limit`.
void abortAfter(const std::shared_ptr<Peer>& peer, std::chrono::seconds limit) {
  // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled, when
  // this function returns. The peer is held weakly, so a pending limit does not keep a finished
  // connection in memory.
  auto timer = std::make_shared<asio::steady_timer>(peer->executor(), limit);
  std::weak_ptr<Peer> weak = peer;
  timer->async_wait([timer, weak](beast::error_code ec) {
    if (ec) return;
    if (auto p = weak.lock()) p->abort();
  });
}

std::string encodeType(const std::string& type, const std::string& error = {}, bool trusted = false) {
  wire::Message m;
  m.Type = type;
  m.Error = error;
  m.Trusted = trusted;
  return wire::encode(m);
}

class Relay {
 public:
  explicit Relay(Cloud& cloud) : cloud_(cloud) {}

  awaitable<void> runAgent(std::shared_ptr<Peer> peer);
  awaitable<void> runViewer(std::shared_ptr<Peer> peer, bool aiMode);

  Faults& faults() { return faults_; }
  // Replaces the whole plan, including which faults are already used up, and empties the list that
  // state reports, so that list covers the current plan alone.
  void setFaults(Faults f) {
    faults_ = std::move(f);
    applied_.clear();
  }
  json state() const;

 private:
  // One registered machine. runAgent creates the slot and erases it when its current agent goes,
  // so a slot in use has an agent while the viewer may be absent.
  struct Slot {
    std::shared_ptr<Peer> agent;
    std::shared_ptr<Peer> viewer;
    std::string viewerEmail;
    bool viewerAi = false;
    bool viewerTrusted = false;
    SteadyTime joinedAt;
    int fromAgent = 0, fromViewer = 0;        // messages of the current viewer's session
    int binFromAgent = 0, binFromViewer = 0;  // binary ones among them
    // A binary message withheld by a "reorder" fault until the next one in the same direction has
    // gone out.
    std::optional<std::string> heldFromAgent, heldFromViewer;
    // The agent answers every viewer_joined with one pairing offer (pake, or denied when locked).
    // When a newer viewer displaces one whose pairing is still under way, what the agent sends
    // until its offer for the newer viewer belongs to the displaced one: forwarding it would pair
    // the newer viewer against the wrong offer, and its right password would be refused.
    int joinsSent = 0, offersSeen = 0;
    int staleOffers = 0;          // offers still to come for displaced viewers
    bool dropUntilOffer = false;  // the agent's messages belong to a displaced viewer
  };

  // The pointer is good until the next co_await: another coroutine may erase the slot meanwhile.
  // Adding other slots does not move it, as a std::map keeps its elements in place.
  Slot* slot(const std::string& id) {
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : &it->second;
  }
  void note(const std::string& id, const char* from, const Incoming& in);
  void endViewer(const std::string& id, Slot& s, bool tellViewer, bool tellAgent);
  void forward(const std::string& id, Slot& s, bool fromAgent, Incoming in);
  void closeFaults(Slot& s, const char* when, const char* from, int index);
  awaitable<std::optional<Incoming>> readFirst(const std::shared_ptr<Peer>& peer);
  awaitable<void> waitForRoom(const std::string& id, bool towardViewer);

  Cloud& cloud_;
  Faults faults_;
  std::vector<std::string> applied_;
  std::map<std::string, Slot> slots_;
  std::deque<json> messages_;
};

// Records size and type but not the content, and keeps the latest 200 entries. The type "?" marks
// text that is too long for decodeShort or cannot be decoded.
void Relay::note(const std::string& id, const char* from, const Incoming& in) {
  json entry = {{"id", id}, {"from", from}, {"binary", in.binary}, {"size", in.data.size()}};
  if (!in.binary) {
    auto m = decodeShort(in.data);
    entry["type"] = m ? m->Type : std::string("?");
  }
  messages_.push_back(std::move(entry));
  if (messages_.size() > kMessageLog) messages_.pop_front();
}

json Relay::state() const {
  json machines = json::array();
  for (auto& [id, s] : slots_) {
    machines.push_back({{"id", id},
                        {"online", s.agent != nullptr},
                        {"viewer", s.viewer != nullptr},
                        {"trusted", s.viewerTrusted},
                        {"ai", s.viewerAi},
                        {"fromAgent", s.fromAgent},
                        {"fromViewer", s.fromViewer}});
  }
  return {{"machines", machines},
          {"messages", json(std::vector<json>(messages_.begin(), messages_.end()))},
          {"faultsApplied", applied_}};
}

awaitable<std::optional<Incoming>> Relay::readFirst(const std::shared_ptr<Peer>& peer) {
  // A peer that connects and says nothing is dropped, so no slot is held for ever.
  asio::steady_timer deadline(co_await asio::this_coro::executor, kFirstMessageLimit);
  std::weak_ptr<Peer> weak = peer;
  // Cancelling the timer cannot recall a handler that has already expired and been queued. This
  // flag, shared with the handler, keeps such a late one from aborting a peer that did answer in
  // time.
  auto answered = std::make_shared<bool>(false);
  deadline.async_wait([weak, answered](beast::error_code ec) {
    if (ec || *answered) return;
    if (auto p = weak.lock()) p->abort();
  });
  auto first = co_await peer->read();
  *answered = true;
  deadline.cancel();
  co_return first;
}

// Detaches the current viewer from the slot; without one it does nothing. The agent is told when
// the viewer left by itself, but not after a kick, a takeover or the agent's own end. The viewer's
// coroutines hold their own references, so its queue still drains after the reset.
void Relay::endViewer(const std::string& id, Slot& s, bool tellViewer, bool tellAgent) {
  if (!s.viewer) return;
  // Must come before closeAfterFlush, since send drops whatever arrives once closing has begun.
  if (tellViewer) s.viewer->send(false, encodeType("ended"));
  s.viewer->closeAfterFlush();
  if (tellAgent && s.agent) s.agent->send(false, encodeType("viewer_left"));
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.joinedAt);
  cloud_.recordEnd(id, s.viewerEmail, s.viewer->ip(), seconds.count());
  s.viewer.reset();
  // Withheld messages belong to the session that ended and must not reach the next viewer.
  s.heldFromAgent.reset();
  s.heldFromViewer.reset();
}

// Each close fault works once. "message" faults must also match the sender and its message number;
// for other moments those two are ignored. A fault whose target is not connected stays unused and
// can still apply later.
void Relay::closeFaults(Slot& s, const char* when, const char* from, int index) {
  for (auto& f : faults_.close) {
    if (f.done || f.when != when) continue;
    if (f.when == std::string("message") && (f.from != from || f.index != index)) continue;
    auto& target = f.side == "agent" ? s.agent : s.viewer;
    if (!target) continue;
    f.done = true;
    applied_.push_back("close " + f.side + " " + f.when);
    target->closeAfterFlush();
  }
}

// Counts and logs one message, applies the faults that match and queues the result for the other
// side. It does not suspend, so the slot reference stays valid throughout. With no target the
// message is still counted but goes nowhere.
void Relay::forward(const std::string& id, Slot& s, bool fromAgent, Incoming in) {
  const char* from = fromAgent ? "agent" : "viewer";
  note(id, from, in);
  auto& target = fromAgent ? s.viewer : s.agent;
  auto delay =
      std::chrono::milliseconds(fromAgent ? faults_.delayAgentToViewerMs : faults_.delayViewerToAgentMs);
  // Incremented before use, so numbering starts at 1. It counts text and binary together, while
  // binIndex below counts binary alone: after a text and two binary messages, the last one is
  // number 3 for close faults and number 2 for binary faults.
  int index = ++(fromAgent ? s.fromAgent : s.fromViewer);
  if (!in.binary) {
    if (target) target->send(false, std::move(in.data), delay);
    closeFaults(s, "message", from, index);
    return;
  }
  int binIndex = ++(fromAgent ? s.binFromAgent : s.binFromViewer);
  auto& held = fromAgent ? s.heldFromAgent : s.heldFromViewer;
  // 1 forwards, 0 drops, 2 replays and -1 withholds. The -1 also skips the release of the held
  // message further down, which would otherwise send it straight away and undo the reordering.
  int copies = 1;
  for (auto& f : faults_.binary) {
    if (f.done || f.from != from || f.index != binIndex) continue;
    f.done = true;
    applied_.push_back(f.action + " " + f.from + " " + std::to_string(f.index));
    if (f.action == "drop") {
      copies = 0;
    } else if (f.action == "replay") {
      copies = 2;
    } else if (f.action == "flip") {
      // Bits are numbered from the lowest bit of the first byte: bit 19 is in byte 2, at position
      // 3, so the mask is 8. A bit beyond the end changes nothing.
      auto byte = static_cast<std::size_t>(f.bit / 8);
      if (byte < in.data.size()) in.data[byte] = static_cast<char>(in.data[byte] ^ (1 << (f.bit % 8)));
    } else if (f.action == "reorder") {
      held = std::move(in.data);
      copies = -1;
    }
  }
  if (target && copies >= 0) {
    // The last copy takes the message itself: a forwarded file piece is not copied again.
    for (int i = 0; i < copies; ++i)
      target->send(true, i + 1 == copies ? std::move(in.data) : std::string(in.data), delay);
    // The withheld message follows the current one: with a reorder on number 2, the other side
    // receives 1, 3, 2. This happens even when the current message is itself dropped.
    if (held) {
      target->send(true, std::move(*held), delay);
      held.reset();
    }
  }
  closeFaults(s, "message", from, index);
}

// Called by a reader after it forwards, so that it takes nothing more from its own socket while
// the other side has over 4 MiB queued. The slot and target are looked up again every round, since
// either may be replaced during the sleep; a missing or dead target ends the wait, so the reader
// cannot hang on it.
awaitable<void> Relay::waitForRoom(const std::string& id, bool towardViewer) {
  for (;;) {
    Slot* s = slot(id);
    if (!s) co_return;
    auto& target = towardViewer ? s->viewer : s->agent;
    if (!target || target->dead() || target->queuedBytes() <= kHighWater) co_return;
    co_await sleepFor(std::chrono::milliseconds(2));
  }
}

// Serves one agent connection from its "register" message to its end. Refusals go through
// closeAfterFlush, so that the reason is sent before the connection closes.
awaitable<void> Relay::runAgent(std::shared_ptr<Peer> peer) {
  auto first = co_await readFirst(peer);
  if (!first) co_return peer->abort();
  auto reg = first->binary ? std::nullopt : wire::decode(first->data);
  if (!reg || reg->Type != "register") {
    peer->send(false, encodeType("error", "registro esperado"));
    co_return peer->closeAfterFlush();
  }
  if (faults_.registration.armed() && faults_.registration.take()) {
    // A copy, because setFaults may replace the plan while this coroutine sleeps.
    GateFault g = faults_.registration;
    applied_.push_back("register");
    if (g.delayMs > 0) co_await sleepFor(std::chrono::milliseconds(g.delayMs));
    if (g.silent) {
      // Reads and discards without answering, so the agent sees an open connection that stays mute
      // until it gives up.
      while (co_await peer->read()) {
      }
      co_return peer->abort();
    }
    if (g.refuse) {
      peer->send(false, encodeType("error", *g.refuse));
      co_return peer->closeAfterFlush();
    }
  }
  // The connection may have been aborted during the delay above, and a dead peer must not displace
  // a working agent.
  if (peer->dead()) co_return;
  if (auto refusal = cloud_.registerMachine(*reg)) {
    log::printf("relay: registro de %s recusado: %s", reg->ID.c_str(), refusal->c_str());
    peer->send(false, encodeType("error", *refusal));
    co_return peer->closeAfterFlush();
  }
  const std::string id = reg->ID;
  Slot& s = slots_[id];
  if (s.agent) {
    // A reconnecting agent replaces a connection that may be half-dead.
    endViewer(id, s, true, false);
    // The old connection's own runAgent then sees its read fail and finds another agent in the
    // slot, so it leaves the slot and the online mark alone.
    s.agent->abort();
  }
  s.agent = peer;
  // Offers owed by the previous connection will not arrive on this one, so the count starts
  // afresh.
  s.joinsSent = s.offersSeen = s.staleOffers = 0;
  s.dropUntilOffer = false;
  cloud_.setOnline(id, true);
  peer->send(false, encodeType("registered"));
  log::printf("relay: máquina %s registrada", id.c_str());
  closeFaults(s, "registered", "", 0);

  for (;;) {
    auto in = co_await peer->read();
    Slot* current = slot(id);
    // Besides a failed read, this ends the loop of an agent that has been replaced: a message it
    // had already delivered must not reach the new session.
    if (!in || !current || current->agent != peer) break;
    bool offer = false;
    if (!in->binary) {
      auto m = wire::decode(in->data);
      // Handled here and not forwarded. The agent asked for it, so the viewer alone is told.
      if (m && m->Type == "kick") {
        note(id, "agent", *in);
        endViewer(id, *current, true, false);
        continue;
      }
      offer = m && (m->Type == "pake" || m->Type == "denied");
    }
    if (offer) ++current->offersSeen;
    // If viewer B displaces A before the agent's offer for A arrives, staleOffers is 1. The first
    // pake lowers it to 0 and is dropped; the second finds 0, ends the dropping and is forwarded
    // to B. If A's offer had already been seen, staleOffers starts at 0 and the next offer goes
    // through.
    if (current->dropUntilOffer) {
      if (!offer || current->staleOffers > 0) {
        if (offer) --current->staleOffers;
        note(id, "agent", *in);
        continue;
      }
      current->dropUntilOffer = false;
    }
    forward(id, *current, true, std::move(*in));
    co_await waitForRoom(id, true);
  }
  peer->abort();
  Slot* current = slot(id);
  // An agent that was replaced skips this, or it would remove its successor's slot. The viewer is
  // ended before the erase, after which current no longer points at anything.
  if (current && current->agent == peer) {
    endViewer(id, *current, true, false);
    cloud_.setOnline(id, false);
    slots_.erase(id);
    log::printf("relay: máquina %s desconectada", id.c_str());
  }
}

// Serves one viewer from its "join" message to its end. Once the join is accepted nothing suspends
// until the read loop, so the slot found before the check is still valid while it is filled in.
awaitable<void> Relay::runViewer(std::shared_ptr<Peer> peer, bool aiMode) {
  auto first = co_await readFirst(peer);
  if (!first) co_return peer->abort();
  auto join = first->binary ? std::nullopt : wire::decode(first->data);
  if (!join || join->Type != "join") {
    peer->send(false, encodeType("error", "pedido de entrada esperado"));
    co_return peer->closeAfterFlush();
  }
  if (faults_.join.armed() && faults_.join.take()) {
    GateFault g = faults_.join;
    applied_.push_back("join");
    if (g.delayMs > 0) co_await sleepFor(std::chrono::milliseconds(g.delayMs));
    if (g.refuse) {
      peer->send(false, encodeType(g.type, *g.refuse));
      co_return peer->closeAfterFlush();
    }
  }
  if (peer->dead()) co_return;
  const std::string id = join->ID;
  Slot* found = slot(id);
  JoinDecision decision = cloud_.checkJoin(*join, aiMode, found && found->agent);
  if (!decision.ok) {
    peer->send(false, encodeType(decision.refusalType, decision.error));
    co_return peer->closeAfterFlush();
  }
  // Relies on checkJoin refusing when its last argument is false: from here on, both the slot and
  // its agent are used without a test.
  Slot& s = *found;
  // A second viewer takes the machine over; the first one hears that its session ended.
  if (s.viewer) {
    s.dropUntilOffer = true;
    // Worked out before this join is counted, so it covers earlier viewers alone. The floor of 0
    // covers an agent that has sent more offers than it had joins.
    s.staleOffers = std::max(0, s.joinsSent - s.offersSeen);
  }
  ++s.joinsSent;
  // Must precede the assignments below, because it records the old viewer's e-mail, address and
  // duration from the slot.
  endViewer(id, s, true, false);
  s.viewer = peer;
  s.viewerEmail = decision.email;
  s.viewerAi = aiMode;
  s.viewerTrusted = decision.trusted;
  s.joinedAt = std::chrono::steady_clock::now();
  // Message numbers restart with each viewer, so a fault's index counts from the start of the
  // session.
  s.fromAgent = s.fromViewer = s.binFromAgent = s.binFromViewer = 0;
  // Queued before the agent hears of the viewer, so "joined" comes ahead of anything the agent
  // sends in reply.
  peer->send(false, encodeType("joined"));
  s.agent->send(false, encodeType("viewer_joined", {}, decision.trusted));
  cloud_.recordJoin(id, decision.email, peer->ip(), aiMode);
  log::printf("relay: visualizador entrou em %s", id.c_str());
  closeFaults(s, "joined", "", 0);

  bool draining = false;
  for (;;) {
    auto in = co_await peer->read();
    if (!in) break;
    Slot* current = slot(id);
    // Ended by the relay (kick, a newer viewer, the agent gone): its writer is still flushing the
    // last messages and the close, so keep reading until that is done rather than cut it short.
    if (!current || current->viewer != peer) {
      // Started once, on the first message read after the end; the flag keeps later ones from each
      // adding a timer. What the viewer sends in this phase is discarded.
      if (!draining) abortAfter(peer, kDrainLimit);
      draining = true;
      continue;
    }
    // Messages that only the relay may send to an agent are never taken from a viewer.
    if (!in->binary && fromRelayOnly(in->data)) {
      note(id, "viewer", *in);
      continue;
    }
    forward(id, *current, false, std::move(*in));
    co_await waitForRoom(id, false);
  }
  peer->abort();
  Slot* current = slot(id);
  // True when the viewer left by itself. If the relay ended it, the slot is gone or holds someone
  // else, and the end has been recorded already.
  if (current && current->viewer == peer) {
    endViewer(id, *current, false, true);
    log::printf("relay: visualizador saiu de %s", id.c_str());
  }
}

// ---- HTTP ----

struct Reply {
  // route and fromApi fill these fields by position, so their order matters.
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool noStore = false;
};

class Server {
 public:
  Server(const ServerOptions& options, Cloud& cloud) : options_(options), cloud_(cloud), relay_(cloud) {}

  template <class Stream>
  awaitable<void> serve(Stream stream, std::string ip, bool controlListener);

  Reply route(const http::request<http::string_body>& request, const std::string& ip, bool controlAllowed);

 private:
  // The path below the base ("/api/me" -> "api/me"), or nothing when outside the base.
  std::optional<std::string> local(std::string_view path) const {
    // With the base "/remote", "/remote/api/me" gives "api/me". "/remotely" also starts with the
    // base but leaves "ly", which the slash test below rejects.
    if (!options_.basePath.empty()) {
      if (!path.starts_with(options_.basePath)) return std::nullopt;
      path.remove_prefix(options_.basePath.size());
    }
    if (!path.starts_with("/")) return std::nullopt;
    return std::string(path.substr(1));
  }

  // Held by reference, as is the cloud: both must outlive the server, which runServer ensures by
  // keeping it on its own stack.
  const ServerOptions& options_;
  Cloud& cloud_;
  Relay relay_;
};

Reply fromApi(const ApiReply& r) {
  return {r.status, r.body, r.contentType, r.noStore};
}

// Picks the handler by path: health, then api/, then the control routes, and 404 for the rest.
Reply Server::route(const http::request<http::string_body>& request, const std::string& ip,
                    bool controlAllowed) {
  std::string_view target = request.target();
  std::string query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  auto path = local(target);
  if (!path) return {404, R"({"error":"não encontrado"})"};
  std::string method(request.method_string());
  if (*path == "health") {
    if (method != "GET" && method != "HEAD") return {405, R"({"error":"método não permitido"})"};
    return {200, "ok", "text/plain; charset=utf-8", true};
  }
  ApiRequest api{method, *path, query, std::string(request[http::field::authorization]), request.body(), ip};
  if (path->starts_with("api/")) return fromApi(cloud_.handleApi(api));
  // When control is not allowed here, these paths fall through to the same 404 as an unknown one.
  if (controlAllowed && path->starts_with("_devtools/")) {
    if (*path == "_devtools/faults") {
      if (method == "DELETE") {
        relay_.setFaults({});
        return {204, ""};
      }
      if (method != "POST") return {405, R"({"error":"método não permitido"})"};
      // With exceptions turned off, malformed JSON comes back as a discarded value, and it is left
      // to parseFaults to report it.
      json fields = json::parse(request.body(), nullptr, false);
      auto faults = parseFaults(fields);
      if (!faults) return {400, json{{"error", faults.error().text}}.dump()};
      relay_.setFaults(std::move(*faults));
      return {204, ""};
    }
    if (*path == "_devtools/state" && method == "GET") {
      json state = relay_.state();
      json online = json::array();
      for (auto& id : cloud_.online())
        online.push_back(id);
      state["online"] = online;
      state["now"] = cloud_.now();
      state["aiChecks"] = cloud_.aiChecks();
      return {200, state.dump()};
    }
    return fromApi(cloud_.handleControl(api));
  }
  return {404, R"({"error":"não encontrado"})"};
}

template <class Stream>
void shutdownStream(Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <class Stream>
awaitable<void> Server::serve(Stream stream, std::string ip, bool controlListener) {
  // Lives across the loop because a read may take in the start of the next request on the same
  // connection. The parser, in contrast, serves one request and is made anew.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // At most 1 MiB of body and 16 KiB of header. Exceeding either fails the read, which ends the
    // connection without a reply.
    parser.body_limit(1u << 20);
    parser.header_limit(16u << 10);
    // Set once per round, so the 60 seconds cover the idle wait, the reading of the request and
    // the writing of its response together.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (ec) break;
    auto request = parser.release();
    if (websocket::is_upgrade(request)) {
      std::string_view target = request.target();
      bool ai = false;
      if (auto q = target.find('?'); q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        // Accepts mode=ai as the first parameter or a later one, as in "mode=ai&x=1" or
        // "x=1&mode=ai".
        ai = query == "mode=ai" || query.starts_with("mode=ai&") ||
             query.find("&mode=ai") != std::string_view::npos;
        target = target.substr(0, q);
      }
      auto path = local(target);
      if (path && (*path == "agent" || *path == "viewer")) {
        // The 60-second limit set above would otherwise cut off the session. From here the
        // WebSocket stream's own timeouts, set in WsPeer, apply.
        beast::get_lowest_layer(stream).expires_never();
        auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream), ip);
        if (!co_await peer->accept(request)) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, peer->writer(), asio::detached);
        if (*path == "agent") {
          co_await relay_.runAgent(peer);
        } else {
          co_await relay_.runViewer(peer, ai);
        }
        // The stream was moved into the peer, so this must not go on to the shutdown below. An
        // upgrade on any other path does not come here and is answered as a plain request.
        co_return;
      }
    }
    // With TLS, the control routes answer on the separate plain listener alone; without it, they
    // share the main one. Either way --control must have been given.
    Reply r = route(request, ip, options_.control && (controlListener || options_.tlsCert.empty()));
    http::response<http::string_body> response{static_cast<http::status>(r.status), request.version()};
    response.set(http::field::server, "varnelo-devserver");
    if (r.status != 204) response.set(http::field::content_type, r.contentType);
    if (r.noStore) response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    if (request.method() != http::verb::head) response.body() = std::move(r.body);
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, response, nothrow);
    if (wec || !response.keep_alive()) break;
  }
  shutdownStream(stream);
}

awaitable<void> acceptLoop(Server& server, tcp::acceptor& acceptor, ssl::context* tls, bool controlListener) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) {
      // The acceptor was closed. Other errors concern a single attempt, such as a client that left
      // before it was accepted, and must not end the loop.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // A client may already be gone here; the overloads that take an error code keep that from
    // throwing out of the loop.
    beast::error_code ignored;
    std::string ip = socket.remote_endpoint(ignored).address().to_string();
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    if (tls) {
      // Captures nothing on purpose: parameters are kept in the coroutine's frame, while captures
      // would live in the lambda object, which is destroyed at the end of this branch with the
      // session still running.
      auto session = [](Server& server, tcp::socket socket, ssl::context& tls,
                        std::string ip) -> awaitable<void> {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
        // Limits the handshake to 15 seconds; serve sets its own limit for each request
        // afterwards.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, nothrow);
        if (hec) co_return;
        co_await server.serve(std::move(stream), std::move(ip), false);
      };
      asio::co_spawn(ex, session(server, std::move(socket), *tls, std::move(ip)), asio::detached);
    } else {
      asio::co_spawn(ex, server.serve(beast::tcp_stream(std::move(socket)), std::move(ip), controlListener),
                     asio::detached);
    }
  }
}

bool isLoopback(const asio::ip::address& a) {
  return a.is_loopback();
}

}  // namespace

Status runServer(const ServerOptions& options, Cloud& cloud) {
  asio::io_context io(1);
  beast::error_code ec;
  // make_address parses numeric addresses and does no name lookup, so localhost is translated by
  // hand.
  auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (ec) return Error{"endereço inválido: " + options.host};
  if (!isLoopback(address)) return Error{"o servidor de desenvolvimento só escuta em loopback (127.0.0.1)"};

  std::unique_ptr<ssl::context> tls;
  // Either option alone is an error. That is why serve can tell whether TLS is on by looking at
  // the certificate path alone.
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    if (options.tlsCert.empty() || options.tlsKey.empty()) return Error{"TLS exige --tls-cert e --tls-key"};
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(options.tlsCert, ec);
    if (ec) return Error{"certificado inválido: " + options.tlsCert};
    tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
    if (ec) return Error{"chave inválida: " + options.tlsKey};
  }

  // Each step runs only if the one before succeeded, so ec still holds the first failure when the
  // message is built.
  auto open = [&](tcp::acceptor& acceptor, uint16_t port) -> Status {
    tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return Error{"não foi possível escutar em " + options.host + ":" + std::to_string(port) + ": " +
                   ec.message()};
    return success();
  };

  // Installed before the address is printed: a test may send SIGTERM as soon as it reads it.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping makes io.run return without waiting for open connections to finish.
  signals.async_wait([&](beast::error_code, int) {
    log::printf("servidor: encerrando");
    io.stop();
  });
  Server server(options, cloud);
  tcp::acceptor main(io);
  if (auto s = open(main, options.port); !s) return s;
  // Read back from the socket, because with port 0 the system chooses the number.
  std::string shown = address.to_string() + ":" + std::to_string(main.local_endpoint().port());
  std::printf("DEVSERVER_LISTEN %s\n", shown.c_str());

  tcp::acceptor control(io);
  if (options.control) {
    if (tls) {
      // Port 0: the control listener takes any free port, and the line printed next is how a test
      // learns it.
      if (auto s = open(control, 0); !s) return s;
      std::printf("DEVSERVER_CONTROL %s:%u\n", address.to_string().c_str(), control.local_endpoint().port());
      asio::co_spawn(io, acceptLoop(server, control, nullptr, true), asio::detached);
    } else {
      std::printf("DEVSERVER_CONTROL %s\n", shown.c_str());
    }
  }
  // Both addresses are already listening at this point, so a client that connects as soon as it
  // reads them is queued by the system until the accept loop runs.
  std::fflush(stdout);
  asio::co_spawn(io, acceptLoop(server, main, tls.get(), false), asio::detached);

  // Runs everything on this thread and returns after a signal. The pending accept keeps it busy
  // even with no connections.
  io.run();
  return success();
}

}  // namespace vn::devserver
