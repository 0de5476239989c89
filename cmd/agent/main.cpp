#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/agent/lifecycle.h"

int main(int argc, char** argv) {
  // A parent that stops reading our output must not end us with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  int status = vn::agent::runAgent(args);
  std::fflush(nullptr);
  // Tasks still running (a relay dial, the input watcher) end with the process.
  std::_Exit(status);
}
