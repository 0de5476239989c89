/*
 * Carries one session between the Engine and a WebSocket using two threads that meet in a
 * mutex-guarded Impl. The reader dials, sends the join, feeds frames to the engine and delivers
 * the resulting events; clear answers, owed acknowledgements and callers' messages become state
 * that the writer picks up, seals and sends. Ending is a flag plus a closed socket: the reader
 * turns these into the final event, and the writer refuses what is still queued. Shutdown must
 * join the reader before the writer is told to stop, because a handler may be blocked on a
 * completion that only the writer can run.
 */
#include "internal/viewer/connection.h"

#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/secure/channel.h"
#include "internal/viewer/messages.h"

namespace vn::viewer {
namespace {

struct Item {
  // Clear items are left out of queuedBytes when pushed and when popped, so both places must test
  // this flag alike.
  bool clear = false;  // a clear text frame of the pairing, not sealed
  Outgoing message;
  Completion done;
};

}  // namespace

Dialer defaultDialer() {
  return [](const std::string& url, const net::WebSocketOptions& options) {
    return net::WebSocket::connect(url, options);
  };
}

Outgoing Outgoing::control(const wire::Message& message) {
  return Outgoing{secure::kKindControl, wire::encode(message)};
}

Outgoing Outgoing::file(std::string bytes) {
  return Outgoing{secure::kKindFile, std::move(bytes)};
}

// Member order matters: options is declared before engine because the engine is constructed from
// the machine ID and password already moved into options.
struct Connection::Impl {
  Impl(ConnectionOptions o, EventHandler handler)
      : options(std::move(o)), onEvent(std::move(handler)), engine(options.machineID, options.password) {
    // The engine has taken its copy by now, so this one can go. Zeroing comes before clear(),
    // which by itself would only reset the length and leave the characters in memory.
    sodium_memzero(options.password.data(), options.password.size());
    options.password.clear();
    if (!options.dial) options.dial = defaultDialer();
  }

  ConnectionOptions options;
  EventHandler onEvent;
  Engine engine;  // reading side on the reader thread, sealing on the writer thread
  CancelSignal dialCancel;
  std::atomic<Phase> phase{Phase::connecting};

  std::mutex mutex;  // guards everything below
  std::condition_variable writerWake;
  std::condition_variable changed;  // room in the queue, the reader finished
  // Null until the dial succeeds, and never reset afterwards. Shared ownership lets the writer and
  // end() copy it under the lock and use it after releasing the lock.
  std::shared_ptr<net::WebSocket> socket;
  std::deque<Item> queue;
  std::size_t queuedBytes = 0;
  // A count, because each frame needs its own acknowledgement; downloadTotal is a single slot,
  // because a newer total replaces an older one.
  int acksOwed = 0;
  std::optional<int64_t> downloadTotal;
  bool ending = false;
  Cause endCause = Cause::endedHere;
  std::string endReason;
  bool readerDone = false;
  bool writerStop = false;
  bool started = false;
  std::thread reader;
  std::thread writer;

  void deliver(Events events) { deliverEach(events); }

  // Takes the events by reference so that readLoop can look at them afterwards and recover buffers
  // the handler left behind.
  void deliverEach(Events& events) {
    for (Event& event : events) {
      if (auto* clear = std::get_if<event::SendText>(&event)) {
        enqueueClear(std::move(clear->text));
        continue;
      }
      // The phase is published before the handler runs, so a handler that calls phase() sees the
      // value it is being told about.
      if (auto* change = std::get_if<event::PhaseChanged>(&event))
        phase.store(change->phase, std::memory_order_release);
      // The debt is recorded before the handler gets the frame, so a slow handler does not delay
      // the acknowledgement.
      if (std::holds_alternative<event::Frame>(event) && options.ackFrames) owe(acksOwed);
      if (onEvent) onEvent(event);
    }
  }

  void owe(int& counter) {
    {
      std::lock_guard lock(mutex);
      ++counter;
    }
    writerWake.notify_one();
  }

  // Pairing answers are tiny and few; they never count against the bounds.
  void enqueueClear(std::string text) {
    {
      std::lock_guard lock(mutex);
      // Once ending is set the writer sends nothing more, so a late pairing answer is dropped here
      // without any report.
      if (ending || writerStop) return;
      queue.push_back(Item{true, Outgoing{0, std::move(text)}, {}});
    }
    writerWake.notify_one();
  }

  std::shared_ptr<net::WebSocket> currentSocket() {
    std::lock_guard lock(mutex);
    return socket;
  }

  // The session's last events when the connection is gone or never came: ended from this side
  // when end() asked for it, else what the engine makes of `otherwise`.
  template <typename Otherwise>
  Events closing(Otherwise otherwise) {
    // The three values are copied under the lock and the engine is called after it is released. An
    // ending requested here takes precedence over the network failure it causes, so closing our
    // own socket is reported as ended and not as a dropped connection.
    bool endedHere;
    Cause cause;
    std::string reason;
    {
      std::lock_guard lock(mutex);
      endedHere = ending;
      cause = endCause;
      reason = endReason;
    }
    return endedHere ? engine.end(cause, reason) : otherwise();
  }

  bool endRequested() {
    std::lock_guard lock(mutex);
    return ending;
  }

  // Each early return first delivers a final event, so the handler learns the outcome even when no
  // socket was ever opened.
  void readLoop() {
    auto unreachable = [this] { return engine.fail(Cause::unreachable); };
    if (endRequested()) return deliver(closing(unreachable));
    std::string relay = options.relay;
    while (!relay.empty() && relay.back() == '/')
      relay.pop_back();
    net::WebSocketOptions wsOptions;
    wsOptions.connectTimeout = options.handshake;
    wsOptions.maxMessageBytes = options.maxMessageBytes;
    wsOptions.writeTimeout = options.clearWriteLimit;
    // Lets end() interrupt the dial while there is still no socket it could close.
    wsOptions.cancel = &dialCancel;
    Result<std::unique_ptr<net::WebSocket>> opened = options.dial(relay + options.path, wsOptions);
    if (!opened) return deliver(closing(unreachable));
    std::shared_ptr<net::WebSocket> ws(std::move(*opened));
    {
      std::lock_guard lock(mutex);
      socket = ws;
    }
    // end() may have come while dialling, before there was a socket to close.
    if (endRequested()) {
      ws->close();
      return deliver(closing(unreachable));
    }
    // The join is written directly from this thread, before any frame is read. Clear pairing
    // answers come only from frames read later, so they cannot overtake it in the writer.
    if (Status joined =
            ws->send(false, engine.join(options.accessKey, options.token), options.clearWriteLimit);
        !joined) {
      ws->close();
      return deliver(closing(unreachable));
    }
    while (!engine.finished()) {
      net::WsRead read = ws->read();
      // A read timeout is not a failure; the loop just checks the engine again and goes on
      // reading.
      if (read.kind == net::WsRead::Kind::Timeout) continue;
      if (read.kind == net::WsRead::Kind::Closed) {
        deliver(closing([this] { return engine.onClosed(); }));
        break;
      }
      if (!read.message.binary) {
        deliver(engine.onText(read.message.data));
        continue;
      }
      Events events = engine.onBinary(std::move(read.message.data));
      // deliverEach instead of deliver, because the events must outlive the handler for the
      // recycling below.
      deliverEach(events);
      // A download chunk the handler did not keep hands its buffer back for the next message.
      for (Event& event : events) {
        if (auto* bytes = std::get_if<event::FileBytes>(&event); bytes && bytes->bytes.capacity() > 0)
          ws->recycle(std::move(bytes->bytes));
      }
    }
    // Also reached when the engine finished by itself, for example on a wrong password, while the
    // socket was still open.
    ws->close();
  }

  // Each turn takes one thing under the lock, in the order frame acknowledgement, download total,
  // queued item, and then seals and writes it with the lock released. The sealed buffer is kept
  // across turns so its storage can be reused.
  void writeLoop() {
    std::string sealed;
    for (;;) {
      std::vector<Completion> refused;
      std::optional<Item> item;
      bool ack = false;
      std::optional<int64_t> total;
      std::shared_ptr<net::WebSocket> ws;
      {
        std::unique_lock lock(mutex);
        writerWake.wait(lock, [&] {
          return writerStop || ending || readerDone || acksOwed > 0 || downloadTotal || !queue.empty();
        });
        if (writerStop || ending || readerDone) {
          // Nothing more leaves: refuse what waits, and let senders that wait for room go.
          for (Item& waiting : queue)
            if (waiting.done) refused.push_back(std::move(waiting.done));
          queue.clear();
          queuedBytes = 0;
          acksOwed = 0;
          downloadTotal.reset();
        } else if (acksOwed > 0) {
          --acksOwed;
          ack = true;
        } else if (downloadTotal) {
          total = std::exchange(downloadTotal, std::nullopt);
        } else {
          item = std::move(queue.front());
          queue.pop_front();
          // Undoes exactly what enqueue() added for this item; the payload is still intact because
          // it is sealed later.
          if (!item->clear) queuedBytes -= item->message.payload.size();
        }
        ws = socket;
        if (!refused.empty() || (!ack && !total && !item)) {
          // Copied while locked: if stop() sets the flag after the unlock, this turn still parks
          // below, and the wait there sees the flag at once.
          const bool stop = writerStop;
          lock.unlock();
          changed.notify_all();
          for (Completion& done : refused)
            done(ErrNotActive);
          if (stop) return;
          lock.lock();
          // Stay parked until stop() once nothing more can leave.
          writerWake.wait(lock, [&] { return writerStop || !queue.empty(); });
          if (writerStop && queue.empty()) return;
          continue;
        }
      }
      // Taking an item may have made room, so senders waiting in enqueue() check again.
      changed.notify_all();

      // This value stands when there is no socket yet, so the completion of an item taken then
      // reports ErrNotActive.
      Status status = ErrNotActive;
      if (ws) {
        if (item && item->clear) {
          status = ws->send(false, item->message.payload, options.clearWriteLimit);
        } else {
          Status ready = ack ? engine.sealTo(secure::kKindControl, wire::encode(frameAck()), sealed)
                         : total
                             ? engine.sealTo(secure::kKindControl, wire::encode(downloadAck(*total)), sealed)
                             : engine.sealTo(item->message.kind, item->message.payload, sealed);
          status = ready ? ws->sendReusing(true, sealed, options.sealedWriteLimit) : ready;
        }
        // A write that failed leaves the connection unusable; the reader sees it closed.
        if (!status && status.error() != ErrNotActive) ws->close();
      }
      if (item && item->done) item->done(status);
    }
  }

  // Shared by post() and send(). The completion is moved into the queue only on success, so a
  // caller that gets an error back will not see it run.
  Status enqueue(Outgoing message, Completion done, bool waitForRoom) {
    {
      std::unique_lock lock(mutex);
      auto fits = [&] {
        // With the 4 MiB default, a 5 MiB payload enters an empty queue, but a 2 MiB payload does
        // not fit behind 3 MiB already waiting. Without this case an oversized message could never
        // be sent and send() would wait for room that cannot come.
        if (queue.empty()) return true;  // one message of any size may always wait its turn
        return queue.size() < options.queueMessages &&
               queuedBytes + message.payload.size() <= options.queueBytes;
      };
      // Checked again after the wait, because an ending session wakes waiters too. Before the
      // session is live sealable() is false, so even send() returns at once instead of waiting.
      auto over = [&] { return ending || readerDone || writerStop || !engine.sealable(); };
      if (waitForRoom) changed.wait(lock, [&] { return over() || fits(); });
      if (over()) return ErrNotActive;
      if (!fits()) return ErrQueueFull;
      // Must come before the push, which moves the payload away.
      queuedBytes += message.payload.size();
      queue.push_back(Item{false, std::move(message), std::move(done)});
    }
    writerWake.notify_one();
    return success();
  }

  Status send(Outgoing message) {
    // Held by shared_ptr because a std::function needs a copyable target and a promise can only be
    // moved.
    auto outcome = std::make_shared<std::promise<Status>>();
    std::future<Status> written = outcome->get_future();
    Status queued = enqueue(
        std::move(message), [outcome](const Status& status) { outcome->set_value(status); }, true);
    if (!queued) return queued;
    return written.get();
  }

  void end(Cause cause, std::string_view reason) {
    std::shared_ptr<net::WebSocket> ws;
    {
      std::lock_guard lock(mutex);
      // The first call decides cause and reason; the later end() inside stop() does not overwrite
      // them.
      if (!ending) {
        ending = true;
        endCause = cause;
        endReason = reason;
      }
      ws = socket;
    }
    dialCancel.cancel();
    writerWake.notify_all();
    changed.notify_all();
    // Closing happens outside the lock, and makes the reader's blocked read return so that it can
    // deliver the final event.
    if (ws) ws->close();
  }
};

Connection::Connection(ConnectionOptions options, EventHandler onEvent)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(onEvent))) {}

Connection::~Connection() {
  stop();
}

void Connection::start() {
  // Held until both thread handles are assigned. Each loop begins by taking this mutex, so no
  // handler can run, and compare itself with reader in stop(), before reader is set.
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  Impl* impl = impl_.get();
  impl->writer = std::thread([impl] { impl->writeLoop(); });
  impl->reader = std::thread([impl] {
    impl->readLoop();
    {
      std::lock_guard lock(impl->mutex);
      // Set only after readLoop has delivered its last event, which is what lets waitFinished()
      // promise that.
      impl->readerDone = true;
    }
    impl->writerWake.notify_all();
    impl->changed.notify_all();
  });
}

Status Connection::post(Outgoing message, Completion done) {
  return impl_->enqueue(std::move(message), std::move(done), false);
}

Status Connection::post(const wire::Message& message, Completion done) {
  return post(Outgoing::control(message), std::move(done));
}

Status Connection::send(Outgoing message) {
  return impl_->send(std::move(message));
}

Status Connection::send(const wire::Message& message) {
  return send(Outgoing::control(message));
}

void Connection::postDownloadAck(int64_t total) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ending || impl_->readerDone) return;
    // Overwrites a total not yet taken: after 1000 and then 5000, only 5000 is sent.
    impl_->downloadTotal = total;
  }
  impl_->writerWake.notify_one();
}

void Connection::postFrameAck() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ending || impl_->readerDone) return;
  }
  // Called after the block above has released the lock, because owe() takes the same mutex and it
  // is not recursive.
  impl_->owe(impl_->acksOwed);
}

void Connection::end(Cause cause, std::string_view reason) {
  impl_->end(cause, reason);
}

// Can be called again, or without start(): threads that were never started or are already joined
// are not joinable and are skipped.
void Connection::stop() {
  impl_->end(Cause::endedHere, {});
  // From the handler this can only end the session; the owner's own stop() joins later.
  if (impl_->reader.get_id() == std::this_thread::get_id()) return;
  if (impl_->reader.joinable()) impl_->reader.join();
  {
    std::lock_guard lock(impl_->mutex);
    // Set only once the reader is gone. Until then the writer must stay to refuse queued items, or
    // a handler blocked in send() would keep the reader from ever finishing.
    impl_->writerStop = true;
  }
  impl_->writerWake.notify_all();
  impl_->changed.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
}

bool Connection::waitFinished(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // Returns true at once when start() was never called, as there is no reader to wait for.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->readerDone || !impl_->started; });
}

Phase Connection::phase() const {
  return impl_->phase.load(std::memory_order_acquire);
}

}  // namespace vn::viewer
