#pragma once
// Choosing an HTTP proxy from the environment, the way command-line programs commonly do:
// HTTPS_PROXY for secure addresses, HTTP_PROXY for plain ones (upper case first, then lower
// case), NO_PROXY for exceptions. Loopback hosts never go through a proxy.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/net/url.h"

namespace vn::net {

struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // Set when the process runs as a CGI script (REQUEST_METHOD present): a client's "Proxy:"
  // header would then arrive as HTTP_PROXY, so that variable is not trusted.
  bool cgi = false;

  static ProxySettings fromEnvironment();
};

struct ProxyServer {
  std::string host;  // without brackets
  uint16_t port = 0;
  // "Basic …" from the proxy address's user and password, or empty. Never logged.
  std::string authorization;

  std::string hostPort() const;  // for messages, without credentials
};

// The proxy through which `target` is reached, or nothing for a direct connection. A proxy
// setting that cannot be used (bad address, a scheme other than http) is an error rather than a
// silent direct connection.
Result<std::optional<ProxyServer>> proxyFor(const Url& target, const ProxySettings& settings);

}  // namespace vn::net
