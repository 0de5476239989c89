/*
 * Runs the varnelo tool in a private home against a DevServer and keeps track of the detached
 * daemons it leaves behind. After each run, varnelo() asks the session socket who is listening and
 * remembers that process in daemons_. endDaemon disconnects and collects the current daemon; the
 * destructor does the same, then checks the others seen and searches the log for sanitizer
 * reports.
 */
#include "tests/daemon/session_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace vn::testing {

using namespace std::chrono_literals;

nlohmann::json ToolRun::json() const {
  // Parsing does not throw: output that is not JSON gives a discarded value.
  return nlohmann::json::parse(out, nullptr, false);
}

void becomeSubreaper() {
  // A detached daemon loses its parent when the tool exits, and the kernel then hands it to the
  // nearest subreaper. That makes it a child of this process, so waitpid can collect its status.
  // The static runs the call once per process.
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
}

// Returns the raw wait status, to be read with WIFEXITED and the like. An empty result means an
// invalid pid, a process already gone, or one that had to be killed.
std::optional<int> reapDescendant(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // ECHILD alone is not the end: the daemon may be alive but not yet handed over to this
    // process. The search stops once the pid no longer exists either.
    if (r < 0 && errno == ECHILD && kill(pid, 0) != 0) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "o daemon " << pid << " não terminou a tempo";
  // The kill is followed by a blocking wait so that no zombie remains.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

SessionHarness::SessionHarness(DevServer& server, std::string token) : server_(server) {
  becomeSubreaper();
  mkdir(home_.file("cfg").c_str(), 0700);
  nlohmann::ordered_json account;
  account["relay"] = server_.relayUrl();
  // A given token replaces the owner's, while email and organisation stay the owner's.
  account["token"] = token.empty() ? server_.owner().token : token;
  account["email"] = server_.owner().email;
  account["org"] = server_.owner().org;
  writeFile(home_.file("cfg/conta.json"), account.dump(2));
  chmod(home_.file("cfg/conta.json").c_str(), 0600);
}

SessionHarness::~SessionHarness() {
  endDaemon();
  for (pid_t pid : daemons_) {
    // A daemon that endDaemon has already collected gives an empty status and is skipped.
    auto status = reapDescendant(pid);
    if (status) {
      EXPECT_TRUE(WIFEXITED(*status)) << "o daemon " << pid << " terminou por um sinal";
    }
  }
  // The daemon's standard error is its log: a sanitizer report lands there.
  std::string log;
  // readFile throws if no daemon ever created the log; the text then stays empty and both checks
  // pass.
  try {
    log = readFile(home_.file("cfg/sessao.log"));
  } catch (const std::exception&) {
  }
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
}

std::map<std::string, std::string> SessionHarness::environment() const {
  std::map<std::string, std::string> env = {{"HOME", home_.path()},
                                            {"TMPDIR", home_.path()},
                                            {"VARNELO_HOME", home_.file("cfg")},
                                            {"VARNELO_RELAY", server_.relayUrl()},
                                            {"VARNELO_ACCESS_KEY", server_.accessKey()},
                                            {"VARNELO_APP_SOCKET", home_.file("sem-app.sock")},
                                            {"VARNELO_ACTION_STAMP", stampPath()}};
  // Applied last, so a test's override wins over the defaults above.
  for (const auto& [name, value] : overrides_)
    env[name] = value;
  return env;
}

std::string SessionHarness::socketPath() const {
  return home_.file("cfg/sessao.sock");
}

ToolRun SessionHarness::varnelo(const std::vector<std::string>& args, const std::string& input,
                                std::chrono::milliseconds limit) {
  ProcessOptions options;
  options.args = {buildPath("cmd/varnelo/varnelo")};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = environment();
  // A proxy set on the host would otherwise stand between the tool and the local relay.
  options.unsetEnv = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"};
  options.pipeStdin = true;
  options.workDir = home_.path();
  Process process(options);
  process.writeStdin(input);
  process.closeStdin();
  ToolRun run;
  auto code = process.exitCode(limit);
  EXPECT_TRUE(code) << "varnelo did not end";
  process.drain();
  // -1 marks a run that did not end within the limit.
  run.exitCode = code.value_or(-1);
  run.out = process.stdoutText();
  run.err = process.stderrText();
  if (pid_t pid = daemonPid(); pid > 0) {
    bool known = false;
    for (pid_t seen : daemons_)
      known = known || seen == pid;
    if (!known) daemons_.push_back(pid);
  }
  return run;
}

ToolRun SessionHarness::connect(const std::string& machineId, const std::string& password) {
  // The password travels through standard input, not the argument list. The long limit leaves time
  // for pairing and approval.
  return varnelo({"conectar", machineId}, password + "\n", 90s);
}

pid_t SessionHarness::daemonPid() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socketPath();
  // The copy stops one byte short of the field, so the zeroed address keeps its terminator.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  pid_t pid = -1;
  // A failed connection means that no daemon is listening, and the result stays -1. Otherwise the
  // kernel itself names the peer process, so no pid file is needed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) pid = credentials.pid;
  }
  close(fd);
  return pid;
}

void SessionHarness::endDaemon() {
  // The pid is read before disconnecting, because the socket can no longer tell it afterwards.
  // With no daemon this does nothing, so a second call is harmless.
  pid_t pid = daemonPid();
  if (pid <= 0) return;
  varnelo({"desconectar"});
  if (auto status = reapDescendant(pid)) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "o daemon terminou com " << *status;
  }
}

}  // namespace vn::testing
