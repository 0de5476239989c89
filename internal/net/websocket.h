#pragma once
// A WebSocket client (RFC 6455) over TCP or TLS, with the environment's proxy settings.
// Thread model: any number of threads may send (messages leave whole, in the order the sends
// were called); exactly one thread reads; close() may be called from any thread and makes a
// blocked read() return at once. The connection reads a little ahead of the reader, so a message
// is usually waiting when read() is called.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace vn::net {

struct WebSocketOptions {
  // Bound on DNS, TCP, proxy CONNECT, TLS and the upgrade together.
  std::chrono::milliseconds connectTimeout{15000};
  // Messages larger than this end the connection.
  std::size_t maxMessageBytes = 16u << 20;
  // Extra headers of the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // Honour HTTPS_PROXY / HTTP_PROXY / NO_PROXY (never used for loopback hosts).
  bool useEnvironmentProxy = true;
  // Bound on each sendText/sendBinary; a send that cannot be written in time ends the connection.
  std::chrono::milliseconds writeTimeout{10000};
  // When it fires, a connect in progress gives up at once (checked every 50 ms).
  const CancelSignal* cancel = nullptr;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct WsRead {
  enum class Kind { Message, Timeout, Closed };
  Kind kind = Kind::Closed;
  WsMessage message;  // Kind::Message
  std::string error;  // Kind::Closed: why (empty for a clean close)
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Connects to a ws:// or wss:// address (wss with peer verification against the system trust
  // store, SNI and host-name check; SSL_CERT_FILE applies). Plain ws:// only to loopback hosts.
  static Result<std::unique_ptr<WebSocket>> connect(std::string_view url,
                                                    const WebSocketOptions& options = {});

  // These copy the message and return once it is written.
  virtual Status sendText(std::string_view text) = 0;
  virtual Status sendBinary(std::string_view bytes) = 0;
  // One message with its own write bound (callers with several bounds, such as 10 s for clear
  // messages and 20 s for sealed ones). Test doubles may keep this default.
  virtual Status send(bool binary, std::string_view data, std::chrono::milliseconds writeTimeout) {
    (void)writeTimeout;
    return binary ? sendBinary(data) : sendText(data);
  }
  // The same without a copy of the message: its storage is taken for the write. After a large
  // message a buffer kept from an earlier large one comes back in `data` (its contents
  // unspecified), after a short one `data` comes back empty, so a steady stream of file pieces or
  // frames costs no allocation and no zero-fill. It returns once the message is queued behind at
  // most one other, so the caller prepares the next message while this one is written; a write
  // that then fails or runs out of time ends the connection, and the next send or read reports
  // why. After a timed-out send `data` comes back empty. `writeTimeout` empty: the connection's
  // own bound.
  virtual Status sendReusing(bool binary, std::string& data,
                             std::optional<std::chrono::milliseconds> writeTimeout = std::nullopt) {
    Status sent = writeTimeout ? send(binary, data, *writeTimeout)
                  : binary     ? sendBinary(data)
                               : sendText(data);
    data.clear();
    return sent;
  }
  // Waits for the next message, at most `timeout` when given.
  virtual WsRead read(std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // Hands back the storage of a message that read() returned, once the caller is done with it:
  // the next large message lands in it instead of in a fresh allocation.
  virtual void recycle(std::string spent) { (void)spent; }
  // Idempotent; sends a close frame when it can, never blocks for long.
  virtual void close() = 0;
};

}  // namespace vn::net
