#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <cerrno>

namespace {

const QByteArray kRequest = "show\n";
const QByteArray kAnswer = "ok\n";
// How long a later launch waits for the running instance: it may itself be starting up still.
constexpr int kHandOverMs = 5000;
// A connection that has not said what it wants by then is dropped.
constexpr int kRequestMs = 3000;

// The folder exists (made if missing) as a real directory of this user that nobody else can enter.
bool ownPrivateFolder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (lstat(path.constData(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

bool peerIsOwnUser(qintptr descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == geteuid();
}

// Asks the running instance to come forward; true once it has said so.
bool handOver(const QString& socketPath) {
  QDeadlineTimer deadline(kHandOverMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime())) &&
        peerIsOwnUser(socket.socketDescriptor())) {
      socket.write(kRequest);
      QByteArray answer;
      while (!answer.contains('\n') && answer.size() < 16 && !deadline.hasExpired() &&
             socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
        answer += socket.readAll();
      return answer == kAnswer;
    }
    // Not listening yet: the first instance holds the lock but is still starting.
    QThread::msleep(50);
  }
  return false;
}

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lockFd_ >= 0) close(lockFd_);
}

QString SingleInstance::defaultFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime + QStringLiteral("/tembrix-remote");
  return QDir::tempPath() + QStringLiteral("/tembrix-remote-%1").arg(geteuid());
}

SingleInstance::Role SingleInstance::start(std::function<void()> bringForward) {
  if (!ownPrivateFolder(folder_)) return Role::alone;
  const QString socketPath = folder_ + QStringLiteral("/instance.sock");
  const QByteArray lockPath = QFile::encodeName(folder_ + QStringLiteral("/instance.lock"));
  // Close-on-exec: the embedded agent must not keep the lock alive after the application ends.
  lockFd_ = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) return Role::alone;
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd_);
    lockFd_ = -1;
    return handOver(socketPath) ? Role::handedOver : Role::unreachable;
  }
  bringForward_ = std::move(bringForward);
  // Whatever socket file is there belongs to an instance that has ended: the lock says so.
  QLocalServer::removeServer(socketPath);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
  server_.listen(socketPath);
  return Role::primary;
}

void SingleInstance::serve() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    if (!peerIsOwnUser(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kRequestMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      const QByteArray request = socket->peek(kRequest.size());
      if (request.size() < kRequest.size()) return;
      socket->readAll();
      if (request == kRequest && bringForward_) {
        bringForward_();
        socket->write(kAnswer);
      }
      socket->disconnectFromServer();
    });
  }
}
