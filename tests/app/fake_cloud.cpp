/*
 * Listens on the loopback, gathers each socket's bytes until a whole request is there, logs it,
 * and answers from a table keyed by method and target. An answer goes out at once, waits in a list
 * for releaseHeld(), or never comes. Requests are served from Qt signals, so the thread's event
 * loop must turn for anything to happen, which is what waitFor does. A secret store kept in
 * memory, logging its calls, and the application object the event loop needs complete the set.
 */
#include "tests/app/fake_cloud.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QTimer>

FakeCloud::FakeCloud() {
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      // The sockets start as children of the server; here they move to this object, and go earlier
      // if the peer disconnects.
      socket->setParent(this);
      QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

QString FakeCloud::origin() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(port());
}
QString FakeCloud::relay(const QString& path) const {
  return QStringLiteral("ws://127.0.0.1:%1").arg(port()) + path;
}

void FakeCloud::route(const QByteArray& method, const QByteArray& target, FakeResponse response) {
  routes_[{method, target}] = std::move(response);
}

QList<FakeRequest> FakeCloud::requestsTo(const QByteArray& method, const QByteArray& target) const {
  QList<FakeRequest> found;
  for (const auto& r : requests)
    if (r.method == method && r.target == target) found.append(r);
  return found;
}

void FakeCloud::onReadable(QTcpSocket* socket) {
  // A request may arrive in several pieces, so the bytes stay here between readyRead signals.
  QByteArray& buffer = buffers_[socket];
  buffer += socket->readAll();
  const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
  if (headerEnd < 0) return;
  FakeRequest request;
  const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
  const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
  request.method = requestLine.value(0);
  request.target = requestLine.value(1);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    // Only the first colon splits, so "Host: a:1" gives "host" and "a:1".
    if (colon > 0)
      request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
  }
  const qsizetype length = request.headers.value("content-length", "0").toLongLong();
  // The 4 is the blank line's "\r\n\r\n": with headerEnd 50 and length 10, nothing is answered
  // before 64 bytes are in.
  if (buffer.size() < headerEnd + 4 + length) return;
  request.body = buffer.mid(headerEnd + 4, length);
  // This ends the life of what `buffer` refers to, so the body is copied out first.
  buffers_.remove(socket);
  requests.append(request);

  FakeResponse response = json(404, R"({"error":"rota desconhecida"})");
  if (auto it = routes_.find({request.method, request.target}); it != routes_.end()) response = it->second;
  // Silence wins over hold; the request is already logged and the socket stays open.
  if (response.silent) return;
  if (response.hold) {
    // The QPointer turns null if the client leaves first, and releaseHeld() then skips the entry.
    held_.append({QPointer<QTcpSocket>(socket), response});
    return;
  }
  send(socket, response);
}

void FakeCloud::send(QTcpSocket* socket, const FakeResponse& response) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n";
  out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers)
    out += name + ": " + value + "\r\n";
  out += "\r\n" + response.body;
  socket->write(out);
  // Qt closes only after the pending bytes are written.
  socket->disconnectFromHost();
}

void FakeCloud::releaseHeld() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& [socket, response] : held)
    if (socket) send(socket, response);
}

FakeResponse json(int status, const QByteArray& body) {
  return FakeResponse{status, body, {{"Content-Type", "application/json"}}};
}

std::optional<QString> RecordingSecretStore::read(const QString& account) {
  log.append("read " + account);
  if (locked || !items.contains(account)) return std::nullopt;
  return items.value(account);
}
bool RecordingSecretStore::save(const QString& account, const QString& value) {
  log.append("save " + account);
  if (locked) return false;
  items[account] = value;
  return true;
}
bool RecordingSecretStore::remove(const QString& account) {
  log.append("remove " + account);
  if (locked) return false;
  // Removing an absent account also counts as success.
  items.remove(account);
  return true;
}

void ensureQtApp() {
  if (QCoreApplication::instance()) return;
  // QCoreApplication keeps references to argc and argv, so they must outlive this call.
  static int argc = 1;
  static char name[] = "app_foundation_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

bool waitFor(const std::function<bool()>& condition, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  QTimer tick;  // guarantees the blocking wait below wakes up to look at the deadline
  tick.start(10);
  // The condition is checked before the deadline, so one already true succeeds even with a limit
  // of 0.
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}
