#include "cmd/varnelo/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/cli/paths.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;
using cli::Json;

constexpr auto kLaunchLimit = 75s;
constexpr auto kPollPeriod = 400ms;

std::string stateOf(const std::optional<Json>& answer) {
  if (!answer) return {};
  auto it = answer->find(cli::key::kState);
  return it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Starts `executable __sessao <id>` as the leader of a new session, standard input from `input`,
// standard output and error into `log`, and no other descriptor of ours.
Result<pid_t> spawnDaemon(const Io& io, const std::string& id, int input, int log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  // A caller's $(varnelo conectar …) must not stay open because the daemon holds its pipe.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<std::string> environment;
  for (const auto& [name, value] : io.env.vars)
    environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = io.executable;
  std::string command = "__sessao";
  std::string machine = id;
  char* argv[] = {program.data(), command.data(), machine.data(), nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return Error{std::strerror(rc)};
  return pid;
}

}  // namespace

Json launchSession(Io& io, const Router& router, const LaunchRequest& request) {
  if (auto made = ensureConfigDir(io.env); !made) return cli::failure(made.error().text);
  const std::string socket = cli::socketPath(io.env);
  const std::string logPath = cli::joinPath(cli::configDir(io.env), "sessao.log");
  auto cannotStart = [](const std::string& why) {
    return cli::failure("não foi possível iniciar a sessão: " + why);
  };
  if (io.executable.empty()) return cannotStart("caminho do programa desconhecido");

  // The earlier log moves aside rather than being emptied: a daemon that still holds it open
  // writes on into the old file, never into the middle of the new one.
  if (rename(logPath.c_str(), (logPath + ".1").c_str()) != 0 && errno != ENOENT)
    return cannotStart(std::strerror(errno));
  Descriptor log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (log.get() < 0) return cannotStart(std::strerror(errno));
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return cannotStart(std::strerror(errno));
  Descriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  auto pid = spawnDaemon(io, request.machineId, readEnd.get(), log.get());
  if (!pid) return cannotStart(pid.error().text);
  readEnd.reset();
  log.reset();

  // The secrets travel only through the pipe, never on the command line or in the environment.
  Json record = {{"key", accessKey(io.env)},
                 {"password", request.password},
                 {"relay", request.session.relay},
                 {"token", request.session.token}};
  std::string text = record.dump() + "\n";
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = write(writeEnd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a daemon that died early is noticed below
    done += static_cast<std::size_t>(n);
  }
  writeEnd.reset();

  const auto deadline = io.clock->now() + kLaunchLimit;
  bool daemonEnded = false;
  while (io.clock->now() < deadline) {
    io.clock->sleepFor(kPollPeriod);
    if (!daemonEnded && waitpid(*pid, nullptr, WNOHANG) == *pid) daemonEnded = true;
    auto answer = router.exchangeAt(socket, 3s, cli::Request{.cmd = cli::cmd::kStatus});
    std::string state = stateOf(answer);
    if (state == "ao vivo") {
      (*answer)[cli::key::kHint] =
          "use varnelo tela para ver a tela; coordenadas de clique são em pixels dessa imagem";
      return std::move(*answer);
    }
    if (state == "falhou") return std::move(*answer);
    if (state == "encerrado") {
      // A session that ended before it went live is no success, whatever its status says.
      (*answer)[cli::key::kOk] = false;
      return std::move(*answer);
    }
    // A daemon that is gone and left no socket behind will not answer later either.
    if (daemonEnded && !answer)
      return cannotStart("a sessão em segundo plano terminou (veja " + logPath + ")");
  }
  router.exchangeAt(socket, 3s, cli::Request{.cmd = cli::cmd::kDisconnect});
  return cli::failure("o computador remoto não respondeu a tempo (ninguém clicou em Permitir?)");
}

}  // namespace vn::varnelo
