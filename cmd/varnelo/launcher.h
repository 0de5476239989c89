#pragma once
// Starting the session daemon: a detached copy of this program in a new process session, handed
// its secrets on a pipe, then watched through its socket until the session is live or has failed.

#include <string>

#include "cmd/varnelo/account.h"
#include "cmd/varnelo/tool.h"

namespace vn::varnelo {

struct LaunchRequest {
  std::string machineId;  // 12 digits
  std::string password;   // 8 digits
  SavedSession session;
};

// The answer to print for `conectar` once the checks before the launch have passed.
cli::Json launchSession(Io& io, const Router& router, const LaunchRequest& request);

}  // namespace vn::varnelo
