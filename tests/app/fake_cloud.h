#pragma once
// A scripted HTTP server on 127.0.0.1 (port 0) for the cloud client's exchange rules: answers per
// method and path, any status, headers or body, held answers released on demand, and a log of what
// arrived. The real devtools server covers the cloud's behaviour; this one covers the odd forms.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <map>
#include <ostream>

#include "foundation/keychain.h"

// Readable QString values in test failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

struct FakeRequest {
  QByteArray method;
  QByteArray target;                     // path and query, as sent
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};

struct FakeResponse {
  int status = 200;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  bool hold = false;    // keep the answer until releaseHeld()
  bool silent = false;  // never answer (time-out tests)
};

class FakeCloud : public QObject {
 public:
  FakeCloud();
  quint16 port() const { return server_.serverPort(); }
  QString origin() const;                         // "http://127.0.0.1:PORT"
  QString relay(const QString& path = {}) const;  // "ws://127.0.0.1:PORT" + path

  // Answers every request with this method and target (exact, path and query) from now on.
  void route(const QByteArray& method, const QByteArray& target, FakeResponse response);
  void clearRoutes() { routes_.clear(); }
  // Sends every held answer.
  void releaseHeld();
  int heldCount() const { return static_cast<int>(held_.size()); }

  QList<FakeRequest> requests;
  QList<FakeRequest> requestsTo(const QByteArray& method, const QByteArray& target) const;

 private:
  void onReadable(QTcpSocket* socket);
  static void send(QTcpSocket* socket, const FakeResponse& response);

  QTcpServer server_;
  std::map<std::pair<QByteArray, QByteArray>, FakeResponse> routes_;
  QMap<QTcpSocket*, QByteArray> buffers_;
  QList<QPair<QPointer<QTcpSocket>, FakeResponse>> held_;
};

// A JSON body answer.
FakeResponse json(int status, const QByteArray& body);

// An in-memory keyring that records what was asked of it.
class RecordingSecretStore : public SecretStore {
 public:
  std::optional<QString> read(const QString& account) override;
  bool save(const QString& account, const QString& value) override;
  bool remove(const QString& account) override;

  QMap<QString, QString> items;
  QStringList log;  // "read account", "save account", "remove account"
  // Locked: nothing read, nothing written, and writes report that.
  bool locked = false;
};

// The one QCoreApplication of a test executable, and a bounded wait that keeps its events flowing.
void ensureQtApp();
bool waitFor(const std::function<bool()>& condition, int limitMs = 10000);
