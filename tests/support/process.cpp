/*
 * Spawns a child process, collects its output and reports how it ended. The constructor starts one
 * reader thread per captured stream; the threads append to out_ and err_ under mutex_, and the
 * waiting and text methods read those buffers under the same lock. wait() reaps the child and
 * stores the result in status_, which signal() and kill() check so that they do not signal a pid
 * already reaped. run() combines these steps for a command expected to end by itself.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace vn::testing {
namespace {

// Starts from the runner's environment, removes unsetEnv, then applies env, so a name in both ends
// up set. Entries split at the first '=': "A=b=c" is name "A" with value "b=c".
std::vector<std::string> childEnvironment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& k : o.unsetEnv) env.erase(k);
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Process::Process(ProcessOptions o) {
  if (o.args.empty()) throw std::invalid_argument("Process: no program");
  // -1 marks a pipe that was not made. O_CLOEXEC keeps the original descriptors out of spawned
  // programs, while the dup2 copies at 0, 1 and 2 survive; a stray write end would hold back end
  // of file.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (o.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (o.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (o.captureStderr && pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipeStdin) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.captureStdout) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  if (o.captureStderr) posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!o.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a test's signals never reach the test runner.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec. Clearing both lets SIGTERM work on the
  // child whatever the runner has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> envStrings = childEnvironment(o);
  // Both arrays point into o.args and envStrings, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv, envp;
  for (auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn returns the error number itself, hence strerror(rc) below. It does no PATH search.
  int rc = posix_spawn(&pid_, o.args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies. If the parent kept a write end open, the readers would not reach
  // end of file.
  for (int fd : {inPipe[0], outPipe[1], errPipe[1]})
    if (fd >= 0) close(fd);
  if (rc != 0) {
    pid_ = -1;
    for (int fd : {inPipe[1], outPipe[0], errPipe[0]})
      if (fd >= 0) close(fd);
    throw std::runtime_error("posix_spawn " + o.args[0] + ": " + std::strerror(rc));
  }
  stdinFd_ = inPipe[1];
  // Counted before the threads start, because each one lowers the count when it finishes.
  openReaders_ = (outPipe[0] >= 0) + (errPipe[0] >= 0);
  if (outPipe[0] >= 0) readers_.emplace_back([this, fd = outPipe[0]] { readLoop(fd, &out_); });
  if (errPipe[0] >= 0) readers_.emplace_back([this, fd = errPipe[0]] { readLoop(fd, &err_); });
}

Process::~Process() {
  // Killing first closes the child's pipe ends, so drain() normally finishes quickly.
  kill();
  closeStdin();
  drain();
}

void Process::drain() {
  // Readers end at end of file; a grandchild that keeps the pipe open must not hang the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (openReaders_.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Readers still running after the grace period leave at their next quiet poll. The joinable
  // check allows drain() to be called again, as the destructor does after run().
  stopReaders_ = true;
  for (auto& t : readers_)
    if (t.joinable()) t.join();
}

void Process::readLoop(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // The 100 ms timeout lets the thread notice stopReaders_. The flag is looked at only when
    // nothing is waiting, so output already in the pipe is read first.
    int pr = poll(&pfd, 1, 100);
    if (pr == 0) {
      if (stopReaders_) break;
      continue;
    }
    if (pr < 0 && errno == EINTR) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  --openReaders_;
}

// Handles partial writes and blocks while the pipe is full. Does nothing without a stdin pipe or
// after closeStdin().
void Process::writeStdin(const std::string& data) {
  if (stdinFd_ < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(stdinFd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Process::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

// Searches from the start each time, so a line printed before the call is found and the same
// prefix returns the same line again. An unfinished last line is passed over, so a port number is
// not returned half written.
std::optional<std::string> Process::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      size_t start = 0;
      for (;;) {
        size_t end = out_.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = out_.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) return line;
        start = end + 1;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Unlike waitForLine, looks at both streams and also matches inside an unfinished line.
bool Process::waitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::stdoutText() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::stderrText() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for twice, so later calls answer from the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Exit code 3 gives 3 and death by SIGTERM gives -15; nothing means no status was obtained within
// the limit.
std::optional<int> Process::exitCode(std::chrono::milliseconds limit) {
  auto st = wait(limit);
  if (!st) return std::nullopt;
  if (WIFEXITED(*st)) return WEXITSTATUS(*st);
  if (WIFSIGNALED(*st)) return -WTERMSIG(*st);
  return std::nullopt;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Process::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  // Reaps the child and fills status_, which makes further signals no-ops.
  wait(std::chrono::seconds(10));
}

RunResult run(const ProcessOptions& options, std::chrono::milliseconds limit) {
  Process p(options);
  // Gives a command that reads its input end of file at once.
  p.closeStdin();
  auto code = p.exitCode(limit);
  if (!code) p.kill();
  p.drain();
  // -1000 lies outside exit codes and negated signal numbers, so a run that was killed at its
  // limit shows as -1000, not -9.
  return RunResult{code.value_or(-1000), p.stdoutText(), p.stderrText()};
}

std::string buildPath(const std::string& relative) {
  const char* dir = std::getenv("TEMBRIX_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

std::string sourcePath(const std::string& relative) {
  const char* dir = std::getenv("TEMBRIX_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

std::string outputDir() {
  const char* dir = std::getenv("TEMBRIX_TEST_OUTPUT");
  // An empty variable counts as unset. The directory is created with its parents, and an existing
  // one is accepted.
  std::string d = dir && *dir ? dir : buildPath("test-output");
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace vn::testing
