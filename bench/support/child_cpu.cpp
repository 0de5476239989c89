/*
 * Measures CPU time and memory for the benchmarks, either by running a child program to its end or
 * by reading a live process's entries under /proc. A child's cost comes from the usage record the
 * kernel hands over when it is reaped, while threads and memory are sampled on demand. The
 * functions share no state, so a caller gets the cost of an interval by subtracting two samples.
 */
#include "bench/support/child_cpu.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace vn::bench {

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

// The arguments are taken by value because argv needs writable char pointers; they point into
// these strings, which must stay unchanged until the spawn.
ChildCpu runForCpuTime(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (args.empty() || posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return {(args.empty() ? std::string("?") : args[0]) + " did not start"};
  int status = 0;
  rusage usage{};
  // A signal can interrupt the wait, so it is retried; the usage covers this child, not earlier
  // ones.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {args[0] + " failed"};
  return {"", seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

std::vector<std::string> ffmpegGrabToMjpeg(const std::string& input, const std::string& grabSize,
                                           int framerate, const std::pair<std::string, std::string>& stop,
                                           const std::string& scale) {
  // Order matters to ffmpeg: options before -i configure the grab, later ones the output.
  return {"/usr/bin/ffmpeg",
          "-loglevel",
          "error",
          "-nostdin",
          "-f",
          "x11grab",
          "-draw_mouse",
          "1",
          "-framerate",
          std::to_string(framerate),
          "-video_size",
          grabSize,
          "-i",
          input,
          stop.first,
          stop.second,
          "-vf",
          scale,
          "-c:v",
          "mjpeg",
          "-q:v",
          "5",
          "-threads",
          "1",
          "-f",
          "null",
          "-"};
}

double cpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::map<std::string, double> threadCpuSeconds(pid_t pid) {
  std::map<std::string, double> times;
  const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;  // a process that has ended has no threads left to count
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream stat(entry.path() / "schedstat");
    long long nanoseconds = 0;
    // The first schedstat field is time on the CPU: 2500000000 becomes 2.5. A thread that ended
    // since the listing fails to read and is left out.
    if (stat >> nanoseconds) times[entry.path().filename().string()] = static_cast<double>(nanoseconds) / 1e9;
  }
  return times;
}

double processMemoryMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon prevents matching a longer field name; "VmRSS:   20480 kB" gives 20480 / 1024 = 20
    // MiB, as stod skips the blanks and stops at the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

}  // namespace vn::bench
