#pragma once
// Reading the command line: the command word in either language, its arguments and flags, and the
// request it becomes. Nothing here touches the network or the disk.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/cli/env.h"
#include "internal/cli/request.h"

namespace vn::varnelo {

inline constexpr char kVersion[] = "0.8.4";

enum class Command {
  Login,
  Logout,
  Machines,
  Connect,
  SessionDaemon,  // the hidden "__sessao"
  Version,
  Screenshot,
  Click,
  Move,
  Type,
  Key,
  Scroll,
  Clipboard,
  Status,
  Send,
  Download,
  List,
  Chat,
  Monitor,
  Disconnect,
};

enum class Destination {
  Local,       // runs in the tool itself
  Routed,      // the session daemon or a session open in the desktop application
  DaemonOnly,  // only the session daemon serves it
};

struct Invocation {
  Command command = Command::Version;
  Destination destination = Destination::Local;
  cli::Request request;                   // routed and daemon-only commands
  std::chrono::milliseconds deadline{0};  // how long the socket exchange may take
  int stillMs = 0;                        // screenshot: milliseconds of unchanged image to wait for
  bool defaultScreenshotPath = false;     // screenshot: no -o was given
  std::string machineId;                  // conectar (words joined), __sessao
  std::string sessao;                     // daemon-only commands: the --sessao value, if any
};

// Bad usage: the usage text goes to standard error and the tool exits with status 2.
struct UsageError {};
// A bad value: one failure answer on standard output, exit status 1.
struct ArgumentError {
  std::string text;
};

using ParsedCommandLine = std::variant<Invocation, UsageError, ArgumentError>;

// `args` are the arguments after the program name; `cwd` makes -o and file paths absolute.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd,
                                   const cli::Env& env);

std::string usageText();

// The ASCII digits of `text`, in order.
std::string onlyDigits(std::string_view text);

}  // namespace vn::varnelo
