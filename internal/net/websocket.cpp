// The WebSocket client. Each connection owns an io_context: the connect runs it on the caller's
// thread within the connect budget, then one thread of its own runs it for reads, writes and the
// close, so every Beast call on the stream happens on that one thread.

#include "internal/net/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/net/transport.h"

namespace vn::net {
namespace {

using namespace std::chrono_literals;
using namespace detail;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kCloseHandshakeLimit = 1s;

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

struct PendingSend {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  bool binary = false;
  std::string data;  // owned here so a send abandoned on timeout never leaves a dangling buffer
};

template <class Next>
class Connection final : public WebSocket {
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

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

  Status send(bool binary, std::string_view data, std::chrono::milliseconds writeTimeout) override {
    std::lock_guard sendLock(sendMutex_);
    auto pending = std::make_shared<PendingSend>();
    pending->binary = binary;
    pending->data.assign(data);
    {
      // Posted under the lock that close() posts under, so a write that got in first is queued
      // ahead of the close and the thread cannot have ended before it runs.
      std::lock_guard lock(mutex_);
      if (localClosed_ || ended_) return Error{"conexão fechada"};
      asio::post(ioc_, [this, pending] { startWrite(pending); });
    }

    std::unique_lock lock(pending->mutex);
    if (!pending->cv.wait_for(lock, writeTimeout, [&] { return pending->done; })) {
      lock.unlock();
      endLocally("tempo esgotado ao enviar");
      asio::post(ioc_, [this] { closeSocket(); });
      return Error{"tempo esgotado ao enviar"};
    }
    if (!pending->error.empty()) return Error{pending->error};
    return success();
  }

  WsRead read(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    if (!localClosed_ && !ended_ && !ready_ && !readPending_) {
      readPending_ = true;
      asio::post(ioc_, [this] { startRead(); });
    }
    auto available = [&] { return localClosed_ || ended_ || ready_.has_value(); };
    if (timeout) {
      if (!readCv_.wait_for(lock, *timeout, available)) return WsRead{WsRead::Kind::Timeout, {}, {}};
    } else {
      readCv_.wait(lock, available);
    }
    if (localClosed_) return WsRead{WsRead::Kind::Closed, {}, {}};
    if (ready_) {
      WsRead result = std::move(*ready_);
      ready_.reset();
      return result;
    }
    return WsRead{WsRead::Kind::Closed, {}, endError_};
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (localClosed_) return;
      localClosed_ = true;
      if (thread_.joinable()) asio::post(ioc_, [this] { requestClose(); });
    }
    readCv_.notify_all();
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
    // A client masks every frame through this buffer; at Beast's default of 4 KiB a 256 KiB file
    // piece leaves in 64 writes.
    ws_->write_buffer_bytes(256 * 1024);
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

  // --- everything below runs on the connection's thread ---

  void startRead() {
    if (closing_) {
      finishRead(WsRead{WsRead::Kind::Closed, {}, {}}, true);
      return;
    }
    ws_->async_read(readBuffer_, [this](error_code ec, std::size_t) { onRead(ec); });
  }

  void onRead(error_code ec) {
    if (!ec) {
      WsRead result{
          WsRead::Kind::Message, {ws_->got_binary(), beast::buffers_to_string(readBuffer_.data())}, {}};
      readBuffer_.consume(readBuffer_.size());
      if (readBuffer_.capacity() > (1u << 20)) readBuffer_.shrink_to_fit();
      finishRead(std::move(result), false);
      return;
    }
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

  void finishRead(WsRead result, bool ended) {
    {
      std::lock_guard lock(mutex_);
      readPending_ = false;
      if (ended) {
        if (!ended_) endError_ = result.error;  // a send that timed out already said why
        ended_ = true;
      } else {
        ready_ = std::move(result);
      }
    }
    readCv_.notify_all();
  }

  void startWrite(const std::shared_ptr<PendingSend>& pending) {
    if (closing_ || !ws_->is_open()) {
      completeSend(pending, "conexão fechada");
      return;
    }
    writeInFlight_ = true;
    ws_->binary(pending->binary);
    ws_->async_write(asio::buffer(pending->data), [this, pending](error_code ec, std::size_t) {
      writeInFlight_ = false;
      completeSend(pending, ec ? "falha ao enviar: " + errorText(ec) : std::string());
      if (ec && !closing_) closeSocket();
      if (closeRequested_ && !closing_) beginClose();
    });
  }

  static void completeSend(const std::shared_ptr<PendingSend>& pending, std::string error) {
    std::lock_guard lock(pending->mutex);
    pending->done = true;
    pending->error = std::move(error);
    pending->cv.notify_all();
  }

  void endLocally(const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        endError_ = why;
      }
    }
    readCv_.notify_all();
  }

  void requestClose() {
    closeRequested_ = true;
    work_.reset();  // the thread ends once the close below has run its course
    closeTimer_.expires_after(kCloseHandshakeLimit);
    closeTimer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    if (!writeInFlight_) beginClose();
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
  beast::flat_buffer readBuffer_;
  asio::steady_timer closeTimer_{ioc_};
  bool writeInFlight_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;

  std::mutex sendMutex_;  // one send at a time, in the order callers arrive

  std::mutex mutex_;  // guards what callers and the connection thread share
  std::condition_variable readCv_;
  bool localClosed_ = false;
  bool ended_ = false;
  std::string endError_;
  bool readPending_ = false;
  std::optional<WsRead> ready_;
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
  return openConnection<tcp::socket>(std::move(*url), options);
}

}  // namespace vn::net
