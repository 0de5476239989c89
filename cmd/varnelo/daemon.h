#pragma once
// The session daemon: the tool started again as `__sessao <ID>`. It holds one viewer session
// through the relay, serves the command socket, and ends on `disconnect`, after 20 minutes without
// commands, or 20 s after its session has ended.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/cli/env.h"
#include "internal/cli/request.h"
#include "internal/net/websocket.h"
#include "internal/viewer/connection.h"
#include "internal/viewer/messages.h"

namespace vn::varnelo {

struct Io;

// What the launcher hands the daemon on standard input.
struct StartupRecord {
  std::string relay;
  std::string token;
  std::string key;
  std::string password;
};
// Keys are matched without regard to case; missing keys read as empty. Nothing unless the text is
// one JSON object.
std::optional<StartupRecord> parseStartupRecord(std::string_view text);

struct DaemonTimings {
  Clock::duration idleLimit = std::chrono::minutes(20);
  Clock::duration idleCheck = std::chrono::seconds(30);
  Clock::duration linger = std::chrono::seconds(20);
  std::chrono::milliseconds handshake{45000};
  std::chrono::milliseconds listReply{20000};
  std::chrono::milliseconds uploadFirstReply{20000};
  std::chrono::milliseconds uploadReply{60000};
  std::chrono::milliseconds downloadSilence{90000};
};

using RelayDialer = viewer::Dialer;

struct DaemonConfig {
  std::string machineId;
  StartupRecord secrets;
  std::string socketPath;
  cli::Env env;  // TMPDIR for the default screenshot file
  std::shared_ptr<Clock> clock = systemClock();
  // The cloud's answer to "may this account use AI control?"; every failure is a no.
  std::function<bool()> allowsAI;
  // Where the daemon notes the hidden temporary file of a running download, so that one left by
  // a daemon that died is removed at the next start. Empty: not noted.
  std::string pendingDownloadsFile;
  RelayDialer dial;  // empty: net::WebSocket::connect
  DaemonTimings timings;
};

class Daemon {
 public:
  explicit Daemon(DaemonConfig config);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's whole life: socket, watchdog, relay session, linger, clean-up. Returns the exit
  // status (1 when the socket cannot be created).
  int run();

  // One request as the socket delivers it ("do"). `clientGone` tells whether the client has hung
  // up: a command that had to wait for another one to finish is then not carried out, and typing
  // stops at the next piece. `caller` is the client's process (0: unknown): the requests of one
  // process share one confirmation of the AI permission for a short while.
  cli::Json handle(const cli::Request& request, const std::function<bool()>& clientGone = {},
                   pid_t caller = 0);
  // Ends the session from this side with `note` (as disconnect does) and then the daemon.
  void end(const std::string& note);
  // Ends the daemon: wakes the linger and every wait, closes the relay connection.
  void cancel();
  bool cancelled() const;

  // For tests that drive the timers on a fake clock.
  std::string state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body of `varnelo __sessao <ID>`: reads the start-up record from io.inputFd (at most 8192
// bytes) and runs the daemon. Returns the exit status.
int runDaemon(const std::string& machineId, Io& io);

// --- pieces with rules of their own -----------------------------------------------------------

// 64-bit FNV-1a over the frame, as 16 lower-case hexadecimal digits in answers.
using viewer::frameSum;
using viewer::hex16;

// One line of typed text in pieces of at most 16 code points and at most 24 bytes of UTF-8,
// never cutting a character. The daemon counts code points where the application counts what
// people see as one character.
using viewer::typedPieces;
// Code points of valid UTF-8 text.
using viewer::codePoints;

// The last element of a remote path (either separator), or nothing when it is empty, "." or "..".
std::optional<std::string> remoteBaseName(std::string_view remotePath);

// Go-style idle time rounded to whole seconds: "45s", "20m30s", "1h0m5s".
std::string roundedDuration(Clock::duration d);

}  // namespace vn::varnelo
