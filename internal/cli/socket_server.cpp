#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

#include "internal/cli/json_stream.h"
#include "internal/cli/paths.h"
#include "internal/cli/socket.h"

namespace vn::cli {

// One connection's descriptor and the answer it waits for. The descriptor is closed under the
// mutex, so that nobody polls or shuts a number the system has already handed out again.
struct Reply::Slot {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;                 // guarded by mutex; -1 once closed
  bool settled = false;        // guarded by mutex: the reply was given (or given up)
  bool abandoned = false;      // guarded by mutex: the server stopped before the reply came
  std::optional<Json> answer;  // guarded by mutex
};

namespace {

bool peerIs(int fd, uid_t uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == uid;
}

bool hungUp(int fd) {
  // Hang-up is reported only once both directions are shut, so a half-closed client still counts.
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether a server still accepts on the socket file at `path`: false only for a refused connect.
// A full backlog (EAGAIN) or any doubt counts as alive.
bool socketRefuses(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address = unixAddress(path);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  bool refused = rc != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

Status clearPath(const std::string& path, const ServerOptions& options) {
  if (options.existingFile == ExistingFile::Replace) {
    unlink(path.c_str());
    return success();
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return success();
  if (!S_ISSOCK(info.st_mode) || info.st_uid != options.allowedUid)
    return Error{"já existe um arquivo que não é um socket nosso em " + path};
  if (!socketRefuses(path)) return Error{"outro programa já escuta em " + path};
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error{"não foi possível remover o socket antigo " + path + ": " + std::strerror(errno)};
  return success();
}

}  // namespace

Reply::~Reply() {
  (*this)(std::nullopt);
}

void Reply::operator()(std::optional<Json> answer) {
  std::lock_guard lock(slot_->mutex);
  if (slot_->settled || slot_->abandoned) return;
  slot_->settled = true;
  slot_->answer = std::move(answer);
  slot_->changed.notify_all();
}

bool Reply::clientGone() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->fd < 0 || slot_->abandoned || hungUp(slot_->fd);
}

bool ClientConnection::gone() const {
  return hungUp(fd_);
}

pid_t ClientConnection::peerPid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  return credentials.pid;
}

struct SocketServer::Impl {
  std::string path;
  std::variant<ConnectionHandler, AsyncRequestHandler> handler;
  ServerOptions options;
  int listenFd = -1;
  int wakeFd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool haveInode = false;
  std::thread acceptThread;

  struct Connection {
    std::shared_ptr<Reply::Slot> slot = std::make_shared<Reply::Slot>();
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mutex;
  std::list<Connection> connections;  // guarded by mutex
  bool stopping = false;              // guarded by mutex

  void acceptLoop();
  void serve(Connection* connection);
  std::optional<Json> readRequest(int fd);
  std::optional<Json> answer(Json request, const std::shared_ptr<Reply::Slot>& slot);
  void reapFinished();
};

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
  pthread_setname_np(pthread_self(), options.threadName.substr(0, 15).c_str());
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
    connection.slot->fd = fd;
    connection.thread = std::thread([this, &connection] { serve(&connection); });
  }
}

std::optional<Json> SocketServer::Impl::readRequest(int fd) {
  if (options.framing == RequestFraming::Line) {
    std::string bytes = readLineFramed(fd, options.readLimit, options.maxRequestBytes);
    return parseJson(bytes);
  }
  Deadline deadline = std::chrono::steady_clock::now() + options.readLimit;
  return readJsonValue(fd, deadline, options.maxRequestBytes).value;
}

std::optional<Json> SocketServer::Impl::answer(Json request, const std::shared_ptr<Reply::Slot>& slot) {
  if (auto* sync = std::get_if<ConnectionHandler>(&handler)) {
    // Only this thread closes the descriptor, so it stays valid for the handler's whole run.
    int fd;
    {
      std::lock_guard lock(slot->mutex);
      fd = slot->fd;
    }
    return (*sync)(request, ClientConnection(fd));
  }
  std::get<AsyncRequestHandler>(handler)(std::move(request), std::make_shared<Reply>(slot));
  std::unique_lock lock(slot->mutex);
  slot->changed.wait(lock, [&] { return slot->settled || slot->abandoned; });
  if (!slot->settled) return std::nullopt;
  return std::move(slot->answer);
}

void SocketServer::Impl::serve(Connection* connection) {
  const std::shared_ptr<Reply::Slot>& slot = connection->slot;
  int fd;
  {
    std::lock_guard lock(slot->mutex);
    fd = slot->fd;
  }
  if (peerIs(fd, options.allowedUid)) {
    std::optional<Json> request = readRequest(fd);
    if (request && request->is_object()) {
      if (std::optional<Json> reply = answer(std::move(*request), slot)) {
        Deadline writeDeadline = std::chrono::steady_clock::now() + options.writeLimit;
        writeAll(fd, compactJson(*reply) + "\n", writeDeadline);
      }
    }
  }
  {
    std::lock_guard lock(slot->mutex);
    close(slot->fd);
    slot->fd = -1;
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

namespace {

struct Listening {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool haveInode = false;
};

Result<Listening> bindAndListen(const std::string& path, const ServerOptions& options) {
  if (path.empty() || path.size() > options.maxPathBytes || path.size() > kMaxSocketPathBytes)
    return Error{"caminho do socket longo demais: " + path};
  if (auto cleared = clearPath(path, options); !cleared) return cleared.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::string("não foi possível criar o socket: ") + std::strerror(errno)};
  // The file that bind creates takes the socket's own mode (less the umask), so it is the owner's
  // alone from its first moment, without touching the process-wide umask other threads rely on.
  fchmod(fd, 0600);
  sockaddr_un address = unixAddress(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    return Error{"não foi possível escutar em " + path + ": " + std::strerror(error)};
  }
  if (::listen(fd, options.backlog) != 0) {
    int error = errno;
    close(fd);
    unlink(path.c_str());
    return Error{"não foi possível escutar em " + path + ": " + std::strerror(error)};
  }
  chmod(path.c_str(), 0600);
  Listening listening;
  listening.fd = fd;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    listening.device = info.st_dev;
    listening.inode = info.st_ino;
    listening.haveInode = true;
  }
  return listening;
}

}  // namespace

Result<std::unique_ptr<SocketServer>> SocketServer::listen(const std::string& path, ConnectionHandler handler,
                                                           ServerOptions options) {
  return start(path, std::move(handler), std::move(options));
}

Result<std::unique_ptr<SocketServer>> SocketServer::listen(const std::string& path,
                                                           AsyncRequestHandler handler,
                                                           ServerOptions options) {
  return start(path, std::move(handler), std::move(options));
}

Result<std::unique_ptr<SocketServer>> SocketServer::start(
    const std::string& path, std::variant<ConnectionHandler, AsyncRequestHandler> handler,
    ServerOptions options) {
  auto listening = bindAndListen(path, options);
  if (!listening) return listening.error();
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->listenFd = listening->fd;
  impl->device = listening->device;
  impl->inode = listening->inode;
  impl->haveInode = listening->haveInode;
  impl->wakeFd = eventfd(0, EFD_CLOEXEC);
  if (impl->wakeFd < 0) {
    int error = errno;
    close(impl->listenFd);
    unlink(path.c_str());
    return Error{std::string("não foi possível criar o socket: ") + std::strerror(error)};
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
    // is still read to its end and an answer on its way out is still written. A reply still to
    // come is given up: its connection closes now. Locks are always taken server first, then slot.
    std::lock_guard lock(impl.mutex);
    for (auto& connection : impl.connections) {
      std::lock_guard slotLock(connection.slot->mutex);
      if (connection.slot->fd >= 0) shutdown(connection.slot->fd, SHUT_RD);
      connection.slot->abandoned = true;
      connection.slot->changed.notify_all();
    }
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
