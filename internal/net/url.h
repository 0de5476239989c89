#pragma once
// Addresses of the relay and the cloud API.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vn::net {

struct Url {
  std::string scheme;  // "ws", "wss", "http", "https" (lower case)
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 0;   // the scheme's default when absent
  std::string target;  // path and query, at least "/"

  bool secure() const { return scheme == "wss" || scheme == "https"; }
  // 127.0.0.0/8, ::1 and "localhost".
  bool loopback() const;
  // scheme://host[:port] with the port left out when it is the scheme's default.
  std::string origin() const;
};

// Parses an absolute ws/wss/http/https address. Userinfo and fragments are refused.
Result<Url> parseUrl(std::string_view text);

// Plain ws:// and http:// are only allowed to loopback hosts; everything else must be
// wss:// or https:// (with full certificate checks).
bool transportAllowed(const Url& url);

}  // namespace vn::net
