#pragma once
// The tool's calls to the cloud API: sign-in, sign-out, the machine list, and the AI-permission
// question that the session daemon asks before it acts.

#include <functional>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/cli/json_text.h"
#include "internal/net/http_client.h"

namespace vn::varnelo {

// The HTTP seam: the real client by default, a recording fake in tests.
using HttpTransport = std::function<Result<net::HttpResponse>(const net::HttpRequest&)>;
HttpTransport defaultHttpTransport();

struct ApiCall {
  std::string method;
  std::string base;   // the API base (see apiBase)
  std::string path;   // e.g. "api/auth/login"
  std::string token;  // sent as a bearer token when not empty
  std::optional<cli::Json> body;
};

// One exchange; the decoded answer on a status below 300, else the server's "error" text or its
// status line, or "servidor indisponível: …" when no answer came.
Result<cli::Json> apiCall(const HttpTransport& transport, const ApiCall& call);

// True only when the cloud answers 200 with {"aiAllowed": true} within 2 s and 4096 bytes, at the
// very address asked (redirects are never followed). Every failure is a no.
bool allowsAI(const HttpTransport& transport, const std::string& relay, const std::string& token);

}  // namespace vn::varnelo
