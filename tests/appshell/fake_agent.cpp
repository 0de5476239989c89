// A scripted stand-in for varnelo-agent in embedded mode, driven by files in $FAKE_AGENT_DIR:
//   mode          how the listen line comes: "normal", "late <ms>", "none", "exit", "wrong",
//                 "badaddr", "noise", "split" (the line in two writes)
//   ignore-eof    present: keep running after standard input ends
//   status        the body of GET /api/status (answered 200), read at every request
//   status.code   another status code for /api/status
//   <name>.answer for POST /api/<name>: "<code>\n<body>" (default 204)
// It appends what happens to $FAKE_AGENT_DIR/log, one line each: "<pid> start <args> token=<length>",
// "<pid> <METHOD> <path> token=<ok|bad> <body>", "<pid> eof".
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <cstdio>

namespace {

QString dir;
QByteArray token;

// Opens the file afresh on each call, so a test can change a control file while the agent runs. A
// missing file and an empty one both give an empty array; exists tells them apart.
QByteArray readControl(const QString& name, bool* exists = nullptr) {
  QFile file(dir + QLatin1Char('/') + name);
  const bool open = file.open(QIODevice::ReadOnly);
  if (exists) *exists = open;
  return open ? file.readAll() : QByteArray();
}

// Opens and closes the log for each line, so the line can be read by the test as soon as this
// returns.
void logLine(const QByteArray& line) {
  QFile file(dir + QStringLiteral("/log"));
  if (!file.open(QIODevice::Append)) return;
  file.write(QByteArray::number(QCoreApplication::applicationPid()) + ' ' + line + '\n');
}

void writeOut(const QByteArray& text) {
  // Standard output is fully buffered when it is a pipe; without the flush the text could stay in
  // this process while the parent waits for it.
  fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
  fflush(stdout);
}

void answer(QTcpSocket* socket, int code, const QByteArray& body, const QByteArray& type) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(code) +
                    " X\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
  if (!type.isEmpty()) head += "Content-Type: " + type + "\r\n";
  socket->write(head + "\r\n" + body);
  // The socket closes only after the pending bytes are written, so the answer is not cut short.
  socket->disconnectFromHost();
}

void serve(QTcpSocket* socket, const QByteArray& method, const QByteArray& path, const QByteArray& headers,
           const QByteArray& body) {
  QByteArray sent;
  for (const QByteArray& line : headers.split('\n')) {
    // The name is compared in lower case but the value is cut from the original line, since the
    // token is case-sensitive. The prefix is 16 characters long, and trimmed() also drops the
    // carriage return left by the split.
    if (line.toLower().startsWith("x-varnelo-token:")) sent = line.mid(16).trimmed();
  }
  const bool tokenOk = sent == token;
  // Logged before the token check, so that refused requests show up too, with token=bad.
  logLine(method + ' ' + path + " token=" + (tokenOk ? "ok" : "bad") + ' ' + body);
  if (!tokenOk) return answer(socket, 403, "Acesso negado\n", "text/plain; charset=utf-8");
  if (method == "GET" && path == "/api/status") {
    bool custom = false;
    const QByteArray code = readControl(QStringLiteral("status.code"), &custom).trimmed();
    return answer(socket, custom ? code.toInt() : 200, readControl(QStringLiteral("status")),
                  "application/json");
  }
  if (method == "POST" && path.startsWith("/api/")) {
    bool exists = false;
    const QByteArray scripted =
        readControl(QString::fromLatin1(path.mid(5)) + QStringLiteral(".answer"), &exists);
    // An absent file means plain success, while an empty one would go on to be parsed as a code.
    if (!exists) return answer(socket, 204, {}, {});
    const int newline = scripted.indexOf('\n');
    // "409\nocupado" gives code 409 and body "ocupado"; "409" without a newline gives 409 and an
    // empty body.
    const int code = scripted.left(newline < 0 ? scripted.size() : newline).toInt();
    return answer(socket, code, newline < 0 ? QByteArray() : scripted.mid(newline + 1),
                  "text/plain; charset=utf-8");
  }
  answer(socket, 404, "404 page not found\n", "text/plain; charset=utf-8");
}

// Runs for each chunk that arrives and returns until the blank line and the whole body are in the
// buffer. With the blank line at offset 100 and Content-Length 14, it waits for 100 + 4 + 14 = 118
// bytes. Without that header the length is 0.
void onReadable(QTcpSocket* socket) {
  QByteArray& buffer = *static_cast<QByteArray*>(socket->property("buffer").value<void*>());
  buffer += socket->readAll();
  const int end = buffer.indexOf("\r\n\r\n");
  if (end < 0) return;
  const QByteArray head = buffer.left(end);
  qsizetype length = 0;
  for (const QByteArray& line : head.split('\n'))
    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
  if (buffer.size() < end + 4 + length) return;
  const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
  if (requestLine.size() < 2) return answer(socket, 400, {}, {});
  serve(socket, requestLine[0], requestLine[1], head, buffer.mid(end + 4, length));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  dir = qEnvironmentVariable("FAKE_AGENT_DIR");
  token = qgetenv("VARNELO_CONTROL_TOKEN");
  // The token is logged as its length and a hexadecimal hash, not as its text. This comes before
  // the check below, so a start refused for a short token still leaves a line.
  logLine("start " + QCoreApplication::arguments().mid(1).join(QLatin1Char(' ')).toUtf8() +
          " token=" + QByteArray::number(token.size()) + ':' + QByteArray::number(qHash(token), 16));
  if (dir.isEmpty() || token.size() < 32) return 1;

  QTcpServer server;
  // Port 0 lets the system choose a free port, which is why the listen line can only be built
  // after this call.
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  QObject::connect(&server, &QTcpServer::newConnection, [&server] {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      auto* buffer = new QByteArray();
      socket->setProperty("buffer", QVariant::fromValue<void*>(buffer));
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { onReadable(socket); });
      // The buffer lives exactly as long as the connection. The socket is the sender of this
      // signal, so it must be deleted later and not here.
      QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
        delete buffer;
        socket->deleteLater();
      });
    }
  });
  const QByteArray line = "VARNELO_LISTEN 127.0.0.1:" + QByteArray::number(server.serverPort()) + "\n";

  const QList<QByteArray> mode = readControl(QStringLiteral("mode")).trimmed().split(' ');
  // A missing or empty mode file splits into one empty item, which counts as "normal".
  const QByteArray kind = mode.value(0).isEmpty() ? QByteArray("normal") : mode.value(0);
  if (kind == "normal") {
    writeOut(line);
  } else if (kind == "late") {
    QTimer::singleShot(mode.value(1).toInt(), [line] { writeOut(line); });
  } else if (kind == "exit") {
    return 0;
  } else if (kind == "wrong") {
    // Near misses: wrong case, no address, and a longer word that merely begins like the right
    // one.
    writeOut("varnelo_listen 127.0.0.1:1\nVARNELO_LISTEN\nVARNELO_LISTEN_X 127.0.0.1:1\n");
  } else if (kind == "badaddr") {
    writeOut("VARNELO_LISTEN not a host:port/%%\n");
  } else if (kind == "noise") {
    // The real line comes after other text and before a second listen line with port 1, so a
    // reader that takes the last one gets the wrong address.
    writeOut("iniciando\n\n\n" + line + "VARNELO_LISTEN 127.0.0.1:1\n");
  } else if (kind == "split") {
    // "VARNELO_LIS" is 11 characters, hence mid(11) for the rest. The pause makes it likely that
    // the reader sees the first part alone.
    writeOut("\nVARNELO_LIS");
    QThread::msleep(50);
    writeOut(line.mid(11));
  }  // "none": silence

  const bool ignoreEof = QFile::exists(dir + QStringLiteral("/ignore-eof"));
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&input, ignoreEof] {
    char chunk[256];
    if (read(STDIN_FILENO, chunk, sizeof chunk) > 0) return;
    // At end of file the descriptor stays readable, so an enabled notifier would fire again and
    // again and repeat the log line.
    input.setEnabled(false);
    logLine("eof");
    if (!ignoreEof) QCoreApplication::exit(0);
  });
  return app.exec();
}
