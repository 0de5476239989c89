#pragma once
// The agent program from its command line to its exit status.

#include <string>
#include <vector>

namespace vn::agent {

// `args` includes the program name. Returns the exit status: 0 after an orderly quit (and for
// -h and update-watchdog), 1 when start-up fails, 2 for a bad command line.
int runAgent(const std::vector<std::string>& args);

// Reads VARNELO_CONTROL_TOKEN, overwrites its bytes in the environment block and removes it, so
// that /proc/<pid>/environ no longer shows it. Empty when the variable is not set.
std::string takeControlToken();

}  // namespace vn::agent
