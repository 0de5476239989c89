#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "cmd/varnelo/tool.h"

int main(int argc, char** argv) {
  // A reader that goes away (varnelo status | head -c1) must not kill the tool mid-answer.
  signal(SIGPIPE, SIG_IGN);
  vn::varnelo::Io io;
  io.inputFd = STDIN_FILENO;
  io.out = &std::cout;
  io.err = &std::cerr;
  io.env = vn::cli::Env::fromProcess();
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer)) io.cwd = buffer;
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) io.executable.assign(buffer, static_cast<std::size_t>(n));
  std::vector<std::string> args(argv + 1, argv + argc);
  return vn::varnelo::runTool(args, io);
}
