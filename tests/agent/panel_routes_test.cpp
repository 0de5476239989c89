/*
 * Drives the panel's HTTP routes, and the server beneath them, through real loopback sockets. The
 * fixture makes a fresh agent for each test, serves its panel handler on a port the kernel picks
 * and sends raw requests, so status, headers and body are compared as they cross the wire. Effects
 * are read from the agent object, which the test holds beside the server. The later tests leave
 * the agent out and work on the server alone, to check shutdown with a request in flight, the
 * connection bound, a failed thread start and the addresses it accepts.
 */
#include "cmd/agent/panel_routes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "cmd/agent/http_server.h"
#include "tests/agent/http_raw.h"
#include "tests/support/eventually.h"

namespace vn::agent {
namespace {

using vn::testing::httpRequest;
using vn::testing::rawHttp;

const std::string kToken = std::string(48, 'a');

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentDeps deps;
    // Reads the fixture's field at the time of each check, so a test can put an error into
    // permission after SetUp and the next start meets it.
    deps.checkPermissions = [this] { return permission; };
    deps.fingerprint = [] { return std::vector<std::string>{}; };
    agent = Agent::create({"123456789012", "87654321", std::string(32, 'b'), false}, kToken, false, deps);
    auto listened = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(listened.ok());
    server = std::move(listened).value();
    port = std::stoi(server->address().substr(server->address().rfind(':') + 1));
    server->serve(makePanelHandler(agent), [](const std::string&) {});
  }
  void TearDown() override {
    // The server goes first so that no new request reaches an agent that is stopping; then the
    // agent's own tasks are given up to five seconds. A test may have shut the server down
    // already, so a second shutdown has to be accepted.
    server->shutdown(std::chrono::seconds(3));
    agent->stop();
    agent->waitForTasks(std::chrono::seconds(5));
  }

  testing::RawAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                          bool withToken = true) {
    std::string headers = withToken ? "X-Varnelo-Token: " + kToken + "\r\n" : "";
    // The last argument is true just for HEAD, whose answer announces a Content-Length with no
    // body behind it.
    return rawHttp(port, httpRequest(port, method, target, body, headers), method == "HEAD");
  }

  Status permission = success();
  std::shared_ptr<Agent> agent;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(PanelTest, HostGuard) {
  struct Case {
    std::string hostLine;  // the whole Host header line, or empty for none
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + std::to_string(port), 200},
      {"Host: localhost:1", 200},
      {"Host: [::1]:80", 200},
      {"Host: 127.0.0.1:", 200},
      {"Host: localhost", 403},
      {"Host: 127.0.0.2:80", 403},
      {"Host: evil.example:80", 403},
      {"Host: LOCALHOST:80", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostLine);
    std::string request = "GET /api/status HTTP/1.1\r\n" + (c.hostLine.empty() ? "" : c.hostLine + "\r\n") +
                          "X-Varnelo-Token: " + kToken + "\r\nConnection: close\r\n\r\n";
    auto answer = rawHttp(port, request);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "Acesso local apenas\n");
      EXPECT_FALSE(answer.has("x-frame-options"));  // the guard's refusal carries none
    } else {
      EXPECT_EQ(answer.header("x-frame-options"), "DENY");
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    }
  }
}

// An unknown path gives 404 to GET and POST alike, and a known path with the wrong method gives
// 405. A query string plays no part in the choice, as /app.js?v=2 shows, and /index.html is not
// another name for /. Stop and end-session answer 204 although nothing is being shared.
TEST_F(PanelTest, RoutesAndMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string type;  // expected Content-Type, or empty to skip
    std::string cache;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "no-store"},
      {"HEAD", "/", 200, "text/html; charset=utf-8", "no-store"},
      {"GET", "/style.css", 200, "text/css", ""},
      {"GET", "/fonts/Inter.woff2", 200, "font/woff2", "public, max-age=86400"},
      {"GET", "/icon.png", 200, "image/png", "no-cache"},
      {"GET", "/i18n.js", 200, "text/javascript", ""},
      {"GET", "/app.js?v=2", 200, "text/javascript", ""},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", ""},
      {"POST", "/nothing", 404, "", ""},
      {"POST", "/", 405, "", ""},
      {"DELETE", "/app.js", 405, "", ""},
      {"POST", "/api/status", 405, "", ""},
      {"GET", "/api/stop", 405, "", ""},
      {"PUT", "/api/chat", 405, "", ""},
      {"GET", "/api/status", 200, "application/json", ""},
      {"HEAD", "/api/status", 200, "application/json", ""},
      {"GET", "/api/chat", 200, "application/json", ""},
      {"POST", "/api/stop", 204, "", ""},
      {"POST", "/api/end-session", 204, "", ""},
      {"POST", "/api/install", 400, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = call(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(answer.header("content-type"), c.type);
    }
    if (!c.cache.empty()) {
      EXPECT_EQ(answer.header("cache-control"), c.cache);
    }
    EXPECT_EQ(answer.header("x-frame-options"), "DENY");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    if (c.method == "HEAD") {
      EXPECT_TRUE(answer.body.empty());
      EXPECT_NE(answer.header("content-length"), "0");
    }
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "404 page not found\n");
    }
    if (c.status == 204) {
      EXPECT_TRUE(answer.body.empty());
    }
  }
  EXPECT_EQ(call("GET", "/fonts/Inter.woff2").body.substr(0, 4), "wOF2");
  EXPECT_EQ(call("GET", "/icon.png").body.substr(1, 3), "PNG");
  EXPECT_NE(call("GET", "/").body.find("Tembrix Remote"), std::string::npos);
}

TEST_F(PanelTest, TokenIsRequiredOnEveryApiRoute) {
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/status"},
                                                        {"GET", "/api/chat"},
                                                        {"POST", "/api/stop"},
                                                        {"POST", "/api/exit"},
                                                        {"POST", "/api/start"},
                                                        {"POST", "/api/new-password"}}) {
    SCOPED_TRACE(target);
    auto missing = call(method, target, "{}", false);
    EXPECT_EQ(missing.status, 403);
    EXPECT_EQ(missing.body, "Acesso negado\n");
    // The wrong token is the right one with an x behind it and the shorter one is its first four
    // characters, so a comparison that stopped at the end of either string would let one of them
    // in.
    auto wrong =
        rawHttp(port, httpRequest(port, method, target, "{}", "X-Varnelo-Token: " + kToken + "x\r\n"));
    EXPECT_EQ(wrong.status, 403);
    auto shorter = rawHttp(port, httpRequest(port, method, target, "{}", "X-Varnelo-Token: aaaa\r\n"));
    EXPECT_EQ(shorter.status, 403);
  }
  EXPECT_FALSE(agent->quitting());
  EXPECT_EQ(agent->state(), "parado");
}

// The body is compared as text, not parsed, because key order, the lack of spaces and the final
// line break are part of what is checked. A history with no lines is written as null rather than
// as an empty array.
TEST_F(PanelTest, StatusAnswer) {
  auto answer = call("GET", "/api/status");
  ASSERT_EQ(answer.status, 200);
  // Compact, keys in record order, empty values left out, followed by a line break.
  EXPECT_EQ(answer.body, R"({"type":"status","id":"123456789012","code":"87654321","action":"parado"})"
                         "\n");
  auto chat = call("GET", "/api/chat");
  EXPECT_EQ(chat.body, "null\n");
}

TEST_F(PanelTest, BodiesAndTheirLimits) {
  struct Case {
    std::string target, body;
    int status;
    std::string text;
  } cases[] = {
      {"/api/approve", "{}", 409, "não há pedido de acesso\n"},
      {"/api/approve", R"({"allow":true,"extra":1})", 409, "não há pedido de acesso\n"},
      {"/api/approve", R"({"allow":"yes"})", 400, "Pedido inválido\n"},
      {"/api/approve", "[]", 400, "Pedido inválido\n"},
      {"/api/approve", "", 400, "Pedido inválido\n"},
      {"/api/approve", R"({"allow":true,"pad":")" + std::string(1100, 'x') + "\"}", 400, "Pedido inválido\n"},
      {"/api/start", R"({"relay":"http://x"})", 400, "use wss:// para conexão pela internet\n"},
      {"/api/start", R"({"relay":"ws://LOCALHOST:1"})", 400, "use wss:// para conexão pela internet\n"},
      {"/api/start", R"({"relay":"ws://localhost"})", 400, "use wss:// para conexão pela internet\n"},
      {"/api/start", R"({"relay":5})", 400, "Dados inválidos\n"},
      {"/api/start", "{", 400, "Dados inválidos\n"},
      {"/api/chat", R"({"text":"   "})", 204, ""},
      {"/api/chat", R"({"text":"oi"})", 409, "Sem sessão ativa\n"},
      {"/api/chat", R"({"text":")" + std::string(16400, 'x') + "\"}", 400, "Pedido inválido\n"},
      {"/api/chat", R"({"text":")" + std::string(200000, 'x') + "\"}", 400, "Pedido inválido\n"},
      {"/api/unattended", R"({"enabled":true})", 400, "Disponível só na versão instalada\n"},
      {"/api/unattended", R"({"enabled":1})", 400, "Pedido inválido\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    auto answer = call("POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
  }
  EXPECT_EQ(agent->state(), "parado");  // no refused start changed anything
  // A refused chat line still stays in the history.
  EXPECT_EQ(agent->status().Size, 1);
  auto lines = nlohmann::json::parse(call("GET", "/api/chat").body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["from"], "local");
  EXPECT_EQ(lines[0]["text"], "oi");
  EXPECT_TRUE(std::regex_match(lines[0]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
}

TEST_F(PanelTest, ChatLinesAreTrimmedCutAndCapped) {
  // Blanks beyond ASCII (ideographic and em space, line separator, no-break and math space) count.
  EXPECT_EQ(call("POST", "/api/chat", "{\"text\":\"\u3000\u2003\u2028 \"}").status, 204);
  EXPECT_EQ(agent->status().Size, 0);
  EXPECT_EQ(call("POST", "/api/chat", "{\"text\":\"\u2028\u3000ol\u00e1\u00a0\u205f\"}").status, 409);
  ASSERT_EQ(agent->chat().size(), 1u);
  EXPECT_EQ(agent->chat().back().text, "olá");

  std::string accented;
  for (int i = 0; i < 2500; ++i)
    accented += "é";
  // Each é is two bytes in UTF-8, so 5000 bytes go in and 4000 stay: the limit of 2000 counts
  // characters, and the cut does not fall inside one. The call fails for want of a session, yet
  // the shortened line is kept.
  auto sent = agent->chatFromLocal(accented);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text, "sem sessão");
  std::string first2000;
  for (int i = 0; i < 2000; ++i)
    first2000 += "é";
  EXPECT_EQ(agent->chat().back().text, first2000);

  // Two lines are in the history already, so 203 have been added by the end. The newest 200
  // survive: olá, the accented line and linha 0 are dropped, leaving linha 1 to linha 200.
  for (int i = 0; i < 201; ++i)
    (void)agent->chatFromLocal("linha " + std::to_string(i));
  auto lines = agent->chat();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().text, "linha 1");
  EXPECT_EQ(lines.back().text, "linha 200");
}

TEST_F(PanelTest, StartRefusedForMissingPermissionChangesNothing) {
  // The error's text comes back as the answer's body with a line break added. The relay field must
  // still be unset afterwards, so a start that fails this check may not record the address.
  permission = Error{
      "autorize Gravação da Tela para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest e "
      "XFixes e tente novamente"};
  auto answer = call("POST", "/api/start", R"({"relay":"wss://relay.example/remote","accessKey":"k"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body,
            "autorize Gravação da Tela para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest e "
            "XFixes e tente novamente\n");
  auto status = agent->status();
  EXPECT_EQ(status.Action, "parado");
  EXPECT_EQ(status.Relay, "");
}

TEST_F(PanelTest, NewPasswordWhileStoppedOnlyChangesThePassword) {
  std::string before = agent->status().Code;
  auto answer = call("POST", "/api/new-password");
  EXPECT_EQ(answer.status, 204);
  auto status = agent->status();
  EXPECT_NE(status.Code, before);
  EXPECT_EQ(status.Code.size(), 8u);
  EXPECT_EQ(status.Action, "parado");
}

TEST_F(PanelTest, ExitAnswersBeforeQuitting) {
  auto answer = call("POST", "/api/exit");
  EXPECT_EQ(answer.status, 204);
  EXPECT_TRUE(agent->waitForQuit(std::chrono::seconds(5)));
}

TEST_F(PanelTest, ShutdownWaitsForARunningRequestAtMostItsLimit) {
  // A request whose body never finishes holds its connection, not the shutdown.
  int fd_port = port;
  // The header promises 100 bytes and one is sent, so the request stays incomplete. The client
  // gives up after 4 s, later than the 3 s the shutdown is allowed, and the port is copied so that
  // the thread does not touch the fixture.
  std::thread slow([fd_port] {
    (void)rawHttp(fd_port, "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 100\r\n\r\n{",
                  false, std::chrono::seconds(4));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto began = std::chrono::steady_clock::now();
  server->shutdown(std::chrono::seconds(3));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  slow.join();
}

TEST(HttpServerShutdown, ARequestStillRunningWhenTheServerGoesEndsWithoutAnAnswer) {
  // The request's task outlives the server here, so it lets go of the server's state last; the
  // connection it answers lives on that state's event loop and must be gone before the loop is.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto listened = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(listened.ok());
  std::unique_ptr<HttpServer> server = std::move(listened).value();
  const int port = std::stoi(server->address().substr(server->address().rfind(':') + 1));
  server->serve(
      [gate](const HttpRequest&) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
        return HttpResponse{.status = 204};
      },
      [](const std::string&) {});
  // Needs a thread of its own: a deferred task would not send the request until get(), and the
  // handler would not be entered while the test waits for it.
  auto client = std::async(std::launch::async, [port] {
    return rawHttp(port, httpRequest(port, "GET", "/api/status"), false, std::chrono::seconds(10));
  });
  bool entered = false;
  {
    std::unique_lock lock(gate->mutex);
    entered = gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; });
  }
  server.reset();  // no time given to the running request
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  // Checked after the gate is open, as an earlier return would leave the handler blocked until its
  // timeout, and the client's future would wait for it on destruction.
  ASSERT_TRUE(entered);
  // The connection closes unanswered once the task has finished with it.
  ASSERT_EQ(client.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(client.get().status, 0);
}

// A plain TCP connection to the server that sends nothing.
int idleConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(HttpServerLimits, IdleConnectionsBeyondTheBoundAreRefusedAndTheServerGoesOn) {
  auto listened = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(listened.ok());
  std::unique_ptr<HttpServer> server = std::move(listened).value();
  const int port = std::stoi(server->address().substr(server->address().rfind(':') + 1));
  server->serve([](const HttpRequest&) { return HttpResponse{.status = 204}; }, [](const std::string&) {});

  std::vector<int> idle;
  // A connect succeeds as soon as the kernel has queued it, perhaps before the server has accepted
  // it, so the bound is probed repeatedly rather than once.
  for (int i = 0; i < kMaxHttpConnections; ++i)
    idle.push_back(idleConnection(port));
  // The server has taken them all when one more is closed without an answer.
  EXPECT_TRUE(vn::testing::eventually([&] {
    return rawHttp(port, httpRequest(port, "GET", "/"), false, std::chrono::seconds(2)).status == 0;
  }));
  for (int fd : idle)
    ::close(fd);
  // The server needs a moment to notice the closed sockets and free their places, so this is
  // polled too.
  EXPECT_TRUE(vn::testing::eventually([&] {
    return rawHttp(port, httpRequest(port, "GET", "/"), false, std::chrono::seconds(2)).status == 204;
  }));
  server->shutdown(std::chrono::seconds(3));
}

TEST(HttpServerLimits, ARequestWithoutAThreadIsRefusedAndTheNextOneServed) {
  std::atomic<int> starts{0};
  auto listened = HttpServer::listen("127.0.0.1:0", [&](std::function<void()> task) {
    // The first task meets the error std::thread throws when the system has no thread to give; the
    // counter is 1 by the second request, which gets a real thread. starts is declared before the
    // server because the starter holds a reference to it.
    if (starts++ == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(task)).detach();
  });
  ASSERT_TRUE(listened.ok());
  std::unique_ptr<HttpServer> server = std::move(listened).value();
  const int port = std::stoi(server->address().substr(server->address().rfind(':') + 1));
  server->serve([](const HttpRequest&) { return HttpResponse{.status = 204}; }, [](const std::string&) {});
  EXPECT_EQ(rawHttp(port, httpRequest(port, "GET", "/")).status, 0);
  EXPECT_EQ(rawHttp(port, httpRequest(port, "GET", "/")).status, 204);
  server->shutdown(std::chrono::seconds(3));
}

TEST(HttpServerListen, LoopbackOnly) {
  EXPECT_FALSE(HttpServer::listen("0.0.0.0:0").ok());
  EXPECT_FALSE(HttpServer::listen(":0").ok());
  EXPECT_FALSE(HttpServer::listen("nonsense").ok());
  auto local = HttpServer::listen("localhost:0");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ((*local)->address().rfind("127.0.0.1:", 0), 0u);
  // The same port twice cannot be had.
  auto again = HttpServer::listen((*local)->address());
  EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace vn::agent
