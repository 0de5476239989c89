/*
 * Exercises the HTTP side of the command against a local stub server. Relay addresses are first
 * turned into HTTP bases, then apiCall sends a request through a transport and yields either
 * decoded JSON or an error text, and allowsAI reduces one such exchange to yes or no. Each stub
 * plays a canned response and keeps the requests it received, so the tests check both what was
 * sent and how the answer was read. Wrapping the transport in a lambda shows whether a request was
 * attempted.
 */
#include "cmd/varnelo/cloud.h"

#include <gtest/gtest.h>

#include "cmd/varnelo/account.h"
#include "tests/varnelo/http_stub.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;
using cli::Json;
using testing::HttpStub;
using testing::StubRequest;

TEST(ApiBase, TurnsTheRelaySchemeIntoHttpAndKeepsThePath) {
  EXPECT_EQ(apiBase("ws://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(apiBase("wss://relay.example.com/remote"), "https://relay.example.com/remote");
  cli::Env env;
  // Both trailing slashes are dropped by relayUrl, so a path can later be joined with a single
  // slash.
  env.set("VARNELO_RELAY", "ws://127.0.0.1:9/remote//");
  EXPECT_EQ(relayUrl(env), "ws://127.0.0.1:9/remote");
  EXPECT_EQ(apiBase(relayUrl(env)), "http://127.0.0.1:9/remote");
}

TEST(ApiCall, SendsJsonWithTheTokenAndDecodesTheAnswer) {
  HttpStub stub(
      [](const StubRequest&) { return HttpStub::response(200, "OK", R"({"ticket":"t1","setup":false})"); });
  auto answer = apiCall(defaultHttpTransport(),
                        {"POST", stub.base() + "/remote", "api/auth/login", "tok", Json{{"email", "a@b.c"}}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)["ticket"], "t1");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/remote/api/auth/login");
  EXPECT_TRUE(requests[0].hasHeader("Authorization: Bearer tok"));
  EXPECT_TRUE(requests[0].hasHeader("Content-Type: application/json"));
  EXPECT_EQ(Json::parse(requests[0].body), Json({{"email", "a@b.c"}}));

  // Without a token there is no Authorization header at all.
  ASSERT_TRUE(apiCall(defaultHttpTransport(), {"GET", stub.base(), "api/devices", ""}));
  EXPECT_FALSE(stub.requests().back().hasHeader("Authorization"));
}

TEST(ApiCall, ErrorTextComesFromTheBodyElseTheStatusLine) {
  struct Case {
    std::string response;
    std::string error;
  };
  // The body's error is used when it is a non-empty string; an empty string, a number or a
  // non-JSON page falls back to the status line. A 200 whose body does not parse has its own
  // message.
  const Case cases[] = {
      {HttpStub::response(401, "Unauthorized", R"({"error":"código inválido"})"), "código inválido"},
      {HttpStub::response(401, "Unauthorized", R"({"error":""})"), "401 Unauthorized"},
      {HttpStub::response(500, "Internal Server Error", "<html>oops</html>"), "500 Internal Server Error"},
      {HttpStub::response(403, "Forbidden", R"({"error":7})"), "403 Forbidden"},
      {HttpStub::response(200, "OK", "not json"), "resposta inválida do servidor"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest&) { return c.response; });
    auto answer = apiCall(defaultHttpTransport(), {"GET", stub.base(), "api/devices", "t"});
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error().text, c.error);
  }
}

TEST(ApiCall, AnUnreachableServerIsReportedAsSuch) {
  int port;
  {
    HttpStub stub([](const StubRequest&) { return std::string(); });
    port = std::stoi(stub.base().substr(17));
  }
  auto answer = apiCall(defaultHttpTransport(),
                        {"GET", "http://127.0.0.1:" + std::to_string(port), "api/devices", "t"});
  ASSERT_FALSE(answer);
  // rfind with position 0 can match at the start alone, which makes this a prefix check; the tail
  // of the message is left open.
  EXPECT_EQ(answer.error().text.rfind("servidor indisponível: ", 0), 0u) << answer.error().text;
}

TEST(ApiCall, PlainHttpIsRefusedBeyondLoopback) {
  int calls = 0;
  HttpTransport recording = [&](const net::HttpRequest& request) {
    ++calls;
    return net::httpRequest(request);
  };
  auto answer = apiCall(recording, {"GET", "http://example.com", "api/devices", "secret-token"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text.rfind("servidor indisponível: ", 0), 0u);
  EXPECT_EQ(answer.error().text.find("secret-token"), std::string::npos);
}

// {"aiAllowed":true,"p":"xxx…"} of exactly `size` bytes.
std::string paddedBody(std::size_t size) {
  // The prefix is 23 bytes and the closing quote and brace are 2, so a size of 4096 gets 4071
  // letters. The size must be at least 25, or the unsigned subtraction wraps round.
  const std::string prefix = R"({"aiAllowed":true,"p":")";
  return prefix + std::string(size - prefix.size() - 2, 'x') + "\"}";
}

TEST(AllowsAI, OnlyAPlain200WithTrueCounts) {
  struct Case {
    const char* name;
    std::string response;
    bool allowed;
  };
  // Anything but status 200 with a JSON true is a no, even when the body of a 201, 302 or 403 says
  // true. The size limit is inclusive: 4096 bytes pass and 4097 do not.
  const Case cases[] = {
      {"200 true", HttpStub::response(200, "OK", R"({"aiAllowed":true})"), true},
      {"200 false", HttpStub::response(200, "OK", R"({"aiAllowed":false})"), false},
      {"200 string", HttpStub::response(200, "OK", R"({"aiAllowed":"true"})"), false},
      {"200 null", HttpStub::response(200, "OK", "null"), false},
      {"200 bad json", HttpStub::response(200, "OK", "{"), false},
      {"201 true", HttpStub::response(201, "Created", R"({"aiAllowed":true})"), false},
      {"302 to an allowing page",
       HttpStub::response(302, "Found", R"({"aiAllowed":true})", "Location: /api/me/ai2\r\n"), false},
      {"403", HttpStub::response(403, "Forbidden", R"({"aiAllowed":true})"), false},
      {"4096 bytes", HttpStub::response(200, "OK", paddedBody(4096)), true},
      {"4097 bytes", HttpStub::response(200, "OK", paddedBody(4097)), false},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest& request) {
      // The redirect's target would grant permission, so following it would show up both as a
      // wrong result and as a second request.
      if (request.target == "/api/me/ai2") return HttpStub::response(200, "OK", R"({"aiAllowed":true})");
      return c.response;
    });
    EXPECT_EQ(allowsAI(defaultHttpTransport(), "ws" + stub.base().substr(4) + "//", "tok"), c.allowed)
        << c.name;
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name << ": a redirect is never followed";
    EXPECT_EQ(requests[0].target, "/api/me/ai");
    EXPECT_TRUE(requests[0].hasHeader("Authorization: Bearer tok"));
    EXPECT_TRUE(requests[0].hasHeader("Cache-Control: no-store"));
  }
}

TEST(AllowsAI, EmptyTokenAsksNobodyAndASlowCloudIsANo) {
  int calls = 0;
  HttpTransport counting = [&](const net::HttpRequest& request) {
    ++calls;
    return net::httpRequest(request);
  };
  // The empty token is answered locally; the counter proves that the transport was not called.
  EXPECT_FALSE(allowsAI(counting, "ws://127.0.0.1:1", ""));
  EXPECT_EQ(calls, 0);

  HttpStub slow([](const StubRequest&) {
    std::this_thread::sleep_for(2500ms);
    return HttpStub::response(200, "OK", R"({"aiAllowed":true})");
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(allowsAI(defaultHttpTransport(), "ws" + slow.base().substr(4), "tok"));
  // The stub would say yes after 2500 ms. Returning false within 2400 ms therefore means that the
  // call gave up by itself and did not read an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2400ms);
}

}  // namespace
}  // namespace vn::varnelo
