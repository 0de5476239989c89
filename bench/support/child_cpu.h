#pragma once
// Runs a program to its end and reads the CPU time it used, for yardsticks such as ffmpeg.

#include <string>
#include <vector>

namespace vn::bench {

struct ChildCpu {
  std::string error;   // empty when the program ran and exited with 0
  double seconds = 0;  // user plus system time
};

// `args[0]` is the program's full path.
ChildCpu runForCpuTime(std::vector<std::string> args);

}  // namespace vn::bench
