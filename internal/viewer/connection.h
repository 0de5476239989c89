#pragma once
// One viewer session on the wire: dials the relay, joins, pairs and reads on a thread of its own,
// and writes everything through one writer thread with a bounded queue. The session daemon and
// the app's session page both drive the Engine through it.
//
// Threads. start() returns at once; the reader thread dials, writes the join and then reads until
// the session is over, feeding the Engine and handing its events, in order, to the EventHandler
// on the reader thread (the engine's own clear answers, such as the pairing message, are written
// here and not handed on). Every received frame is acknowledged here, without waiting. The writer
// thread takes outgoing messages in order (acknowledgements ahead of the queue), seals each one just before
// writing it (so a counter is never spent on a message that is not written, and counters reach the wire in
// order) and writes it; a slow or blocked socket holds up the writer only, never a caller of post(). post(),
// send(), end() and phase() may be called from any thread, the handler included; stop() from any thread but
// the handler. No lock is held while calling out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/net/websocket.h"
#include "internal/viewer/engine.h"
#include "internal/wire/message.h"

namespace vn::viewer {

// A post that would take the writer's queue over its bound.
inline const Error ErrQueueFull{"fila de envio cheia"};

// Opens the WebSocket; the seam that tests replace. The default is net::WebSocket::connect,
// which honours the environment's proxies and allows plain ws:// only to loopback hosts.
using Dialer = std::function<Result<std::unique_ptr<net::WebSocket>>(const std::string& url,
                                                                     const net::WebSocketOptions& options)>;
Dialer defaultDialer();

struct ConnectionOptions {
  std::string relay;             // the relay's base address, ws:// or wss://; trailing slashes are dropped
  std::string path = "/viewer";  // appended to the relay address ("/viewer?mode=ai" for AI control)
  std::string machineID;
  std::string password;  // handed to the engine and wiped here
  std::string accessKey;
  std::string token;

  std::chrono::milliseconds handshake{45000};  // DNS, TCP, proxy, TLS and upgrade together
  std::size_t maxMessageBytes = 16u << 20;
  std::chrono::milliseconds clearWriteLimit{10000};
  std::chrono::milliseconds sealedWriteLimit{20000};
  // Bounds of the writer's queue; both apply. Frame and download acknowledgements take no room.
  std::size_t queueMessages = 256;
  std::size_t queueBytes = 4u << 20;
  // Acknowledge every frame as it arrives. Off: the user acknowledges each one with
  // postFrameAck(), for instance once it has been drawn.
  bool ackFrames = true;
  Dialer dial;  // empty: defaultDialer()
};

// One message for the agent, sealed by the writer when its turn comes.
struct Outgoing {
  uint8_t kind = 1;  // secure::kKindControl or secure::kKindFile
  std::string payload;

  static Outgoing control(const wire::Message& message);
  static Outgoing file(std::string bytes);
};

// Called on the writer thread once the message was written or refused.
using Completion = std::function<void(const Status&)>;
// Called on the reader thread with each engine event but SendText, in order. The last event of a
// session is a PhaseChanged to ended or failed.
using EventHandler = std::function<void(Event& event)>;

class Connection {
 public:
  Connection(ConnectionOptions options, EventHandler onEvent);
  ~Connection();  // stop()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the reader thread (dial, join, read). Once only.
  void start();

  // Queues a sealed message and returns at once. Refused with ErrNotActive unless the session is
  // live and not ending, and with ErrQueueFull when the queue would pass either bound; the
  // completion then never runs. Otherwise `done`, when given, runs exactly once on the writer
  // thread with the outcome of the write (ErrNotActive when the session ended first).
  Status post(Outgoing message, Completion done = {});
  Status post(const wire::Message& message, Completion done = {});
  // The same, waiting until the message has been written or refused; a full queue is waited out.
  // Every wait ends: the writer's socket writes are bounded, and stopping fails what is queued.
  Status send(Outgoing message);
  Status send(const wire::Message& message);
  // The running total of the download being received. Takes no room: only the newest total
  // waits to be written, since each total supersedes the ones before it.
  void postDownloadAck(int64_t total);
  // One frame acknowledgement. Takes no room either: the writer sends as many as are owed.
  void postFrameAck();

  // Ends the session from this side: nothing more is queued, the connection closes, and the
  // handler sees PhaseChanged{ended, cause, reason} (reason empty: the cause's default text)
  // unless the session had already reached a final phase. Also cancels a dial in progress.
  void end(Cause cause = Cause::endedHere, std::string_view reason = {});

  // end(), then waits for both threads. No handler or completion runs after it returns.
  void stop();
  // Waits until the reader thread is done (the session is over and its last event delivered),
  // or `limit` passes; true when done.
  bool waitFinished(std::chrono::milliseconds limit);

  // The engine's phase as last delivered, from any thread.
  Phase phase() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vn::viewer
