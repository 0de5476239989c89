#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/cli/json_stream.h"
#include "internal/cli/paths.h"
#include "internal/cli/socket.h"

namespace vn::cli {

struct SocketServer::Impl {
  std::string path;
  ConnectionHandler handler;
  ServerOptions options;
  int listenFd = -1;
  int wakeFd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool haveInode = false;
  std::thread acceptThread;

  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mutex;
  std::list<Connection> connections;  // guarded by mutex
  bool stopping = false;              // guarded by mutex

  void acceptLoop();
  void serve(Connection* connection);
  void reapFinished();
};

namespace {

bool peerIs(int fd, uid_t uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == uid;
}

}  // namespace

bool ClientConnection::gone() const {
  // Hang-up is reported only once both directions are shut, so a half-closed client still counts.
  pollfd p{fd_, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SocketServer::Impl::reapFinished() {
  std::lock_guard lock(mutex);
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void SocketServer::Impl::acceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = poll(waits, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: give running connections a moment instead of spinning.
        poll(nullptr, 0, 50);
        continue;
      }
      return;
    }
    reapFinished();
    std::lock_guard lock(mutex);
    if (stopping) {
      close(fd);
      return;
    }
    if (connections.size() >= options.maxConnections) {
      close(fd);
      continue;
    }
    Connection& connection = connections.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] { serve(&connection); });
  }
}

void SocketServer::Impl::serve(Connection* connection) {
  int fd = connection->fd;
  if (peerIs(fd, options.allowedUid)) {
    Deadline readDeadline = std::chrono::steady_clock::now() + options.readLimit;
    ReadOutcome request = readJsonValue(fd, readDeadline, options.maxRequestBytes);
    if (request.value && request.value->is_object()) {
      std::optional<Json> answer = handler(*request.value, ClientConnection(fd));
      if (answer) {
        Deadline writeDeadline = std::chrono::steady_clock::now() + options.writeLimit;
        writeAll(fd, compactJson(*answer) + "\n", writeDeadline);
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    close(fd);
    connection->fd = -1;
  }
  connection->done.store(true);
}

SocketServer::SocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketServer::~SocketServer() {
  stop();
}

const std::string& SocketServer::path() const {
  return impl_->path;
}

Result<std::unique_ptr<SocketServer>> SocketServer::listen(const std::string& path, RequestHandler handler,
                                                           ServerOptions options) {
  return listen(
      path, ConnectionHandler([handler = std::move(handler)](const Json& request, const ClientConnection&) {
        return handler(request);
      }),
      options);
}

Result<std::unique_ptr<SocketServer>> SocketServer::listen(const std::string& path, ConnectionHandler handler,
                                                           ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handler = std::move(handler);
  impl->options = options;

  // A stale socket from an earlier run, or another server's, gives way to this one.
  unlink(path.c_str());
  if (path.empty() || path.size() > kMaxSocketPathBytes)
    return Error{"caminho do socket longo demais: " + path};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::string("não foi possível criar o socket: ") + std::strerror(errno)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  mode_t previous = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindError = errno;
  umask(previous);
  if (rc != 0) {
    close(fd);
    return Error{"não foi possível escutar em " + path + ": " + std::strerror(bindError)};
  }
  if (::listen(fd, options.backlog) != 0) {
    int error = errno;
    close(fd);
    unlink(path.c_str());
    return Error{"não foi possível escutar em " + path + ": " + std::strerror(error)};
  }
  chmod(path.c_str(), 0600);
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    impl->device = info.st_dev;
    impl->inode = info.st_ino;
    impl->haveInode = true;
  }
  impl->listenFd = fd;
  impl->wakeFd = eventfd(0, EFD_CLOEXEC);
  if (impl->wakeFd < 0) {
    close(fd);
    unlink(path.c_str());
    return Error{std::string("não foi possível criar o socket: ") + std::strerror(errno)};
  }
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<SocketServer>(new SocketServer(std::move(impl)));
}

void SocketServer::stop() {
  Impl& impl = *impl_;
  if (impl.listenFd < 0) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(impl.wakeFd, &one, sizeof one);
  if (impl.acceptThread.joinable()) impl.acceptThread.join();
  close(impl.listenFd);
  close(impl.wakeFd);
  impl.listenFd = -1;
  impl.wakeFd = -1;
  {
    // Closing only the reading side ends the wait on a silent peer, while a request already queued
    // is still read to its end and an answer on its way out is still written.
    std::lock_guard lock(impl.mutex);
    for (auto& connection : impl.connections)
      if (connection.fd >= 0) shutdown(connection.fd, SHUT_RD);
  }
  for (auto& connection : impl.connections)
    connection.thread.join();
  impl.connections.clear();
  struct stat info {};
  if (impl.haveInode && stat(impl.path.c_str(), &info) == 0 && info.st_dev == impl.device &&
      info.st_ino == impl.inode)
    unlink(impl.path.c_str());
}

}  // namespace vn::cli
