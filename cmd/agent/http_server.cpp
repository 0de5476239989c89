/*
 * Serves HTTP on a loopback port with one I/O thread for all sockets and a separate task for each
 * request's handler. A Session reads header and body, hands a plain HttpRequest to the task, and
 * the task posts the response back to the I/O thread, which writes it and reads the next request
 * or closes. Core holds what these threads share, and tasks keep it alive past the server. The
 * calls go listen, serve, shutdown; the destructor shuts down with no waiting time if nobody did
 * before.
 */
#include "cmd/agent/http_server.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vn::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// No route takes more than 16 KiB; a larger body is refused without being read.
constexpr uint64_t kBodyBound = 64 * 1024;
constexpr uint32_t kHeaderBound = 16 * 1024;
constexpr auto kHeaderTime = 5s;
constexpr auto kBodyTime = 30s;

// IPv6 needs brackets to keep its colons apart from the port: "[::1]:47823".
std::string formatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Everything the server's threads share; outlives the server while request tasks still run.
struct Core : std::enable_shared_from_this<Core> {
  // One thread runs this context, so session state needs no lock as long as it is touched from
  // handlers on it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  HttpHandler handler;
  std::function<void(const std::string&)> onFailure;
  TaskStarter startTask;
  std::atomic<bool> stopping{false};
  // Atomic because a task may drop the last reference to a session, and then the destructor counts
  // down on the task's thread.
  std::atomic<int> connections{0};

  std::mutex mu;
  std::condition_variable cv;
  // Requests handed to a task whose answer is not yet written, guarded by `mu`. Each begin() needs
  // one end(), either after the write or when no task could be started; a missed one makes
  // shutdown wait out its whole limit.
  int inFlight = 0;

  void begin() {
    std::lock_guard lock(mu);
    ++inFlight;
  }
  void end() {
    std::lock_guard lock(mu);
    --inFlight;
    cv.notify_all();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core* core) : stream_(std::move(socket)), core_(core) { ++core_->connections; }
  ~Session() { --core_->connections; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // session. The handlers hold that pointer, so a session lives as long as it has an operation
    // pending.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  void readHeader() {
    if (core_->stopping) return close();
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderBound);
    parser_->body_limit(kBodyBound);
    // On a kept connection this time also covers the idle wait for the next request.
    stream_.expires_after(kHeaderTime);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::body_limit) return onBody(ec);  // announced too large: refused unread
    if (ec) return close();
    stream_.expires_after(kBodyTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec2, size_t) { self->onBody(ec2); });
  }

  void onBody(beast::error_code ec) {
    bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) return close();
    // The handler may take as long as it needs; the limit is set again when the answer is written.
    stream_.expires_never();
    const auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (auto it = message.find(http::field::host); it != message.end())
      request.host = std::string(it->value());
    if (auto it = message.find("X-Varnelo-Token"); it != message.end()) {
      // Keeps an empty token header distinguishable from an absent one.
      request.hasToken = true;
      request.token = std::string(it->value());
    }
    request.bodyTooLarge = tooLarge;
    if (!tooLarge) request.body = message.body();
    // After a refused body the unread bytes would be parsed as the next request, so the connection
    // cannot be kept.
    keepAlive_ = !tooLarge && message.keep_alive();
    unreadBody_ = tooLarge;
    version_ = message.version();
    head_ = message.method() == http::verb::head;

    // Counted before the task starts, so shutdown cannot miss a request that is just being handed
    // over.
    core_->begin();
    // Each request runs in a task of its own, so a slow route never holds up the others.
    auto task = [self = shared_from_this(), core = core_->shared_from_this(),
                 request = std::move(request)]() mutable {
      HttpResponse response = core->handler(request);
      auto executor = self->stream_.get_executor();
      // The stream may only be used on the I/O thread, so the answer goes back there. After
      // io.stop() the posted write no longer runs.
      asio::post(executor,
                 [self, response = std::move(response)]() mutable { self->write(std::move(response)); });
      // The session's socket and timers belong to the core's io_context, and after a shutdown this
      // task may hold the core's last reference: let go of the session first.
      self.reset();
    };
    try {
      core_->startTask(std::move(task));
    } catch (const std::system_error&) {
      // No thread to be had: this request is refused, the server goes on.
      core_->end();
      close();
    }
  }

  void write(HttpResponse response) {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version_);
    out->result(static_cast<unsigned>(response.status));
    // Replaces a header of the same name, so of two equal names in the response the last remains.
    for (auto& [name, value] : response.headers)
      out->set(name, value);
    // These statuses carry no body, and no Content-Length is added for them.
    if (response.status == 204 || response.status == 304) {
      response.body.clear();
    } else if (head_) {
      out->content_length(response.body.size());  // what a GET would have carried
      response.body.clear();
    } else {
      out->body() = std::move(response.body);
      out->prepare_payload();
    }
    // Read again here because a shutdown may have begun while the handler ran; the client is then
    // told that the connection ends.
    out->keep_alive(keepAlive_ && !core_->stopping);
    stream_.expires_after(kBodyTime);
    // The shared pointer in the completion handler keeps the message alive until the write has
    // finished.
    http::async_write(stream_, *out,
                      [self = shared_from_this(), out, after = std::move(response.afterSend)](
                          beast::error_code ec, size_t) {
                        // The request is counted as finished before afterSend runs, even when the
                        // write failed. afterSend runs on the I/O thread, so it must not call
                        // shutdown, which joins that thread.
                        self->core_->end();
                        if (after) after();
                        if (ec) return self->close();
                        if (self->unreadBody_) return self->drainAndClose();
                        if (!out->keep_alive()) return self->close();
                        self->readHeader();
                      });
  }

  // The client may still be sending the body we refused; reading it away for a moment lets the
  // answer arrive instead of a reset.
  void drainAndClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once and not renewed in drainOnce, so one second bounds the whole draining, however
    // slowly the client sends.
    stream_.expires_after(std::chrono::seconds(1));
    drainBuffer_.resize(16 * 1024);
    drainOnce();
  }

  void drainOnce() {
    stream_.async_read_some(asio::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec || self->drained_ > (4u << 20)) return self->close();
                              self->drained_ += self->drainBuffer_.size();
                              self->drainOnce();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  // A plain pointer, since a shared one would form a ring: the io_context inside Core owns pending
  // handlers, and those own the session. While a request runs, its task holds Core itself.
  Core* core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = false;
  bool unreadBody_ = false;
  std::vector<char> drainBuffer_;
  size_t drained_ = 0;
  bool head_ = false;
  unsigned version_ = 11;
};

class BeastServer final : public HttpServer {
 public:
  explicit BeastServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~BeastServer() override { shutdown(0ms); }

  std::string address() const override { return address_; }

  void serve(HttpHandler handler, std::function<void(const std::string&)> onFailure) override {
    // Both callbacks must be in place before the thread starts, as they are read without a lock.
    // The handler is called from several tasks at once and has to allow for that.
    core_->handler = std::move(handler);
    core_->onFailure = std::move(onFailure);
    accept();
    thread_ = std::thread([core = core_] { core->io.run(); });
  }

  void shutdown(std::chrono::milliseconds limit) override {
    if (done_) return;
    done_ = true;
    core_->stopping = true;
    // The acceptor belongs to the I/O thread, so it is closed there rather than from the caller's
    // thread.
    asio::post(core_->io, [core = core_.get()] {
      beast::error_code ignored;
      core->acceptor.close(ignored);
    });
    {
      std::unique_lock lock(core_->mu);
      // The I/O thread keeps running during this wait, because it still has to write the answers.
      // With a limit of 0 it only checks the count.
      core_->cv.wait_for(lock, limit, [&] { return core_->inFlight == 0; });
    }
    core_->io.stop();
    // Accept handlers hold a plain `this`, so the thread must have ended before the server object
    // goes away.
    if (thread_.joinable()) thread_.join();
  }

  void setAddress(std::string address) { address_ = std::move(address); }

 private:
  void accept() {
    core_->acceptor.async_accept([this, core = core_.get()](beast::error_code ec, tcp::socket socket) {
      if (core->stopping) return;
      if (!ec) {
        if (core->connections >= kMaxHttpConnections) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Session>(std::move(socket), core)->start();
        }
        return accept();
      }
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        // A passing shortage: try again shortly instead of giving up the panel.
        auto timer = std::make_shared<asio::steady_timer>(core->io, 50ms);
        // The handler holds the timer; otherwise it would be destroyed on return and the wait
        // cancelled.
        timer->async_wait([this, timer](beast::error_code) { accept(); });
        return;
      }
      if (core->onFailure) core->onFailure(ec.message());
    });
  }

  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::string address_;
  bool done_ = false;
};

}  // namespace

// "[::1]:80" gives "::1" and "80", and "::1:80" is refused because its host part still has colons.
// Host and port may be empty or non-numeric, which the caller has to check; both outputs may have
// been written even when the result is false.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;  // an IPv6 literal needs brackets
    port = text.substr(colon + 1);
  }
  return port.find_first_of("[]") == std::string::npos;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& hostPort, TaskStarter startTask) {
  std::string host, portText;
  if (!splitHostPort(hostPort, host, portText)) return Error{"endereço inválido: " + hostPort};
  unsigned long port = 0;
  // An empty port stays 0, which lets the system choose a free one; address() then tells which.
  if (!portText.empty()) {
    // Five digits at most keep stoul from overflowing; "99999" gets through here and fails the
    // range check below.
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
      return Error{"porta inválida: " + hostPort};
    }
    port = std::stoul(portText);
    if (port > 65535) return Error{"porta inválida: " + hostPort};
  }
  asio::ip::address address;
  if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    beast::error_code ec;
    address = asio::ip::make_address(host, ec);
    if (ec) return Error{"endereço inválido: " + hostPort};
  }
  if (!address.is_loopback())
    return Error{"a interface local só escuta em endereços de loopback: " + hostPort};

  auto core = std::make_shared<Core>();
  core->startTask = startTask ? std::move(startTask)
                              : [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  beast::error_code ec;
  core->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted agent bind the same port while old connections are still in TIME_WAIT.
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  // From here the system queues connections, even though they are first accepted in serve().
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen tcp " + hostPort + ": " + ec.message()};
  auto server = std::make_unique<BeastServer>(core);
  server->setAddress(formatEndpoint(core->acceptor.local_endpoint()));
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace vn::agent
