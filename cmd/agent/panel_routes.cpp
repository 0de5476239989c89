/*
 * Answers the panel's HTTP requests by turning them into calls on one shared Agent.
 * makePanelHandler refuses a Host that is not loopback, then route() tries the web assets and
 * after them the rows of kApiRoutes, where the token is checked just before the handler runs.
 * Handlers that take a body parse it through jsonBody and the member helpers before they act, and
 * failures come back as short plain-text answers. Response headers common to assets and API
 * answers are added last, around route().
 */
#include "cmd/agent/panel_routes.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/agent/web_assets.h"

namespace vn::agent {
namespace {

constexpr size_t kChatBodyLimit = 16384;
constexpr size_t kSmallBodyLimit = 1024;

const char* const kPlainText = "text/plain; charset=utf-8";

HttpResponse textAnswer(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", kPlainText}};
  response.body = text + "\n";
  return response;
}

HttpResponse noContent() {
  HttpResponse response;
  response.status = 204;
  return response;
}

HttpResponse jsonAnswer(std::string body) {
  HttpResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body) + "\n";
  return response;
}

// The body as one JSON object within `limit` bytes, or nothing.
std::optional<nlohmann::json> jsonBody(const HttpRequest& request, size_t limit) {
  // The size is checked before any parsing. The parser runs with exceptions off, so malformed text
  // comes back as a discarded value instead of a throw; an array or a bare number is refused too.
  if (request.bodyTooLarge || request.body.size() > limit) return std::nullopt;
  auto json = nlohmann::json::parse(request.body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

// A text member: absent or null gives empty; any other kind makes the body invalid.
bool textMember(const nlohmann::json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same contract as textMember: an absent or null member leaves `out` as it was, so the caller's
// initial value is the default.
bool flagMember(const nlohmann::json& body, const char* key, bool& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Local time with its UTC offset. The fraction appears only when there is one, so a whole second
// ends right after the seconds.
std::string rfc3339(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // duration_cast cuts toward zero, so a time before 1970 leaves a negative remainder: -1.25 s
  // splits into -1 s and -250000000 ns, turned here into -2 s and 750000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= std::chrono::seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  if (nanos != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
    std::string f = fraction;
    // Ends at a non-zero digit, which must exist because nanos is not zero: .250000000 becomes
    // .25.
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[24];
  char sign = offset < 0 ? '-' : '+';
  // The sign is already taken, so the division works on a positive number: -12600 s gives 3 h and
  // 30 min, printed as -03:30.
  offset = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

bool loopbackHost(const std::string& hostHeader) {
  std::string host, port;
  if (!splitHostPort(hostHeader, host, port)) return false;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

enum class Method { Get, Post };

struct ApiRoute {
  const char* path;
  Method method;
  HttpResponse (*handle)(Agent& agent, const HttpRequest& request);
};

HttpResponse apiStatus(Agent& agent, const HttpRequest&) {
  // Of the handlers here, only the status request tells the agent that the panel was seen.
  agent.notePanelSeen();
  return jsonAnswer(wire::encode(agent.status()));
}

HttpResponse apiChatList(Agent& agent, const HttpRequest&) {
  return jsonAnswer(chatJSON(agent.chat()));
}

HttpResponse apiChatSend(Agent& agent, const HttpRequest& request) {
  auto body = jsonBody(request, kChatBodyLimit);
  std::string line;
  if (!body || !textMember(*body, "text", line)) return textAnswer(400, "Pedido inválido");
  // 400 means the body could not be used; 409 means it was fine but the agent did not take the
  // line.
  if (!agent.chatFromLocal(line)) return textAnswer(409, "Sem sessão ativa");
  return noContent();
}

HttpResponse apiStart(Agent& agent, const HttpRequest& request) {
  auto body = jsonBody(request, kSmallBodyLimit);
  std::string relay, accessKey;
  // Members left out reach start() as empty strings; judging them is the agent's part, and its
  // error text goes back to the caller as it is.
  if (!body || !textMember(*body, "relay", relay) || !textMember(*body, "accessKey", accessKey)) {
    return textAnswer(400, "Dados inválidos");
  }
  if (auto started = agent.start(relay, accessKey); !started) return textAnswer(400, started.error().text);
  return noContent();
}

HttpResponse apiStop(Agent& agent, const HttpRequest&) {
  agent.stop();
  return noContent();
}

HttpResponse apiApprove(Agent& agent, const HttpRequest& request) {
  auto body = jsonBody(request, kSmallBodyLimit);
  bool allow = false;  // a missing answer refuses
  if (!body || !flagMember(*body, "allow", allow)) return textAnswer(400, "Pedido inválido");
  if (auto answered = agent.answerApproval(allow); !answered) return textAnswer(409, answered.error().text);
  return noContent();
}

HttpResponse apiNewPassword(Agent& agent, const HttpRequest&) {
  if (auto renewed = agent.newPassword(); !renewed) return textAnswer(400, renewed.error().text);
  return noContent();
}

HttpResponse apiEndSession(Agent& agent, const HttpRequest&) {
  agent.endSession();
  return noContent();
}

HttpResponse apiExit(Agent& agent, const HttpRequest&) {
  // The callback below holds a shared_ptr, so the agent stays alive until quit() has run.
  // shared_from_this needs an Agent already owned by a shared_ptr, which makePanelHandler's
  // parameter provides.
  HttpResponse response = noContent();
  // The answer goes out first; only then does the agent begin to quit.
  response.afterSend = [self = agent.shared_from_this()] { self->quit(); };
  return response;
}

HttpResponse apiInstall(Agent&, const HttpRequest&) {
  return textAnswer(400, "Instalação indisponível aqui");
}

// The body is still checked, so a malformed request gets a different message from a well-formed
// one, but both end in 400 and the agent is not touched.
HttpResponse apiUnattended(Agent&, const HttpRequest& request) {
  auto body = jsonBody(request, kSmallBodyLimit);
  bool enabled = false;
  if (!body || !flagMember(*body, "enabled", enabled)) return textAnswer(400, "Pedido inválido");
  return textAnswer(400, "Disponível só na versão instalada");
}

// A path may have several rows, one per method. Row order matters only for the order of methods in
// the Allow header.
const ApiRoute kApiRoutes[] = {
    {"/api/status", Method::Get, apiStatus},
    {"/api/chat", Method::Get, apiChatList},
    {"/api/chat", Method::Post, apiChatSend},
    {"/api/start", Method::Post, apiStart},
    {"/api/stop", Method::Post, apiStop},
    {"/api/approve", Method::Post, apiApprove},
    {"/api/new-password", Method::Post, apiNewPassword},
    {"/api/end-session", Method::Post, apiEndSession},
    {"/api/exit", Method::Post, apiExit},
    {"/api/install", Method::Post, apiInstall},
    {"/api/unattended", Method::Post, apiUnattended},
};

// HEAD is served by the GET handler, so a GET row answers both.
bool methodMatches(Method method, const std::string& requested) {
  if (method == Method::Get) return requested == "GET" || requested == "HEAD";
  return requested == "POST";
}

HttpResponse methodNotAllowed(const char* allow) {
  HttpResponse response = textAnswer(405, "Method Not Allowed");
  response.headers.emplace_back("Allow", allow);
  return response;
}

HttpResponse route(Agent& agent, const HttpRequest& request) {
  // Without a '?' find returns npos and substr keeps the whole target; "/api/chat?x=1" becomes
  // "/api/chat".
  std::string path = request.target.substr(0, request.target.find('?'));

  // Assets come before the API table and need no token.
  if (const WebAsset* asset = findWebAsset(path)) {
    if (request.method != "GET" && request.method != "HEAD") return methodNotAllowed("GET, HEAD");
    HttpResponse response;
    response.headers = {{"Content-Type", asset->contentType}};
    if (asset->cacheControl) response.headers.emplace_back("Cache-Control", asset->cacheControl);
    response.body = std::string(asset->data);
    return response;
  }

  const ApiRoute* match = nullptr;
  // Tells an unknown path (404) from a known one with the wrong method (405). The loop runs
  // through all rows to gather the methods: PUT on /api/chat answers with Allow "GET, HEAD, POST".
  bool pathKnown = false;
  std::string allow;
  for (const auto& candidate : kApiRoutes) {
    if (path != candidate.path) continue;
    pathKnown = true;
    allow += allow.empty() ? "" : ", ";
    allow += candidate.method == Method::Get ? "GET, HEAD" : "POST";
    if (methodMatches(candidate.method, request.method)) match = &candidate;
  }
  if (!pathKnown) return textAnswer(404, "404 page not found");
  if (!match) return methodNotAllowed(allow.c_str());
  // Stands in front of every handler, so a new row in the table is covered without a check of its
  // own.
  if (!request.hasToken || !agent.tokenMatches(request.token)) return textAnswer(403, "Acesso negado");
  return match->handle(agent, request);
}

}  // namespace

std::string chatJSON(const std::vector<ChatLine>& lines) {
  if (lines.empty()) return "null";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& line : lines) {
    nlohmann::ordered_json item;
    item["from"] = line.from;
    item["text"] = line.text;
    item["time"] = rfc3339(line.time);
    list.push_back(std::move(item));
  }
  // Invalid UTF-8 in a chat line is replaced; with the default error handler dump would throw on
  // it.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpHandler makePanelHandler(std::shared_ptr<Agent> agent) {
  // The handler captures the shared_ptr by value, so the agent lives at least as long as the
  // handler does.
  return [agent](const HttpRequest& request) {
    if (!loopbackHost(request.host)) return textAnswer(403, "Acesso local apenas");
    HttpResponse response = route(*agent, request);
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
  };
}

}  // namespace vn::agent
