// A stand-in for the embedded agent that the share panel tests steer into any phase: it announces a
// loopback address like the agent, answers GET api/status with the JSON in $FAKE_AGENT_STATUS (read
// afresh for each poll), answers every POST with 204, appends "METHOD path body" lines to
// $FAKE_AGENT_LOG, checks the control token, and exits when its standard input ends.
#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>

namespace {

// The fallback covers a file that cannot be opened; an empty file gives an empty body.
QByteArray fileText(const QByteArray& path, const QByteArray& fallback) {
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::ReadOnly)) return fallback;
  return file.readAll();
}

void logLine(const QByteArray& line) {
  // An unset variable gives an empty name, and nothing is logged. The file is closed on return, so
  // the line is written before the caller answers.
  QFile file(QString::fromLocal8Bit(qgetenv("FAKE_AGENT_LOG")));
  if (file.fileName().isEmpty() || !file.open(QIODevice::Append)) return;
  file.write(line + '\n');
}

// One connection carries one request. A 204 has no body, so it goes out without content headers.
void answer(QTcpSocket* socket, int status, const QByteArray& body) {
  const QByteArray reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Forbidden";
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nConnection: close\r\n";
  if (status != 204)
    head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
  socket->write(head + "\r\n" + (status == 204 ? QByteArray() : body));
  // Closes only after the pending bytes have been written.
  socket->disconnectFromHost();
}

// Runs after every read on all the bytes so far, and returns without touching them until the
// request is complete.
void serve(QTcpSocket* socket, QByteArray& buffer) {
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) return;
  const QList<QByteArray> lines = buffer.left(end).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  qsizetype length = 0;
  QByteArray token;
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    if (name == "content-length") length = line.mid(colon + 1).trimmed().toLongLong();
    if (name == "x-varnelo-token") token = line.mid(colon + 1).trimmed();
  }
  // The 4 is the blank line's "\r\n\r\n": with end at 100 and a length of 20, 124 bytes are
  // needed.
  if (buffer.size() < end + 4 + length) return;
  const QByteArray body = buffer.mid(end + 4, length);
  // Cleared before answering, because closing the socket may run the handler that deletes this
  // buffer.
  buffer.clear();
  const QByteArray method = first.value(0);
  const QByteArray path = first.value(1);
  if (token != qgetenv("VARNELO_CONTROL_TOKEN")) {
    answer(socket, 403, "token");
    return;
  }
  if (method == "GET" && path == "/api/status") {
    answer(socket, 200, fileText(qgetenv("FAKE_AGENT_STATUS"), R"({"action":"parado"})"));
    return;
  }
  logLine(method + ' ' + path + ' ' + body);
  answer(socket, 204, {});
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTcpServer server;
  // Port 0 lets the system pick a free one, which is announced below.
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  QObject::connect(&server, &QTcpServer::newConnection, [&server] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      // Shared by both handlers of this socket and freed when it disconnects.
      auto* buffer = new QByteArray;
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
        buffer->append(socket->readAll());
        serve(socket, *buffer);
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
        delete buffer;
        socket->deleteLater();
      });
    }
  });
  std::printf("VARNELO_LISTEN 127.0.0.1:%u\n", unsigned(server.serverPort()));
  // Output to a pipe is held back until flushed, and a parent waiting for the address would not
  // see it.
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[256];
    // Zero means the input has ended and a negative result is an error; either one quits, and
    // bytes that do arrive are discarded.
    if (::read(STDIN_FILENO, chunk, sizeof chunk) <= 0) app.quit();
  });
  return app.exec();
}
