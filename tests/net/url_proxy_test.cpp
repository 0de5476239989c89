#include <gtest/gtest.h>

#include "internal/net/proxy.h"
#include "internal/net/url.h"
#include "tests/support/test_ca.h"

namespace vn::net {
namespace {

TEST(ParseUrl, AcceptsAbsoluteAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example.com", "wss", "relay.example.com", 443, "/"},
      {"WSS://Relay.Example.COM/remote", "wss", "relay.example.com", 443, "/remote"},
      {"ws://localhost:8080/agent", "ws", "localhost", 8080, "/agent"},
      {"ws://127.0.0.1:9/viewer?mode=ai", "ws", "127.0.0.1", 9, "/viewer?mode=ai"},
      {"http://[::1]:3000?x=1", "http", "::1", 3000, "/?x=1"},
      {"https://api.example.com:443/api/me", "https", "api.example.com", 443, "/api/me"},
      {"http://localhost:/x", "http", "localhost", 80, "/x"},
      {"https://h/caf\xc3\xa9", "https", "h", 443, "/caf%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error().text;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(ParseUrl, RefusesWhatCouldMisdirectARequest) {
  for (const char* text :
       {"", "relay.example.com", "ftp://example.com/", "wss://", "wss://:443/", "wss://user@host/",
        "wss://user:pw@host/", "wss://host/#frag", "wss://host:0/", "wss://host:65536/", "wss://host:12a/",
        "wss://ho st/", "wss://host/a b", "wss://host/\r\nX-Evil: 1", "wss://[::1/", "wss://[nothex]/",
        "wss://[::1]x/", "wss://h\xc3\xa9/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseUrl(text).ok());
  }
}

TEST(Url, LoopbackOriginAndTransport) {
  struct Case {
    const char* text;
    bool loopback;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"ws://localhost:1/", true, "ws://localhost:1", true},
      {"ws://LOCALHOST:1/", true, "ws://localhost:1", true},
      {"ws://127.0.0.1:80/", true, "ws://127.0.0.1", true},
      {"ws://127.200.3.4:5/", true, "ws://127.200.3.4:5", true},
      {"ws://[::1]:5/", true, "ws://[::1]:5", true},
      {"ws://[::ffff:127.0.0.1]:5/", true, "ws://[::ffff:127.0.0.1]:5", true},
      {"ws://128.0.0.1:5/", false, "ws://128.0.0.1:5", false},
      {"ws://localhost.example.com/", false, "ws://localhost.example.com", false},
      {"http://10.0.0.1/", false, "http://10.0.0.1", false},
      {"http://[::2]/", false, "http://[::2]", false},
      {"wss://relay.example.com:443/x", false, "wss://relay.example.com", true},
      {"https://api.example.com:8443/", false, "https://api.example.com:8443", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->loopback(), c.loopback);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(transportAllowed(*url), c.allowed);
  }
}

std::optional<ProxyServer> chosen(const char* target, const ProxySettings& settings) {
  Result<Url> url = parseUrl(target);
  EXPECT_TRUE(url.ok());
  Result<std::optional<ProxyServer>> proxy = proxyFor(*url, settings);
  EXPECT_TRUE(proxy.ok()) << proxy.error().text;
  return proxy.ok() ? *proxy : std::nullopt;
}

TEST(ProxyFor, PicksTheSchemesProxyAndNeverForLoopback) {
  ProxySettings settings{.httpProxy = "http://plain:3128", .httpsProxy = "secure.proxy:8080"};
  auto secure = chosen("wss://relay.example.com/agent", settings);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->host, "secure.proxy");
  EXPECT_EQ(secure->port, 8080);
  EXPECT_EQ(secure->authorization, "");
  auto plain = chosen("http://10.1.1.1/", settings);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hostPort(), "plain:3128");

  for (const char* loopback :
       {"wss://localhost/", "wss://127.0.0.9:4/", "https://[::1]/", "ws://localhost:1/"}) {
    EXPECT_FALSE(chosen(loopback, settings)) << loopback;
  }
  EXPECT_FALSE(chosen("wss://relay.example.com/", ProxySettings{.httpProxy = "http://plain:3128"}));

  settings.cgi = true;  // HTTP_PROXY may come from a client's header there
  EXPECT_FALSE(chosen("http://10.1.1.1/", settings));
  EXPECT_TRUE(chosen("https://10.1.1.1/", settings));
}

TEST(ProxyFor, NoProxyRules) {
  struct Case {
    const char* noProxy;
    const char* target;
    bool direct;
  };
  const Case cases[] = {
      {"*", "wss://anything.example/", true},
      {"example.com", "wss://example.com/", true},
      {"example.com", "wss://relay.example.com/", true},
      {"example.com", "wss://badexample.com/", false},
      {".example.com", "wss://example.com/", false},
      {".example.com", "wss://relay.example.com/", true},
      {"*.example.com", "wss://relay.example.com/", true},
      {" other.org , EXAMPLE.com ", "wss://Relay.Example.com/", true},
      {"example.com:443", "wss://example.com/", true},
      {"example.com:8443", "wss://example.com/", false},
      {"example.com:8443", "wss://example.com:8443/", true},
      {"10.0.0.0/8", "wss://10.20.30.40/", true},
      {"10.0.0.0/8", "wss://11.0.0.1/", false},
      {"192.168.1.5", "wss://192.168.1.5:9/", true},
      {"192.168.1.5:443", "wss://192.168.1.5:9/", false},
      {"2001:db8::/32", "wss://[2001:db8::7]/", true},
      {"[2001:db8::1]:443", "wss://[2001:db8::1]/", true},
      {"10.0.0.0/8", "wss://ten.example/", false},
      {"example.com", "wss://93.184.216.34/", false},
      {"", "wss://example.com/", false},
      {",,", "wss://example.com/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.target);
    ProxySettings settings{.httpsProxy = "http://proxy:1", .noProxy = c.noProxy};
    EXPECT_EQ(!chosen(c.target, settings).has_value(), c.direct);
  }
}

TEST(ProxyFor, CredentialsAndBadSettings) {
  Result<Url> target = parseUrl("wss://relay.example.com/");
  ASSERT_TRUE(target.ok());
  Result<std::optional<ProxyServer>> withUser =
      proxyFor(*target, ProxySettings{.httpsProxy = "http://ana:p%40ss%3Aword@proxy.corp:3128/"});
  ASSERT_TRUE(withUser.ok() && *withUser);
  EXPECT_EQ((*withUser)->authorization, "Basic YW5hOnBAc3M6d29yZA==");  // ana:p@ss:word
  EXPECT_EQ((*withUser)->hostPort(), "proxy.corp:3128");
  EXPECT_EQ((*withUser)->hostPort().find("ana"), std::string::npos);

  for (const char* bad : {"socks5://proxy:1080", "https://proxy:443", "http://", "http://proxy:99999",
                          "http://proxy:x", "http://us%zzer@proxy", "http://pro xy:1"}) {
    SCOPED_TRACE(bad);
    Result<std::optional<ProxyServer>> proxy = proxyFor(*target, ProxySettings{.httpsProxy = bad});
    ASSERT_FALSE(proxy.ok());
    EXPECT_NE(proxy.error().text.find("HTTPS_PROXY"), std::string::npos);
  }
}

TEST(ProxySettings, UpperCaseFirstThenLowerCase) {
  testing::ScopedEnv upper("HTTPS_PROXY", "upper:1");
  testing::ScopedEnv lowerValue("https_proxy", "lower:2");
  testing::ScopedEnv emptyUpper("NO_PROXY", "");
  testing::ScopedEnv lowerNo("no_proxy", "example.com");
  testing::ScopedEnv plain("http_proxy", "plain:3");
  testing::ScopedEnv noPlainUpper("HTTP_PROXY", "");
  ProxySettings settings = ProxySettings::fromEnvironment();
  EXPECT_EQ(settings.httpsProxy, "upper:1");
  EXPECT_EQ(settings.noProxy, "example.com");
  EXPECT_EQ(settings.httpProxy, "plain:3");
}

}  // namespace
}  // namespace vn::net
