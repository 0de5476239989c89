#pragma once
// A snapshot of the environment variables and the user ID that the path rules read, so that tests
// can compute paths for any HOME, TMPDIR or override without touching the process environment.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vn::cli {

struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  uid_t uid = 0;  // the real user ID

  // The variable's value; empty when unset (every rule here treats unset and empty alike).
  std::string get(std::string_view name) const;
  void set(std::string name, std::string value) { vars[std::move(name)] = std::move(value); }

  static Env fromProcess();
};

}  // namespace vn::cli
