#pragma once
// The agent's command line: ten flags, each with one or two leading dashes, values after a blank
// or an equals sign, switches bare or with an explicit true/false after an equals sign.

#include <string>
#include <vector>

namespace vn::agent {

inline constexpr const char* kDefaultListen = "127.0.0.1:47823";

struct Flags {
  std::string relay;
  std::string listen = kDefaultListen;
  bool noBrowser = false;
  bool install = false;
  bool uninstall = false;
  std::string from;
  bool service = false;
  bool session = false;
  bool updateWatchdog = false;
  bool embedded = false;
};

struct ParsedFlags {
  enum class Outcome { Run, Help, Usage };
  Outcome outcome = Outcome::Run;
  Flags flags;
  std::string error;  // Usage: what was wrong
};

// `args` are the arguments after the program name. Parsing stops at the first argument that is
// not a flag, or after "--".
ParsedFlags parseFlags(const std::vector<std::string>& args);

// Whether the agent opens its panel in the browser itself: at start, and again for a viewer's chat
// line while the panel is closed. Never under the application, in a session or with -no-browser.
bool opensPanel(const Flags& flags);

// The list of flags with their defaults and help texts, for -h and for a bad command line.
std::string flagUsage(const std::string& program);

}  // namespace vn::agent
