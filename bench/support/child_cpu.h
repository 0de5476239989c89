#pragma once
// Runs a program to its end and reads the CPU time it used, for yardsticks such as ffmpeg.

#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vn::bench {

struct ChildCpu {
  std::string error;   // empty when the program ran and exited with 0
  double seconds = 0;  // user plus system time
};

// `args[0]` is the program's full path.
ChildCpu runForCpuTime(std::vector<std::string> args);

// ffmpeg grabbing an X display (`input` as "display.screen+x,y") and encoding every frame as MJPEG
// into nothing: the yardstick of the frame pipeline. `stop` says when it ends, such as
// {"-t", seconds} or {"-frames:v", count}; `scale` is the video filter applied before encoding.
std::vector<std::string> ffmpegGrabToMjpeg(const std::string& input, const std::string& grabSize,
                                           int framerate, const std::pair<std::string, std::string>& stop,
                                           const std::string& scale);

// CPU time in seconds on one of this process's own clocks: CLOCK_PROCESS_CPUTIME_ID (all its
// threads) or CLOCK_THREAD_CPUTIME_ID (the calling thread).
double cpuSeconds(clockid_t clock);

// CPU time in seconds of each thread of a process (0: this one), by thread id, from the
// scheduler's own count, which is finer than the clock ticks of /proc/PID/stat.
std::map<std::string, double> threadCpuSeconds(pid_t pid = 0);

// VmRSS or VmHWM of a process, in MiB; -1 when it cannot be read.
double processMemoryMiB(pid_t pid, const std::string& field);

}  // namespace vn::bench
