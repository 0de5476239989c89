#pragma once
// A child process for tests: started with posix_spawn, its output captured, always reaped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vn::testing {

struct ProcessOptions {
  std::vector<std::string> args;                   // args[0] is the program path
  std::map<std::string, std::string> env;          // added to (or replacing in) this process's environment
  std::vector<std::string> unsetEnv;               // removed from the child's environment
  bool pipeStdin = false;                          // else /dev/null
  bool captureStdout = true;                       // else inherited
  bool captureStderr = true;                       // else inherited
  std::string workDir;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();  // kills (SIGKILL) and reaps if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  void writeStdin(const std::string& data);
  void closeStdin();

  // Waits at most `limit` for a full line on standard output that starts with `prefix`;
  // returns the line without its end.
  std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds limit);
  // Waits at most `limit` until `needle` appears anywhere in standard output or standard error.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit);
  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits at most `limit` for the process to end; returns its wait status, or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Exit code when it exited normally, -signal when killed by a signal, nothing while running.
  std::optional<int> exitCode(std::chrono::milliseconds limit);
  void signal(int sig);
  void kill();  // SIGKILL and reap
  // After the process ended: waits (bounded) until its output pipes are read to the end.
  void drain();

 private:
  void readLoop(int fd, std::string* sink);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
  std::atomic<int> openReaders_{0};
  std::atomic<bool> stopReaders_{false};
};

// Runs a command to completion (at most `limit`) and returns its exit code and standard output.
struct RunResult {
  int exitCode = -1;
  std::string out, err;
};
RunResult run(const ProcessOptions& options, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Absolute path of a built program, found under the build tree given by TEMBRIX_BUILD_DIR.
std::string buildPath(const std::string& relative);
// Absolute path of a source file, under TEMBRIX_SOURCE_DIR.
std::string sourcePath(const std::string& relative);
// Folder for artefacts a person should look at (screenshots): TEMBRIX_TEST_OUTPUT, else build/test-output.
std::string outputDir();

}  // namespace vn::testing
