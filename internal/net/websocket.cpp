// The WebSocket client. Each connection owns an io_context: the connect runs it on the caller's
// thread within the connect budget, then one thread of its own runs it for reads, writes and the
// close, so every Beast call on the stream happens on that one thread.

#include "internal/net/websocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/net/string_read_buffer.h"
#include "internal/net/transport.h"
#include "internal/net/whole_frame_reads.h"

namespace vn::net {
namespace {

using namespace std::chrono_literals;
using namespace detail;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kCloseHandshakeLimit = 1s;
constexpr auto kCloseAfterWritesLimit = 5s;
// No caller gives one write longer than this.
constexpr std::chrono::milliseconds kLongestWriteBound = 30s;
constexpr std::size_t kLargestSpare = 2u << 20;

bool validHeader(const std::pair<std::string, std::string>& header) {
  if (header.first.empty()) return false;
  for (unsigned char c : header.first) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : header.second) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string closedText(const websocket::close_reason& reason) {
  const auto code = reason.code;
  if (code == websocket::close_code::normal || code == websocket::close_code::none ||
      code == websocket::close_code::going_away || code == 1005) {
    return {};
  }
  std::string text = "conexão fechada pelo servidor (código " + std::to_string(code);
  if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
  return text + ")";
}

// A message on its way out, owned by the connection until its write is over so that a caller
// that gave up waiting never leaves the write a dangling buffer.
struct Outgoing {
  uint64_t number = 0;
  bool binary = false;
  std::string data;
  std::chrono::milliseconds writeTimeout{};
};

using PlainStream = WholeFrameReads<tcp::socket>;

template <class Next>
class Connection final : public WebSocket {
  static constexpr bool kTls = !std::is_same_v<Next, PlainStream>;
  // Messages a sendReusing caller may have ahead of it before it waits: the next one is sealed
  // while the one before is on the wire.
  static constexpr uint64_t kWriteDepth = 2;
  // Messages read before the reader asks for them: the next one arrives while the reader works
  // on the one it has.
  static constexpr std::size_t kReadAhead = 2;
  // Kept buffers go round oldest first, among enough of them that the one handed out has mostly
  // left the cache of the thread that last used it: sealing into the buffer the connection thread
  // has just read, or reading into the one the reader has just opened, makes each write of the
  // next message wait for the other core's copy of the line.
  static constexpr std::size_t kSpares = 6;

 public:
  Connection(Url url, WebSocketOptions options) : url_(std::move(url)), options_(std::move(options)) {}

  ~Connection() override {
    close();
    if (thread_.joinable()) thread_.join();
  }

  Status open() {
    const Budget budget{std::chrono::steady_clock::now() + options_.connectTimeout, options_.cancel};
    Result<Route> route = planRoute(url_, options_.useEnvironmentProxy, budget);
    if (!route) return route.error();
    if constexpr (kTls) tlsContext_ = makeTlsContext();

    bool finished = false;
    std::string failure;
    asio::co_spawn(ioc_, handshake(std::move(*route)), [&](std::exception_ptr error, std::string text) {
      finished = true;
      failure = error ? std::string("falha inesperada ao conectar") : std::move(text);
    });
    const Outcome outcome = runBounded(ioc_, finished, budget, [this] { abortConnect(); });
    if (outcome == Outcome::TimedOut) return Error{"tempo esgotado ao conectar a " + url_.origin()};
    if (outcome == Outcome::Cancelled) return Error{"conexão cancelada"};
    if (!failure.empty()) return Error{failure};

    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
    return success();
  }

  Status sendText(std::string_view text) override { return send(false, text, options_.writeTimeout); }
  Status sendBinary(std::string_view bytes) override { return send(true, bytes, options_.writeTimeout); }

  // Returns once this message is written, as a caller of the copying sends expects.
  Status send(bool binary, std::string_view data, std::chrono::milliseconds writeTimeout) override {
    std::lock_guard sendLock(sendMutex_);
    std::string copy = data.size() >= kLargeMessage ? spareForSend() : std::string();
    copy.assign(data.data(), data.size());
    Result<uint64_t> number = enqueue(binary, std::move(copy), writeTimeout);
    if (!number) return number.error();
    return awaitWritten(*number, writeTimeout);
  }

  // Returns once the message is queued behind at most one other, so that the caller prepares the
  // next message while this one is written; a write that then fails ends the connection and the
  // next send reports it.
  Status sendReusing(bool binary, std::string& data,
                     std::optional<std::chrono::milliseconds> writeTimeout) override {
    std::lock_guard sendLock(sendMutex_);
    const auto bound = writeTimeout.value_or(options_.writeTimeout);
    {
      std::unique_lock lock(mutex_);
      // The write timer ends the connection when the write ahead is stuck; the wait's own bound
      // only guards against a connection thread that is gone.
      writeCv_.wait_for(lock, queueBound(bound),
                        [&] { return localClosed_ || ended_ || queuedWrites_ < kWriteDepth; });
      if (!localClosed_ && !ended_ && queuedWrites_ >= kWriteDepth) {
        lock.unlock();
        data.clear();
        endBecause("tempo esgotado ao enviar");
        return Error{"tempo esgotado ao enviar"};
      }
    }
    const bool large = data.size() >= kLargeMessage;
    Result<uint64_t> number = enqueue(binary, std::move(data), bound);
    data = large ? spareForSend() : std::string();
    if (!number) return number.error();
    return success();
  }

  WsRead read(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    readStarted_ = true;
    readMore(lock);
    auto available = [&] { return localClosed_ || ended_ || !arrived_.empty(); };
    if (timeout) {
      if (!readCv_.wait_for(lock, *timeout, available)) return WsRead{WsRead::Kind::Timeout, {}, {}};
    } else {
      readCv_.wait(lock, available);
    }
    if (localClosed_) return WsRead{WsRead::Kind::Closed, {}, {}};
    // What arrived before the connection ended is still handed out, in order.
    if (!arrived_.empty()) {
      WsRead result = std::move(arrived_.front());
      arrived_.pop_front();
      readMore(lock);
      return result;
    }
    return WsRead{WsRead::Kind::Closed, {}, endError_};
  }

  void recycle(std::string spent) override {
    std::lock_guard lock(mutex_);
    keepSpare(readSpares_, std::move(spent));
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (localClosed_) return;
      localClosed_ = true;
      if (thread_.joinable()) asio::post(ioc_, [this] { requestClose(); });
    }
    readCv_.notify_all();
    writeCv_.notify_all();
  }

 private:
  asio::awaitable<std::string> handshake(Route route) {
    std::string failure = co_await connectRoute(socket_, route);
    if (!failure.empty()) co_return failure;

    error_code ec;
    if constexpr (kTls) {
      ws_.emplace(std::move(socket_), *tlsContext_);
      SSL* ssl = ws_->next_layer().native_handle();
      failure = prepareTls(ssl, url_);
      if (!failure.empty()) co_return failure;
      co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return tlsFailureText(ec, ssl);
    } else {
      ws_.emplace(std::move(socket_));
    }

    websocket::permessage_deflate deflate;
    deflate.client_enable = false;
    deflate.server_enable = false;
    ws_->set_option(deflate);
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->read_message_max(options_.maxMessageBytes);
    ws_->auto_fragment(false);
    // A client masks every frame through this buffer, one chunk at a time, and writes each chunk
    // on its own. At Beast's default of 4 KiB a 256 KiB file piece leaves in 64 chunks; with room
    // for the piece and its seal it is one chunk, where 256 KiB left the seal's last 25 bytes to a
    // write and a TCP segment of their own. (Asio still hands the socket at most 64 KiB a call.)
    ws_->write_buffer_bytes(260 * 1024);
    ws_->set_option(
        websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& request) {
          for (const auto& [name, value] : headers)
            request.set(name, value);
        }));

    websocket::response_type response;
    co_await ws_->async_handshake(response, hostHeader(url_), url_.target,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
      co_return "o servidor recusou a conexão WebSocket: " + std::to_string(response.result_int()) + " " +
          std::string(response.reason());
    }
    if (ec) co_return "falha ao abrir o WebSocket: " + errorText(ec);
    co_return std::string();
  }

  void abortConnect() {
    error_code ignored;
    socket_.close(ignored);
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
  }

  // --- shared between callers and the connection thread, under mutex_ ---

  static std::string takeSpare(std::deque<std::string>& spares) {
    if (spares.empty()) return {};
    std::string spare = std::move(spares.front());
    spares.pop_front();
    return spare;
  }
  // Only large messages' buffers are kept (kLargeMessage), bytes and all, so that the next message
  // of about the same size is sealed or read into one without the zero-fill of a growing string.
  // A buffer far larger than what usually passes is let go.
  static void keepSpare(std::deque<std::string>& spares, std::string spent) {
    if (spent.size() < kLargeMessage || spent.capacity() > kLargestSpare || spares.size() >= kSpares) return;
    spares.push_back(std::move(spent));
  }

  std::string spareForSend() {
    std::lock_guard lock(mutex_);
    return takeSpare(sendSpares_);
  }

  Result<uint64_t> enqueue(bool binary, std::string data, std::chrono::milliseconds writeTimeout) {
    std::lock_guard lock(mutex_);
    if (localClosed_ || ended_) return Error{writeError_.empty() ? "conexão fechada" : writeError_};
    const uint64_t number = ++lastQueued_;
    ++queuedWrites_;
    // Posted under the lock that close() posts under, so a write that got in first is queued
    // ahead of the close and the thread cannot have ended before it runs.
    asio::post(ioc_, [this, out = Outgoing{number, binary, std::move(data), writeTimeout}]() mutable {
      outbox_.push_back(std::move(out));
      if (!writeInFlight_) writeNext();
    });
    return number;
  }

  // The longest the writes queued ahead and one's own may take together, each within its bound
  // (the write timer ends the connection first; this only guards against a thread that is gone).
  std::chrono::milliseconds queueBound(std::chrono::milliseconds bound) const {
    return static_cast<int64_t>(kWriteDepth + 1) * std::max(bound, kLongestWriteBound) + 1s;
  }

  Status awaitWritten(uint64_t number, std::chrono::milliseconds writeTimeout) {
    std::unique_lock lock(mutex_);
    writeCv_.wait_for(lock, queueBound(writeTimeout),
                      [&] { return lastWritten_ >= number || ended_ || localClosed_; });
    if (lastWritten_ >= number) return success();
    if (ended_)
      return Error{writeError_.empty() ? (endError_.empty() ? "conexão fechada" : endError_) : writeError_};
    if (localClosed_) return Error{"conexão fechada"};
    lock.unlock();
    endBecause("tempo esgotado ao enviar");
    return Error{"tempo esgotado ao enviar"};
  }

  // Ends the connection from a caller's thread with `why` as the reason every waiter sees.
  void endBecause(const std::string& why) {
    endLocally(why);
    asio::post(ioc_, [this] { closeSocket(); });
  }

  // With the lock held: asks the connection thread for more while fewer than kReadAhead messages
  // wait for the reader.
  void readMore(std::unique_lock<std::mutex>&) {
    if (!readStarted_ || localClosed_ || ended_ || readPending_ || arrived_.size() >= kReadAhead) return;
    readPending_ = true;
    asio::post(ioc_, [this] { startRead(); });
  }

  // --- everything below runs on the connection's thread ---

  void startRead() {
    if (closing_) {
      finishRead(WsRead{WsRead::Kind::Closed, {}, {}}, true);
      return;
    }
    if (readStorage_.empty()) {
      std::lock_guard lock(mutex_);
      readStorage_ = takeSpare(readSpares_);
    }
    // The message lands straight in the string that read() hands out.
    readBuffer_.emplace(readStorage_);
    ws_->async_read(*readBuffer_, [this](error_code ec, std::size_t) { onRead(ec); });
  }

  void onRead(error_code ec) {
    if (!ec) {
      const std::size_t length = readBuffer_->size();
      readBuffer_.reset();
      WsRead result{WsRead::Kind::Message, {ws_->got_binary(), takeMessage(readStorage_, length)}, {}};
      if (finishRead(std::move(result), false)) startRead();
      return;
    }
    readBuffer_.reset();
    std::string why;
    if (ec == websocket::error::closed) {
      why = closedText(ws_->reason());
    } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      why = "mensagem maior que o limite de " + std::to_string(options_.maxMessageBytes) + " bytes";
    } else if (ec == asio::error::operation_aborted && closing_) {
      why.clear();
    } else {
      why = "a conexão caiu: " + errorText(ec);
    }
    finishRead(WsRead{WsRead::Kind::Closed, {}, why}, true);
    if (!closing_) closeSocket();
  }

  // Returns whether to read on at once.
  bool finishRead(WsRead result, bool ended) {
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (ended) {
        readPending_ = false;
        if (!ended_) endError_ = result.error;  // a send that timed out already said why
        ended_ = true;
      } else {
        arrived_.push_back(std::move(result));
        more = arrived_.size() < kReadAhead && !localClosed_ && !ended_ && !closing_;
        readPending_ = more;
      }
    }
    readCv_.notify_all();
    if (ended) writeCv_.notify_all();
    return more;
  }

  void writeNext() {
    if (outbox_.empty()) {
      if (closeRequested_ && !closing_) beginClose();
      return;
    }
    if (closing_ || !ws_->is_open()) {
      failWrites("conexão fechada");
      return;
    }
    writeInFlight_ = true;
    Outgoing& out = outbox_.front();
    ws_->binary(out.binary);
    const uint64_t number = out.number;
    writeTimer_.expires_after(out.writeTimeout);
    writeTimer_.async_wait([this, number](error_code ec) {
      if (ec || lastWritten_ >= number) return;
      endLocally("tempo esgotado ao enviar");
      closeSocket();
    });
    ws_->async_write(asio::buffer(out.data), [this](error_code ec, std::size_t) {
      writeInFlight_ = false;
      writeTimer_.cancel();
      if (ec) {
        failWrites("falha ao enviar: " + errorText(ec));
        if (!closing_) closeSocket();
        if (closeRequested_ && !closing_) beginClose();
        return;
      }
      Outgoing done = std::move(outbox_.front());
      outbox_.pop_front();
      {
        std::lock_guard lock(mutex_);
        lastWritten_ = done.number;
        --queuedWrites_;
        keepSpare(sendSpares_, std::move(done.data));
      }
      writeCv_.notify_all();
      writeNext();
    });
  }

  // Every message still queued fails with `why` (unless the connection already ended for
  // another reason, which then stands).
  void failWrites(const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        endError_ = why;
      }
      if (writeError_.empty()) writeError_ = endError_.empty() ? why : endError_;
      queuedWrites_ -= outbox_.size();
    }
    outbox_.clear();
    readCv_.notify_all();
    writeCv_.notify_all();
  }

  void endLocally(const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        endError_ = why;
      }
      if (writeError_.empty()) writeError_ = why;
    }
    readCv_.notify_all();
    writeCv_.notify_all();
  }

  void requestClose() {
    closeRequested_ = true;
    work_.reset();  // the thread ends once the close below has run its course
    // Messages already queued get a little longer to leave before the close frame.
    closeTimer_.expires_after(outbox_.empty() ? kCloseHandshakeLimit : kCloseAfterWritesLimit);
    closeTimer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    if (!writeInFlight_) writeNext();  // nothing queued: the close starts at once
  }

  void beginClose() {
    closing_ = true;
    if (!ws_->is_open()) {
      closeSocket();
      return;
    }
    ws_->async_close(websocket::close_code::normal, [this](error_code) { closeSocket(); });
  }

  void closeSocket() {
    error_code ignored;
    closeTimer_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  const Url url_;
  const WebSocketOptions options_;

  asio::io_context ioc_{1};
  std::unique_ptr<asio::ssl::context> tlsContext_;
  tcp::socket socket_{ioc_};  // until the handshake moves it into ws_
  std::optional<websocket::stream<Next>> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Connection thread only.
  std::string readStorage_;
  std::optional<StringReadBuffer> readBuffer_;
  std::deque<Outgoing> outbox_;
  asio::steady_timer writeTimer_{ioc_};
  asio::steady_timer closeTimer_{ioc_};
  bool writeInFlight_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;

  std::mutex sendMutex_;  // one send at a time, in the order callers arrive

  std::mutex mutex_;  // guards what callers and the connection thread share
  std::condition_variable readCv_;
  std::condition_variable writeCv_;
  bool localClosed_ = false;
  bool ended_ = false;
  std::string endError_;
  std::string writeError_;  // why sending stopped, for the sends that come after
  bool readStarted_ = false;
  bool readPending_ = false;
  std::deque<WsRead> arrived_;
  std::deque<std::string> readSpares_;  // handed back by the reader, for the next messages
  std::deque<std::string> sendSpares_;  // written, for the callers' next messages
  uint64_t lastQueued_ = 0;
  uint64_t lastWritten_ = 0;
  uint64_t queuedWrites_ = 0;
};

template <class Next>
Result<std::unique_ptr<WebSocket>> openConnection(Url url, const WebSocketOptions& options) {
  auto connection = std::make_unique<Connection<Next>>(std::move(url), options);
  Status opened = connection->open();
  if (!opened) return opened.error();
  return std::unique_ptr<WebSocket>(std::move(connection));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::connect(std::string_view address,
                                                      const WebSocketOptions& options) {
  Result<Url> url = parseUrl(address);
  if (!url) return url.error();
  if (url->scheme != "ws" && url->scheme != "wss")
    return Error{"endereço WebSocket deve começar com ws:// ou wss://"};
  if (!transportAllowed(*url)) return Error{"use wss:// para conexão pela internet"};
  for (const auto& header : options.headers) {
    if (!validHeader(header)) return Error{"cabeçalho inválido: " + header.first};
  }
  if (url->secure()) return openConnection<asio::ssl::stream<tcp::socket>>(std::move(*url), options);
  return openConnection<PlainStream>(std::move(*url), options);
}

}  // namespace vn::net
