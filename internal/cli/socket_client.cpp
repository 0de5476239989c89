#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/cli/json_stream.h"
#include "internal/cli/paths.h"
#include "internal/cli/request.h"
#include "internal/cli/socket.h"

namespace vn::cli {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool peerIs(int fd, uid_t uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == uid;
}

// Connects within `limit`; -1 when the server cannot be reached. A Unix socket whose backlog is
// full makes a blocking connect wait, bounded by the send time-out.
int connectUnix(const std::string& path, std::chrono::milliseconds limit) {
  if (path.empty() || path.size() > kMaxSocketPathBytes) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{};
  wait.tv_sec = limit.count() / 1000;
  wait.tv_usec = (limit.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  // From here on every wait is bounded by poll against the command's deadline.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<Json> askAt(const std::string& path, std::chrono::milliseconds timeout, const Json& request,
                          const AskOptions& options) {
  // Only a socket of our own counts: another user's socket at the path is not our server.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != options.expectedUid)
    return std::nullopt;
  Descriptor connection(connectUnix(path, options.connectLimit));
  if (connection.get() < 0) return std::nullopt;
  if (!peerIs(connection.get(), options.expectedUid)) return std::nullopt;

  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto noAnswer = [](const std::string& why) { return failure("a sessão não respondeu: " + why); };
  if (!writeAll(connection.get(), compactJson(request) + "\n", deadline))
    return noAnswer("falha ao enviar o pedido");
  ReadOutcome outcome = readJsonValue(connection.get(), deadline, options.maxAnswerBytes);
  if (!outcome.value) return noAnswer(describe(outcome.failure));
  if (outcome.value->is_null()) return noAnswer("resposta vazia");
  if (!outcome.value->is_object()) return noAnswer("a resposta não é um objeto JSON");
  return std::move(*outcome.value);
}

}  // namespace vn::cli
