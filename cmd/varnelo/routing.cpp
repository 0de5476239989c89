/*
 * Decides whether a command goes to the daemon's session or to the app's, sends it there and marks
 * the answer with its origin. The choice is made anew for each command by asking both sockets for
 * their status, the daemon first. After an input command succeeds, its time is left in a small
 * file. A later screenshot reads that file to judge whether the picture can already show the
 * effect of the input, so the link also holds between separate runs of the tool.
 */
#include "cmd/varnelo/routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "cmd/varnelo/command_line.h"
#include "internal/cli/json_text.h"
#include "internal/cli/paths.h"
#include "internal/cli/socket.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;
using cli::isTrue;
using cli::Json;
using cli::stringField;

}  // namespace

std::optional<Json> Router::exchangeAt(const std::string& path, milliseconds timeout,
                                       const cli::Request& request) const {
  if (exchange) return exchange(path, timeout, request.toJson());
  cli::AskOptions options;
  options.expectedUid = env.uid;
  return cli::askAt(path, timeout, request.toJson(), options);
}

Json askDaemon(const Router& router, milliseconds timeout, const cli::Request& request) {
  auto answer = router.exchangeAt(cli::socketPath(router.env), timeout, request);
  return answer ? std::move(*answer) : cli::failure(kNoDaemonSession);
}

// The order of preference is a daemon session that has not ended, the app's session, then a daemon
// session that has ended. The result is either the target or a finished answer that the caller
// returns as it is.
std::variant<Target, Json> pick(const Router& router, const cli::Request& request) {
  const std::string& wanted = request.sessao;
  std::string daemonSocket = cli::socketPath(router.env);

  auto daemon = router.exchangeAt(daemonSocket, 2s, cli::Request{.cmd = cli::cmd::kStatus});
  std::string daemonState = daemon ? stringField(*daemon, cli::key::kState) : std::string();
  // Only the daemon's id goes through onlyDigits, so a wanted id must already be in that form to
  // match.
  if (!daemonState.empty() && daemonState != "falhou" && daemonState != "encerrado" &&
      (wanted.empty() || onlyDigits(stringField(*daemon, cli::key::kId)) == wanted))
    return Target{daemonSocket, "cli"};

  std::string appSocket = cli::appSocketPath(router.env);
  auto app = router.exchangeAt(appSocket, 3s, cli::Request{.cmd = cli::cmd::kStatus, .sessao = wanted});
  if (app && !isTrue(*app, cli::key::kNoSession) && !isTrue(*app, cli::key::kSwitchedOff))
    return Target{appSocket, "app"};
  if (app && isTrue(*app, cli::key::kSwitchedOff)) {
    Json answer = std::move(*app);
    answer[cli::key::kOrigin] = "app";
    return answer;
  }
  // Only "falhou" or "encerrado" can be left here when no id was asked for. The daemon is still
  // chosen, so the user hears from the ended session instead of being told that there is none.
  if (!daemonState.empty() && wanted.empty()) return Target{daemonSocket, "cli"};
  if (!wanted.empty()) return cli::failure("nenhuma sessão aberta com o ID " + wanted);
  return cli::failure(
      "nenhuma sessão aberta: conecte pelo app Tembrix Remote do computador (a CLI usa a sessão da janela, "
      "sem login) ou use varnelo conectar <ID>");
}

Json askTarget(const Router& router, const Target& target, milliseconds timeout,
               const cli::Request& request) {
  auto reply = router.exchangeAt(target.socket, timeout, request);
  Json answer = reply ? std::move(*reply) : cli::failure("a sessão deixou de responder");
  answer[cli::key::kOrigin] = target.origem;
  return answer;
}

Json route(const Router& router, milliseconds timeout, const cli::Request& request) {
  auto chosen = pick(router, request);
  if (auto* final = std::get_if<Json>(&chosen)) return std::move(*final);
  // Taken before sending, so that a frame captured while the reply is still under way does not
  // count as older than the action.
  auto sentAt = router.clock->wallNow();
  Json answer = askTarget(router, std::get<Target>(chosen), timeout, request);
  if (isTrue(answer, cli::key::kOk) && cli::isInputCommand(request.cmd)) markAction(router.env, sentAt);
  return answer;
}

Json screenshot(const Router& router, int stillMs, const cli::Request& request) {
  auto chosen = pick(router, request);
  if (auto* final = std::get_if<Json>(&chosen)) return std::move(*final);
  const Target& target = std::get<Target>(chosen);
  if (stillMs <= 0) return askTarget(router, target, 15s, request);

  // The polls and the final picture share one target, so the screen that was seen to be still is
  // the one captured.
  cli::Request frameInfo{.cmd = cli::cmd::kFrameInfo, .sessao = request.sessao};
  auto query = [&] { return askTarget(router, target, 5s, frameInfo); };
  StableOutcome wait =
      waitStable(query, *router.clock, milliseconds(stillMs), 8s, 50ms, lastAction(router.env));
  if (wait.failure) return std::move(*wait.failure);

  cli::Request now = request;
  now.agora = true;
  Json answer = askTarget(router, target, 15s, now);
  // Running into the limit is no failure: the picture is taken all the same, with kStable false.
  if (isTrue(answer, cli::key::kOk)) {
    answer[cli::key::kStable] = wait.still;
    answer[cli::key::kWaitedMs] = wait.waited.count();
  }
  return answer;
}

void markAction(const cli::Env& env, std::chrono::system_clock::time_point when) {
  std::string path = cli::actionStampPath(env);
  // The private directory is prepared only when VARNELO_ACTION_STAMP is unset or empty. A failure
  // here or below is silent and leaves the command's own answer untouched.
  if (env.get("VARNELO_ACTION_STAMP").empty() && !cli::ensurePrivateDir(cli::userTempDir(env), env.uid))
    return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto ms = std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::string text = std::to_string(ms);
  [[maybe_unused]] ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

std::optional<std::chrono::system_clock::time_point> lastAction(const cli::Env& env) {
  int fd = open(cli::actionStampPath(env).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n <= 0) return std::nullopt;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(buffer, buffer + n, ms);
  // The whole content must be one number; even a trailing newline makes the stamp count as absent.
  if (ec != std::errc() || end != buffer + n) return std::nullopt;
  return std::chrono::system_clock::time_point(milliseconds(ms));
}

// Polls until the frame hash has stayed the same for `still`, then checks the frame against the
// last action. With still 300 ms and a change seen 200 ms after the start, the earliest acceptance
// is at 500 ms.
StableOutcome waitStable(const FrameQuery& query, Clock& clock, milliseconds still, milliseconds limit,
                         milliseconds period, std::optional<std::chrono::system_clock::time_point> action) {
  using std::chrono::duration_cast;
  const auto start = clock.wallNow();
  // A stamp from the future, as after the clock was set back, or one 10 s old or more is ignored.
  const bool recent = action && *action <= start && start - *action < 10s;
  std::optional<std::string> previousHash;
  auto stillSince = start;
  for (;;) {
    Json answer = query();
    if (!isTrue(answer, cli::key::kOk))
      return {false, duration_cast<milliseconds>(clock.wallNow() - start), answer};
    const auto now = clock.wallNow();
    // Answers without a hash compare as equal, so they count as an unchanged screen.
    std::string hash = answer.contains(cli::key::kHash) ? answer[cli::key::kHash].dump() : std::string();
    if (previousHash && hash != *previousHash) stillSince = now;
    previousHash = hash;
    const auto waited = duration_cast<milliseconds>(now - start);
    if (now - stillSince >= still) {
      bool accept = true;
      if (recent) {
        auto sinceAction = now - *action;
        // A still screen just after an action may simply not have reacted yet, so nothing is
        // accepted in the first 900 ms.
        if (sinceAction < 900ms) {
          accept = false;
        } else {
          bool notOlder = true;
          auto age = answer.find(cli::key::kAgeMs);
          if (age != answer.end() && age->is_number()) {
            auto frameAt = now - milliseconds(age->get<int64_t>());
            notOlder = frameAt >= *action;
          }
          // With the action 1000 ms ago and a frame age of 1200 ms, the frame predates the action
          // by 200 ms and is refused. From 2500 ms on it is accepted anyway, since an action may
          // change nothing on the screen. A frame without an age counts as new enough.
          accept = notOlder || sinceAction >= 2500ms;
        }
      }
      if (accept) return {true, waited, std::nullopt};
    }
    // Tested after acceptance, so a screen that becomes still on the last poll counts as still.
    // The time spent in a query can carry waited past the limit.
    if (waited >= limit) return {false, waited, std::nullopt};
    clock.sleepFor(period);
  }
}

}  // namespace vn::varnelo
