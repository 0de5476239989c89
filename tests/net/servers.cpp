#include "tests/net/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace vn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::unique_ptr<asio::ssl::context> serverContext(const TlsFiles& files) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain_file(files.certFile);
  context->use_private_key_file(files.keyFile, asio::ssl::context::pem);
  return context;
}

template <class Fields>
std::map<std::string, std::string> headerMap(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& field : fields)
    out[lower(std::string(field.name_string()))] = std::string(field.value());
  return out;
}

// Blocks until the peer goes away or the listener shuts the connection down.
void waitForEnd(tcp::socket& socket) {
  char buffer[4096];
  boost::system::error_code ec;
  while (!ec)
    socket.read_some(asio::buffer(buffer), ec);
}

}  // namespace

Listener::Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test listener failed");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Listener::~Listener() {
  stop();
}

void Listener::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    open_.push_back(connection);
    connections_.emplace_back([this, connection] {
      // The handler owns a duplicate; the original stays here so stop() can shut it down.
      serve_(::fcntl(connection, F_DUPFD_CLOEXEC, 0));
      std::lock_guard lock(mutex_);
      std::erase(open_, connection);
      ::close(connection);
    });
  }
}

void Listener::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    for (int connection : open_)
      ::shutdown(connection, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& connection : connections)
    connection.join();
  ::close(fd_);
}

// --- WebSocket echo server ---

namespace {

template <class Stream>
void echoSession(websocket::stream<Stream>& ws, std::mutex& mutex,
                 std::map<std::string, std::string>& lastHeaders, const std::atomic<bool>& stopping) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(ws.next_layer(), buffer, request, ec);
  if (ec) return;
  {
    std::lock_guard lock(mutex);
    lastHeaders = headerMap(request);
  }
  ws.auto_fragment(false);
  ws.read_message_max(64u << 20);
  ws.accept(request, ec);
  if (ec) return;
  for (;;) {
    beast::flat_buffer message;
    ws.read(message, ec);
    if (ec) return;
    const bool binary = ws.got_binary();
    const std::string text = beast::buffers_to_string(message.data());
    if (!binary && text.rfind("close", 0) == 0) {
      const int code = text.size() > 6 ? std::stoi(text.substr(6)) : 1000;
      websocket::close_reason reason(static_cast<websocket::close_code>(code));
      if (code != 1000) reason.reason = "falha";
      ws.close(reason, ec);
      while (!ec)
        ws.read(message, ec);
      return;
    }
    if (!binary && text.rfind("big ", 0) == 0) {
      ws.binary(true);
      ws.write(asio::buffer(std::string(std::stoul(text.substr(4)), 'x')), ec);
    } else if (!binary && text == "drop") {
      beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).close(ec);
      return;
    } else if (!binary && text == "stall") {
      // Reads nothing more, so the client's writes back up.
      while (!stopping)
        std::this_thread::sleep_for(20ms);
      return;
    } else {
      ws.binary(binary);
      ws.write(message.data(), ec);
    }
    if (ec) return;
  }
}

}  // namespace

WsEchoServer::WsEchoServer(std::optional<TlsFiles> tls, bool upgrade)
    : tls_(std::move(tls)),
      upgrade_(upgrade),
      listener_(std::make_unique<Listener>([this](int fd) { serve(fd); })) {}

WsEchoServer::~WsEchoServer() {
  stopping_ = true;
  listener_->stop();
}

std::map<std::string, std::string> WsEchoServer::lastHeaders() const {
  std::lock_guard lock(mutex_);
  return lastHeaders_;
}

void WsEchoServer::serve(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.assign(tcp::v4(), fd);
  boost::system::error_code ec;
  if (!tls_) {
    if (!upgrade_) return waitForEnd(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    echoSession(ws, mutex_, lastHeaders_, stopping_);
    return;
  }
  auto context = serverContext(*tls_);
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *context);
  ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  if (!upgrade_) return waitForEnd(beast::get_lowest_layer(ws));
  echoSession(ws, mutex_, lastHeaders_, stopping_);
}

// --- raw frames ---

WsRawServer::WsRawServer(std::function<void(Connection&)> script)
    : script_(std::move(script)), listener_(std::make_unique<Listener>([this](int fd) { serve(fd); })) {}

WsRawServer::~WsRawServer() {
  listener_->stop();
}

void WsRawServer::serve(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.assign(tcp::v4(), fd);
  websocket::stream<tcp::socket> ws(std::move(socket));
  boost::system::error_code ec;
  ws.accept(ec);
  if (ec) return;
  Connection connection{fd,
                        [fd](const std::string& bytes) {
                          for (size_t at = 0; at < bytes.size();) {
                            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                            if (n <= 0) return false;
                            at += static_cast<size_t>(n);
                          }
                          return true;
                        },
                        [&ws]() -> std::optional<std::string> {
                          beast::flat_buffer message;
                          boost::system::error_code readError;
                          ws.read(message, readError);
                          if (readError) return std::nullopt;
                          return beast::buffers_to_string(message.data());
                        }};
  script_(connection);
}

std::string serverFrame(bool binary, const std::string& payload) {
  std::string frame(1, static_cast<char>(binary ? 0x82 : 0x81));
  const uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8)
      frame += static_cast<char>((size >> shift) & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((size >> shift) & 0xff);
  }
  return frame + payload;
}

// --- HTTP server ---

namespace {

template <class Stream>
void httpSession(Stream& stream, tcp::socket& raw,
                 const std::function<HttpAnswer(const HttpExchange&)>& handler, std::mutex& mutex,
                 std::vector<HttpExchange>& log) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(stream, buffer, request, ec);
  if (ec) return;
  HttpExchange exchange{std::string(request.method_string()), std::string(request.target()),
                        headerMap(request), request.body()};
  {
    std::lock_guard lock(mutex);
    log.push_back(exchange);
  }
  HttpAnswer answer = handler(exchange);
  if (answer.silent) return waitForEnd(raw);
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers)
    response.set(name, value);
  response.set(http::field::connection, "close");
  response.body() = answer.body;
  response.prepare_payload();
  http::write(stream, response, ec);
  raw.shutdown(tcp::socket::shutdown_send, ec);
  waitForEnd(raw);
}

}  // namespace

HttpServer::HttpServer(std::function<HttpAnswer(const HttpExchange&)> handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      listener_(std::make_unique<Listener>([this](int fd) { serve(fd); })) {}

HttpServer::~HttpServer() {
  listener_->stop();
}

std::vector<HttpExchange> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.assign(tcp::v4(), fd);
  if (!tls_) return httpSession(socket, socket, handler_, mutex_, requests_);
  auto context = serverContext(*tls_);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  httpSession(stream, stream.next_layer(), handler_, mutex_, requests_);
}

// --- CONNECT proxy ---

ConnectProxy::ConnectProxy(int refuseWith)
    : refuseWith_(refuseWith), listener_(std::make_unique<Listener>([this](int fd) { serve(fd); })) {}

ConnectProxy::~ConnectProxy() {
  listener_->stop();
}

std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve(int client) {
  std::string head;
  char byte = 0;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && ::read(client, &byte, 1) == 1) {
    head += byte;
  }
  Request request;
  const std::string firstLine = head.substr(0, head.find("\r\n"));
  if (firstLine.rfind("CONNECT ", 0) == 0) request.target = firstLine.substr(8, firstLine.rfind(' ') - 8);
  const std::string lowerHead = lower(head);
  if (size_t at = lowerHead.find("\r\nproxy-authorization: "); at != std::string::npos) {
    size_t start = at + 23;
    request.authorization = head.substr(start, head.find("\r\n", start) - start);
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  auto reply = [&](const std::string& text) {
    return ::send(client, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  };
  if (refuseWith_ != 0 || request.target.empty()) {
    reply("HTTP/1.1 " + std::to_string(refuseWith_ ? refuseWith_ : 400) +
          " Refused\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }

  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port =
      htons(static_cast<uint16_t>(std::stoi(request.target.substr(request.target.rfind(':') + 1))));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  } else if (reply("HTTP/1.1 200 Connection established\r\n\r\n")) {
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[65536];
    bool open = true;
    while (open) {
      if (::poll(both, 2, 100) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (both[i].revents == 0) continue;
        ssize_t n = ::read(both[i].fd, buffer, sizeof(buffer));
        if (n <= 0 || ::send(both[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace vn::testing
