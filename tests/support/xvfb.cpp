#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>

namespace vn::testing {
namespace {

// Binds (without listening) the abstract socket name an X server of `display` (":N") listens on,
// as soon as it is free; -1 if it is not free within `limit`.
int holdAbstractName(const std::string& display, std::chrono::milliseconds limit) {
  const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return -1;
    }
    std::this_thread::yield();
  }
  return fd;
}

}  // namespace

Xvfb::Xvfb(int width, int height, int depth, std::vector<std::string> extraArgs) {
  int fds[2];
  if (pipe2(fds, 0) != 0) throw std::runtime_error("pipe");
  // The write end must survive into Xvfb, so it is not close-on-exec; the read end is.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::vector<std::string> args = {
      "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",          screen,  "-nolisten",
      "tcp",           "-noreset",   "+extension",           "XTEST",   "+extension", "RANDR", "+extension",
      "MIT-SHM"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(ProcessOptions{std::move(args), {}, {}, false, true, true, {}});
  close(fds[1]);
  std::string number;
  for (int waited = 0; waited < 10000;) {
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, 100);
    waited += 100;
    if (r > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
    number.pop_back();
  if (number.empty()) {
    std::string err = process_->stderrText();
    process_->kill();
    throw std::runtime_error("Xvfb did not start: " + err);
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (process_) process_->kill();
  if (displayHold_ >= 0) ::close(displayHold_);
}

void Xvfb::kill() {
  if (!process_) return;
  if (displayHold_ >= 0 || process_->exitCode(std::chrono::milliseconds(0))) return process_->kill();
  // Clients of a lost server reconnect to whatever answers on its display number, and an Xvfb
  // that a test running alongside starts takes the lowest free number: this one, once the server
  // is gone. Taking its abstract socket name the moment it is free keeps the number in use, and
  // a client that connects is refused at once.
  process_->signal(SIGKILL);
  displayHold_ = holdAbstractName(display_, std::chrono::seconds(5));
  process_->kill();
}

}  // namespace vn::testing
