#include "internal/viewer/connection.h"

namespace vn::viewer {

struct Connection::Impl {};

Dialer defaultDialer() {
  return [](const std::string& url, const net::WebSocketOptions& options) {
    return net::WebSocket::connect(url, options);
  };
}
Outgoing Outgoing::control(const wire::Message& message) {
  return Outgoing{1, wire::encode(message)};
}
Outgoing Outgoing::file(std::string bytes) {
  return Outgoing{3, std::move(bytes)};
}
Connection::Connection(ConnectionOptions, EventHandler) {}
Connection::~Connection() = default;
void Connection::start() {}
Status Connection::post(Outgoing, Completion) {
  return ErrNotActive;
}
Status Connection::post(const wire::Message&, Completion) {
  return ErrNotActive;
}
Status Connection::send(Outgoing) {
  return ErrNotActive;
}
Status Connection::send(const wire::Message&) {
  return ErrNotActive;
}
void Connection::postDownloadAck(int64_t) {}
void Connection::end(Cause, std::string_view) {}
void Connection::stop() {}
bool Connection::waitFinished(std::chrono::milliseconds) {
  return true;
}
Phase Connection::phase() const {
  return Phase::connecting;
}

}  // namespace vn::viewer
