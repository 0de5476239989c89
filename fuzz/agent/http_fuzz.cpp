// Whatever arrives on the loopback listener, parsed as the server parses it and routed: never a
// crash, and every answer past the guard carries the framing headers.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/agent/agent.h"
#include "cmd/agent/panel_routes.h"

namespace {

namespace http = boost::beast::http;
using namespace vn;

std::shared_ptr<agent::Agent> fuzzAgent() {
  agent::AgentDeps deps;
  deps.clock = std::make_shared<FakeClock>();  // a started run waits on it, never on real time
  deps.checkPermissions = [] { return success(); };
  deps.fingerprint = [] { return std::vector<std::string>{}; };
  deps.hostName = [] { return std::string("fuzz"); };
  deps.dial = [](const std::string&, const CancelSignal*) -> Result<std::shared_ptr<net::WebSocket>> {
    return Error{"sem rede"};
  };
  return agent::Agent::create({"123456789012", "87654321", std::string(32, 'b'), false}, std::string(48, 'a'),
                              false, deps);
}

bool hasHeader(const agent::HttpResponse& response, const char* name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto agent = fuzzAgent();
  static auto handler = agent::makePanelHandler(agent);

  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec && ec != http::error::body_limit) return 0;
  if (!parser.is_header_done()) return 0;
  const auto& message = parser.get();
  agent::HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  if (auto it = message.find(http::field::host); it != message.end()) request.host = std::string(it->value());
  if (auto it = message.find("X-Varnelo-Token"); it != message.end()) {
    request.hasToken = true;
    request.token = std::string(it->value());
  }
  request.bodyTooLarge = ec == http::error::body_limit;
  if (!request.bodyTooLarge && parser.is_done()) request.body = message.body();

  agent::HttpResponse response = handler(request);
  if (response.status < 200 || response.status > 599) std::abort();
  if (response.status != 403 && !hasHeader(response, "X-Frame-Options")) std::abort();
  // The routes that change the agent leave it as it was for the next input.
  agent->stop();
  return 0;
}
