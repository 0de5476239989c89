#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace vn::testing {

Xvfb::Xvfb(int width, int height, int depth) {
  int fds[2];
  if (pipe2(fds, 0) != 0) throw std::runtime_error("pipe");
  // The write end must survive into Xvfb, so it is not close-on-exec; the read end is.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  process_ = std::make_unique<Process>(ProcessOptions{
      {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
       "-noreset", "+extension", "XTEST", "+extension", "RANDR", "+extension", "MIT-SHM"},
      {},
      {},
      false,
      true,
      true,
      {}});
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
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    std::string err = process_->stderrText();
    process_->kill();
    throw std::runtime_error("Xvfb did not start: " + err);
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { kill(); }

void Xvfb::kill() {
  if (process_) process_->kill();
}

}  // namespace vn::testing
