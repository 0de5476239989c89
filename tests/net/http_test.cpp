/*
 * Runs httpRequest against local servers with scripted answers, over plain HTTP and over TLS. A
 * certificate authority made for the suite issues the servers' certificates, and SSL_CERT_FILE
 * names its file, so the suite's setup has to come before the first secure request. A test starts
 * servers with a handler, builds a request with get and checks the result, often together with
 * what the servers recorded, which shows what was sent or held back. An HTTP status of any kind
 * counts as a successful result; errors are for exchanges that were refused, cut short or never
 * answered.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/net/http_client.h"
#include "tests/net/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/test_ca.h"

namespace vn::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpExchange;
using testing::HttpServer;
using testing::ScopedEnv;
using testing::TestCa;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    ca_ = new TestCa(folder_->path(), "HTTP Test CA");
    certEnv_ = new ScopedEnv("SSL_CERT_FILE", ca_->caFile());
  }
  static void TearDownTestSuite() {
    // Reverse of the order of creation: the environment entry names the authority's file, and that
    // file belongs to the folder.
    delete certEnv_;
    delete ca_;
    delete folder_;
  }
  // Issues a certificate under its own `stem` and returns its files for a server. The default
  // names cover both ways the tests reach a local server; passing another name provokes a
  // mismatch.
  static testing::TlsFiles tls(const std::string& stem,
                               std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
    testing::CertificateOptions options;
    options.names = std::move(names);
    auto issued = ca_->issue(stem, options);
    return {issued.certFile, issued.keyFile};
  }
  static HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = 5s;
    return request;
  }

  static inline testing::TempDir* folder_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline ScopedEnv* certEnv_ = nullptr;
};

std::string address(const char* prefix, const HttpServer& server, const std::string& path) {
  return std::string(prefix) + ":" + std::to_string(server.port()) + path;
}

// Sends back what the server received, so a test can judge the request from the response alone.
// Without a body the text ends in the bar, as in "/api/new?q=1|".
HttpAnswer echoRequest(const HttpExchange& exchange) {
  return HttpAnswer{.status = 200,
                    .headers = {{"Content-Type", "text/plain"}, {"X-Method", exchange.method}},
                    .body = exchange.target + "|" + exchange.body};
}

TEST_F(HttpClientTest, PlainAndSecureExchanges) {
  HttpServer plain(echoRequest);
  HttpServer secure(echoRequest, tls("http-ok"));
  for (const std::string& base :
       {address("http://127.0.0.1", plain, ""), address("https://localhost", secure, "")}) {
    SCOPED_TRACE(base);
    HttpRequest request = get(base + "/api/auth/login?x=1");
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"}};
    request.body = R"({"email":"a@b.c"})";
    Result<HttpResponse> response = httpRequest(request);
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->reason, "OK");
    EXPECT_EQ(response->body, R"(/api/auth/login?x=1|{"email":"a@b.c"})");
    EXPECT_EQ(response->header("x-method"), "POST");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(response->header("missing"), "");
    EXPECT_EQ(response->url, base + "/api/auth/login?x=1");
  }
  const HttpExchange seen = plain.requests().back();
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer t0ken");
  EXPECT_EQ(seen.headers.at("content-length"), "17");
  EXPECT_EQ(seen.headers.at("host"), "127.0.0.1:" + std::to_string(plain.port()));
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
  HttpServer server(
      [](const HttpExchange&) { return HttpAnswer{.status = 401, .body = R"({"error":"token inválido"})"}; });
  Result<HttpResponse> response = httpRequest(get(address("http://localhost", server, "/api/me")));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->reason, "Unauthorized");
  EXPECT_EQ(response->body, R"({"error":"token inválido"})");
}

TEST_F(HttpClientTest, FailuresWithoutAnAnswer) {
  HttpServer big([](const HttpExchange&) { return HttpAnswer{.body = std::string(5000, 'b')}; });
  HttpServer silent([](const HttpExchange&) { return HttpAnswer{.silent = true}; });
  HttpServer wrongName(echoRequest, tls("http-wrong-name", {"elsewhere.example"}));

  HttpRequest tooBig = get(address("http://127.0.0.1", big, "/"));
  tooBig.maxResponseBytes = 4096;
  HttpRequest fits = tooBig;
  // Exactly the size of the body, so the limit is inclusive: 5000 passes where 4096 fails on the
  // same answer.
  fits.maxResponseBytes = 5000;
  HttpRequest slow = get(address("http://127.0.0.1", silent, "/"));
  slow.timeout = 300ms;

  const std::pair<HttpRequest, std::string> cases[] = {
      {tooBig, "resposta maior que o limite de 4096 bytes"},
      {slow, "tempo esgotado"},
      {get(address("https://localhost", wrongName, "/")), "o certificado não pertence a este servidor"},
      {get(address("https://127.0.0.1", big, "/")), "falha na conexão segura"},
      {get("http://api.example.com/api/me"), "use https:// para conexão pela internet"},
      {get("ws://localhost:1/"), "endereço deve começar com https://"},
  };
  for (const auto& [request, why] : cases) {
    SCOPED_TRACE(request.url);
    Result<HttpResponse> response = httpRequest(request);
    ASSERT_FALSE(response.ok());
    // Looks for a fragment, so the error may carry further detail around it.
    EXPECT_NE(response.error().text.find(why), std::string::npos) << response.error().text;
  }
  EXPECT_TRUE(httpRequest(fits).ok());

  HttpRequest injected = get(address("http://127.0.0.1", big, "/"));
  // The line break would end the X-A line and make the rest a header of its own, X-B. The request
  // has to fail instead of going out as two headers; the method below is held to the same rule.
  injected.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_FALSE(httpRequest(injected).ok());
  injected = get(address("http://127.0.0.1", big, "/"));
  injected.method = "GET / HTTP/1.1\r\n";
  EXPECT_FALSE(httpRequest(injected).ok());
}

TEST_F(HttpClientTest, CancelEndsTheExchange) {
  HttpServer silent([](const HttpExchange&) { return HttpAnswer{.silent = true}; });
  CancelSignal cancel;
  // Cancelled before the request starts, so the signal has to be noticed even when nobody is
  // waiting on it yet. The 60 s timeout keeps "tempo esgotado" from being the reason the request
  // ends.
  cancel.cancel();
  HttpRequest request = get(address("http://127.0.0.1", silent, "/"));
  request.timeout = 60s;
  request.cancel = &cancel;
  Result<HttpResponse> response = httpRequest(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "pedido cancelado");
}

TEST_F(HttpClientTest, SameOriginRedirectsAreFollowed) {
  HttpServer server([](const HttpExchange& exchange) {
    if (exchange.target == "/old")
      return HttpAnswer{.status = 307, .headers = {{"Location", "/api/new?q=1"}}};
    // A relative Location is resolved against the request's address: "done" seen from "/form"
    // becomes "/done".
    if (exchange.target == "/form") return HttpAnswer{.status = 303, .headers = {{"Location", "done"}}};
    return echoRequest(exchange);
  });
  HttpRequest request = get(address("http://127.0.0.1", server, "/old"));
  request.headers = {{"Authorization", "Bearer t0ken"}};
  Result<HttpResponse> response = httpRequest(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "/api/new?q=1|");
  EXPECT_EQ(response->url, address("http://127.0.0.1", server, "/api/new?q=1"));
  EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer t0ken");

  request = get(address("http://127.0.0.1", server, "/form"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  response = httpRequest(request);
  ASSERT_TRUE(response.ok());
  // After a 303 the POST continues as a GET, without its body and without the Content-Type that
  // described it.
  EXPECT_EQ(response->header("x-method"), "GET");
  EXPECT_EQ(response->body, "/done|");
  EXPECT_EQ(server.requests().back().headers.count("content-type"), 0u);

  request = get(address("http://127.0.0.1", server, "/old"));
  request.followRedirects = false;
  response = httpRequest(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 307);
}

TEST_F(HttpClientTest, RedirectsElsewhereAreReturnedNotFollowed) {
  HttpServer other(echoRequest);
  HttpServer otherSecure(echoRequest, tls("http-other"));
  const std::string plainElsewhere = address("http://127.0.0.1", other, "/steal");
  HttpServer secureToPlain(
      [&](const HttpExchange&) {
        return HttpAnswer{.status = 302, .headers = {{"Location", plainElsewhere}}};
      },
      tls("http-downgrade"));
  HttpServer toOtherPort(
      [&](const HttpExchange&) {
        return HttpAnswer{.status = 301,
                          .headers = {{"Location", address("https://localhost", otherSecure, "/x")}}};
      },
      tls("http-other-port"));
  HttpServer toOtherHost(
      [&](const HttpExchange&) {
        return HttpAnswer{.status = 308,
                          .headers = {{"Location", address("https://127.0.0.1", otherSecure, "/x")}}};
      },
      tls("http-other-host"));
  // Atomic because the handler runs on another thread while the test waits in httpRequest. Each
  // answer names a new path, so the chain has to be stopped by its length, not by recognising a
  // repeated address.
  std::atomic<int> hops{0};
  HttpServer loop([&](const HttpExchange&) {
    return HttpAnswer{.status = 302, .headers = {{"Location", "/hop" + std::to_string(++hops)}}};
  });

  for (HttpServer* server : {&secureToPlain, &toOtherPort, &toOtherHost}) {
    HttpRequest request = get(address("https://localhost", *server, "/api/me"));
    request.headers = {{"Authorization", "Bearer secreto"}};
    Result<HttpResponse> response = httpRequest(request);
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_TRUE(response->status >= 300 && response->status < 400);
    // The address stays that of the original request, which shows that the 3xx answer itself was
    // handed back.
    EXPECT_EQ(response->url, address("https://localhost", *server, "/api/me"));
  }
  // Nothing reached the targets, so the Authorization header did not either. A change of scheme,
  // port or host alone is enough to stop the redirect.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(otherSecure.requests().empty());

  Result<HttpResponse> looped = httpRequest(get(address("http://localhost", loop, "/")));
  ASSERT_TRUE(looped.ok());
  // Running out of redirects is not an error: the last 302 is returned as the answer.
  EXPECT_EQ(looped->status, 302);
  EXPECT_EQ(loop.requests().size(), 6u);  // the first request and five redirects
}

TEST_F(HttpClientTest, EnvironmentProxyTunnelsSecureRequests) {
  // The certificate names just the .test host, so the TLS check has to be made against the target
  // of the tunnel and not against the proxy's address. That name has no public DNS entry, so the
  // request depends on the proxy to get through.
  HttpServer server(echoRequest, tls("http-proxied", {"api.tembrix.test"}));
  testing::ConnectProxy proxy;
  ScopedEnv httpsProxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv upper("HTTPS_PROXY", "");
  ScopedEnv noProxy("NO_PROXY", "localhost");

  Result<HttpResponse> response =
      httpRequest(get("https://api.tembrix.test:" + std::to_string(server.port()) + "/api/me/ai"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, "/api/me/ai|");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy is told the host and port alone; the path travels inside the encrypted tunnel.
  EXPECT_EQ(proxy.requests()[0].target, "api.tembrix.test:" + std::to_string(server.port()));
  EXPECT_EQ(proxy.requests()[0].authorization, "");

  HttpServer local(echoRequest);
  // A plain request to the local machine goes direct, leaving the proxy's count at the one tunnel
  // from before.
  EXPECT_TRUE(httpRequest(get(address("http://127.0.0.1", local, "/"))).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace vn::net
