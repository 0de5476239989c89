/*
 * Copies the process environment and the real user ID into an Env once, so later lookups read that
 * copy.
 */
#include "internal/cli/env.h"

#include <unistd.h>

extern char** environ;

namespace vn::cli {

std::string Env::get(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

Env Env::fromProcess() {
  Env env;
  env.uid = getuid();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice.
    env.vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace vn::cli
