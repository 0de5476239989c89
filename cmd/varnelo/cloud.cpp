/*
 * Each call builds one HTTP request, hands it to the caller's transport and reduces the reply to a
 * simple result. apiCall keeps the reason for a failure as text for the user, while allowsAI folds
 * every failure into false, so that only a clear yes lets the daemon act.
 */
#include "cmd/varnelo/cloud.h"

#include "cmd/varnelo/account.h"

namespace vn::varnelo {

HttpTransport defaultHttpTransport() {
  return [](const net::HttpRequest& request) { return net::httpRequest(request); };
}

Result<cli::Json> apiCall(const HttpTransport& transport, const ApiCall& call) {
  net::HttpRequest request;
  request.method = call.method;
  request.url = call.base + "/" + call.path;
  request.headers.emplace_back("Content-Type", "application/json");
  if (!call.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + call.token);
  // Invalid UTF-8 is sent as the replacement character; with the default handler dump would throw.
  if (call.body) request.body = call.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = std::chrono::seconds(20);
  request.maxResponseBytes = 4u << 20;
  request.followRedirects = true;  // same origin only: the token never travels elsewhere

  auto response = transport(request);
  if (!response) return Error{"servidor indisponível: " + response.error().text};
  if (response->status < 300) {
    // Success without a body gives a null Json, so callers must not assume an object.
    if (response->body.empty()) return cli::Json();
    auto decoded = cli::parseJson(response->body);
    if (!decoded) return Error{"resposta inválida do servidor"};
    return std::move(*decoded);
  }
  if (auto decoded = cli::parseJson(response->body); decoded && decoded->is_object()) {
    auto it = decoded->find("error");
    if (it != decoded->end() && it->is_string() && !it->get<std::string>().empty())
      return Error{it->get<std::string>()};
  }
  std::string statusLine = std::to_string(response->status);
  if (!response->reason.empty()) statusLine += " " + response->reason;
  return Error{statusLine};
}

bool allowsAI(const HttpTransport& transport, const std::string& relay, const std::string& token) {
  if (token.empty()) return false;
  std::string base = relay;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  net::HttpRequest request;
  request.method = "GET";
  request.url = apiBase(base) + "/api/me/ai";
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Cache-Control", "no-store");
  request.timeout = std::chrono::seconds(2);
  request.maxResponseBytes = 4096;
  request.followRedirects = false;  // a redirect is itself the (negative) answer

  auto response = transport(request);
  // The size is checked again because a transport passed in by the caller need not honour
  // maxResponseBytes.
  if (!response || response->status != 200 || response->body.size() > 4096) return false;
  auto decoded = cli::parseJson(response->body);
  if (!decoded || !decoded->is_object()) return false;
  auto it = decoded->find("aiAllowed");
  // Only a real boolean counts: 1 or "true" is a no, and get<bool> would throw on a string.
  return it != decoded->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace vn::varnelo
