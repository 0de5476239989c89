/*
 * Answers one JSON request per connection on a Unix socket, with a thread for each connection.
 * listen prepares the socket and starts the accept thread, which passes each new connection to
 * serve and joins the finished ones whenever another client arrives. stop depends on its order: it
 * ends the accept thread first, so the connection list can no longer grow, then joins the
 * remaining connections and removes the socket file.
 */
#include "cmd/varnelo/command_server.h"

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

namespace vn::varnelo {

struct CommandServer::Impl {
  std::string path;
  // Called from several connection threads at once, so it must do its own locking.
  CommandHandler handler;
  CommandServerOptions options;
  int listenFd = -1;
  int wakeFd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool haveInode = false;
  std::thread acceptThread;

  // The connection's thread holds a reference to its entry. std::list keeps that entry in place
  // while others are added or erased.
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mutex;
  std::list<Connection> connections;  // guarded by mutex

  void acceptLoop();
  void serve(Connection& connection);
  void reapFinished();
};

// Joining under the lock is brief, because done is the last thing a connection thread sets.
void CommandServer::Impl::reapFinished() {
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

void CommandServer::Impl::acceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a client that is already waiting. The wake
    // descriptor is never read and stays readable.
    if (waits[1].revents != 0) return;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // The waiting client keeps the listening socket readable, so without the pause this loop
      // would spin.
      if (errno == EMFILE || errno == ENFILE) {
        poll(nullptr, 0, 50);  // out of descriptors: let running connections end
        continue;
      }
      return;
    }
    // Runs before the lock is taken, since it locks the same non-recursive mutex, and before the
    // count, so that finished connections take no place.
    reapFinished();
    std::lock_guard lock(mutex);
    // At the limit the new client is closed unanswered; with the default of 64 this is the 65th.
    if (connections.size() >= options.maxConnections) {
      close(fd);
      continue;
    }
    Connection& connection = connections.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

void CommandServer::Impl::serve(Connection& connection) {
  int fd = connection.fd;
  ucred peer{};
  socklen_t length = sizeof peer;
  // The socket file is the owner's alone; the check guards against a descriptor passed on.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid()) {
    auto request =
        cli::readJsonValue(fd, std::chrono::steady_clock::now() + options.readLimit, options.maxRequestBytes);
    if (request.value && request.value->is_object()) {
      if (auto answer = handler(*request.value))
        cli::writeAll(fd, cli::compactJson(*answer) + "\n",
                      std::chrono::steady_clock::now() + options.writeLimit);
    }
  }
  close(fd);
  connection.done.store(true);
}

CommandServer::CommandServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommandServer::~CommandServer() {
  stop();
}

Result<std::unique_ptr<CommandServer>> CommandServer::listen(const std::string& path, CommandHandler handler,
                                                             CommandServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handler = std::move(handler);
  impl->options = options;

  unlink(path.c_str());  // a stale socket, or another daemon's, gives way
  if (path.empty() || path.size() > cli::kMaxSocketPathBytes)
    return Error{"caminho do socket longo demais: " + path};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::string("não foi possível criar o socket: ") + std::strerror(errno)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The mask makes the socket private from the moment bind creates it, before chmod runs. It
  // applies to the whole process, so it is restored at once.
  mode_t previous = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindError = errno;
  umask(previous);
  if (rc != 0) {
    close(fd);
    return Error{"não foi possível escutar em " + path + ": " + std::strerror(bindError)};
  }
  if (::listen(fd, 8) != 0) {
    int error = errno;
    close(fd);
    unlink(path.c_str());
    return Error{"não foi possível escutar em " + path + ": " + std::strerror(error)};
  }
  chmod(path.c_str(), 0600);
  struct stat info {};
  // Device and inode identify this very file, so that stop can tell it from a later socket at the
  // same path.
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
  // The Impl stays at its heap address when the unique_ptr is moved below, so the thread's pointer
  // remains valid. The thread starts last, once every field it reads is set.
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<CommandServer>(new CommandServer(std::move(impl)));
}

// Must not be called from a handler: it joins the connection threads, and a thread cannot join
// itself.
void CommandServer::stop() {
  Impl& impl = *impl_;
  // A second call, such as the destructor's after an explicit stop, ends here.
  if (impl.listenFd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(impl.wakeFd, &one, sizeof one);
  impl.acceptThread.join();
  close(impl.listenFd);
  close(impl.wakeFd);
  impl.listenFd = impl.wakeFd = -1;
  // Every connection ends by itself: its read and write are bounded and its command has been told
  // to give up.
  for (auto& connection : impl.connections)
    connection.thread.join();
  impl.connections.clear();
  struct stat info {};
  if (impl.haveInode && stat(impl.path.c_str(), &info) == 0 && info.st_dev == impl.device &&
      info.st_ino == impl.inode)
    unlink(impl.path.c_str());
}

}  // namespace vn::varnelo
