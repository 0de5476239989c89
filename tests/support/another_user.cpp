#include "tests/support/another_user.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vn::testing {

namespace {
constexpr uid_t kNobody = 65534;
}

std::optional<int> askStatusAsAnotherUser(const std::string& socketPath,
                                          const std::function<void()>& keepServing) {
  using namespace std::chrono_literals;
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const char request[] = "{\"cmd\":\"status\"}\n";
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(11);
    // The server may already have hung up: a refused write is as good as no answer.
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) _exit(0);
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) _exit(13);
    _exit(read(fd, buffer, sizeof buffer) <= 0 ? 0 : 14);  // closed (or reset) without an answer
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) return status;
    if (keepServing) keepServing();
    std::this_thread::sleep_for(5ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return std::nullopt;
}

}  // namespace vn::testing
