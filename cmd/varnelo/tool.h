#pragma once
// The whole tool as a function, so that tests can run any command in-process with their own
// environment, input and output. main() only builds the real Io.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/varnelo/cloud.h"
#include "cmd/varnelo/routing.h"
#include "internal/base/clock.h"
#include "internal/cli/env.h"

namespace vn::varnelo {

struct Io {
  int inputFd = 0;  // standard input: passwords, e-mail, codes
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  cli::Env env;
  std::string cwd;
  std::string executable;  // absolute path of this program, to start the session daemon
  HttpTransport http = defaultHttpTransport();
  std::shared_ptr<Clock> clock = systemClock();
  SocketExchange exchange;  // empty: the real sockets
};

// Runs one command; returns the exit status (0 success, 1 failure answer, 2 usage).
int runTool(const std::vector<std::string>& args, Io& io);

// Prints an answer the way the tool prints every answer, and the exit status it implies.
int finish(Io& io, const cli::Json& answer);

}  // namespace vn::varnelo
