/*
 * Serves WebSocket connections with blocking calls on a loopback port the system picks. One thread
 * accepts sockets and starts a further thread for each, which does the handshake, runs the script
 * and then shuts the socket. The accept thread and dropAll() share the connection list under `mu`.
 * Teardown depends on its order: accepting ends first, then the connections are shut, then their
 * threads are joined, so a script has to return once its connection is gone.
 */
#include "tests/agent/relay_stub.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Connection final : public StubConnection {
 public:
  explicit Connection(tcp::socket socket) : ws_(std::move(socket)) {}

  bool accept() {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read here, not by the stream, so that its path can be kept for
    // target().
    http::read(ws_.next_layer(), buffer, request, ec);
    if (ec) return false;
    target_ = std::string(request.target());
    ws_.accept(request, ec);
    return !ec;
  }

  const std::string& target() const override { return target_; }

  std::optional<std::string> readText() override {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }

  void sendText(const std::string& text) override {
    // The lock covers the mode as well as the write, because text or binary is a setting of the
    // stream that another sender could change in between.
    std::lock_guard lock(writeMu_);
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }

  void sendBinary(const std::string& bytes) override {
    std::lock_guard lock(writeMu_);
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
  }

  std::optional<std::string> readBinary() override {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      if (!ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }

  // Shuts the TCP socket without a closing handshake, which wakes a read blocked in another
  // thread; the descriptor itself stays with the stream.
  void close() override { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

 private:
  websocket::stream<tcp::socket> ws_;
  std::string target_;
  std::mutex writeMu_;
};

}  // namespace

struct RelayStub::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> open;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  int port = 0;
};

RelayStub::RelayStub(Script script) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this, script] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      if (ec || impl_->stopping) return;
      auto connection = std::make_shared<Connection>(std::move(socket));
      std::lock_guard lock(impl_->mu);
      impl_->open.push_back(connection);
      impl_->threads.emplace_back([this, connection, script] {
        if (!connection->accept()) return;
        ++connections_;
        script(*connection);
        connection->close();
      });
    }
  });
}

RelayStub::~RelayStub() {
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined before dropAll(), so that no connection can be added after the list has been walked.
  impl_->acceptThread.join();
  dropAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock but joined without it, since a script that calls dropAll() needs
    // the same mutex.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads)
    t.join();
}

std::string RelayStub::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port);
}

void RelayStub::dropAll() {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->open)
    c->close();
}

}  // namespace vn::testing
