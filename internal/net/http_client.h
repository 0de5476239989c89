#pragma once
// A small HTTP/1.1 client for the cloud API and health probes (one request per connection).

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace vn::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// (loopback only) or https:// address
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};  // whole exchange
  std::size_t maxResponseBytes = 4u << 20;   // larger bodies fail the request
  // Redirects are followed only to the same origin (scheme, host and port), at most 5 times;
  // anything else is returned to the caller as the 3xx response itself, so credentials never
  // travel to another origin and https never falls back to http.
  bool followRedirects = true;
  bool useEnvironmentProxy = true;
  // When it fires, the exchange gives up at once (checked every 50 ms).
  const CancelSignal* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string url;  // the address that gave this answer (differs from the request's after a redirect)

  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// Fails only when no HTTP answer was read (connection, TLS, timeout, size); any status is a result.
Result<HttpResponse> httpRequest(const HttpRequest& request);

}  // namespace vn::net
