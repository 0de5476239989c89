#pragma once
// Where a session command goes: the tool's own session daemon or a session open in the desktop
// application, and what the tool adds on the way back (origem, the action stamp, the stable-image
// wait of a screenshot).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "internal/base/clock.h"
#include "internal/cli/env.h"
#include "internal/cli/request.h"

namespace vn::varnelo {

using std::chrono::milliseconds;

// One socket exchange: nothing when the server cannot be reached (cli::askAt by default).
using SocketExchange = std::function<std::optional<cli::Json>(const std::string& path, milliseconds timeout,
                                                              const cli::Json& request)>;

struct Router {
  cli::Env env;
  std::shared_ptr<Clock> clock = systemClock();
  SocketExchange exchange;  // empty: cli::askAt

  std::optional<cli::Json> exchangeAt(const std::string& path, milliseconds timeout,
                                      const cli::Request& request) const;
};

struct Target {
  std::string socket;
  std::string origem;  // "cli" (the daemon) or "app"
};

inline constexpr char kNoDaemonSession[] = "nenhuma sessão aberta: use varnelo conectar <ID>";

// A daemon-only command; an unreachable daemon gives kNoDaemonSession.
cli::Json askDaemon(const Router& router, milliseconds timeout, const cli::Request& request);
// The server for a command that the application serves too, or a final answer.
std::variant<Target, cli::Json> pick(const Router& router, const cli::Request& request);
// Sends to the target and adds "origem"; an unreachable target gives "a sessão deixou de responder".
cli::Json askTarget(const Router& router, const Target& target, milliseconds timeout,
                    const cli::Request& request);
// pick, ask, and the action stamp after a successful input command.
cli::Json route(const Router& router, milliseconds timeout, const cli::Request& request);
// The screenshot command, with the stable-image wait when stillMs > 0.
cli::Json screenshot(const Router& router, int stillMs, const cli::Request& request);

// The action stamp: Unix time in milliseconds of the last successful input command.
void markAction(const cli::Env& env, std::chrono::system_clock::time_point when);
std::optional<std::chrono::system_clock::time_point> lastAction(const cli::Env& env);

struct StableOutcome {
  bool still = false;
  milliseconds waited{0};
  std::optional<cli::Json> failure;  // a query answer whose "ok" was not true
};
using FrameQuery = std::function<cli::Json()>;
// Polls `query` until the frame hash has stayed the same for `still`, honouring a recent action
// (nothing accepted before 900 ms after it; a frame older than it only after 2.5 s), at most `limit`.
StableOutcome waitStable(const FrameQuery& query, Clock& clock, milliseconds still, milliseconds limit,
                         milliseconds period, std::optional<std::chrono::system_clock::time_point> action);

}  // namespace vn::varnelo
