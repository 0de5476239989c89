#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>
#include <vector>

#include "internal/net/websocket.h"
#include "tests/net/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/test_ca.h"

namespace vn::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::ScopedEnv;
using testing::serverFrame;
using testing::TestCa;
using testing::TlsFiles;
using testing::WsEchoServer;
using testing::WsRawServer;

constexpr auto kBound = 5s;  // how long a test waits for something that should be immediate

// A CA trusted through SSL_CERT_FILE for the whole suite, and one that nobody trusts.
class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    trusted_ = new TestCa(folder_->path(), "Trusted Test CA");
    untrusted_ = new TestCa(folder_->path(), "Untrusted Test CA");
    certEnv_ = new ScopedEnv("SSL_CERT_FILE", trusted_->caFile());
    noDirEnv_ = new ScopedEnv("SSL_CERT_DIR", folder_->path() + "/none");
  }
  static void TearDownTestSuite() {
    delete noDirEnv_;
    delete certEnv_;
    delete untrusted_;
    delete trusted_;
    delete folder_;
  }

  static TlsFiles issue(TestCa& ca, const std::string& stem, testing::CertificateOptions options = {}) {
    auto issued = ca.issue(stem, options);
    return {issued.certFile, issued.keyFile};
  }

  static std::unique_ptr<WebSocket> mustConnect(const std::string& url, WebSocketOptions options = {}) {
    options.connectTimeout = kBound;
    auto socket = WebSocket::connect(url, options);
    EXPECT_TRUE(socket.ok()) << (socket.ok() ? "" : socket.error().text);
    return socket.ok() ? std::move(*socket) : nullptr;
  }

  static void expectEcho(WebSocket& socket, bool binary, const std::string& data) {
    ASSERT_TRUE((binary ? socket.sendBinary(data) : socket.sendText(data)).ok());
    WsRead read = socket.read(kBound);
    ASSERT_EQ(read.kind, WsRead::Kind::Message) << read.error;
    EXPECT_EQ(read.message.binary, binary);
    EXPECT_EQ(read.message.data, data);
  }

  static inline testing::TempDir* folder_ = nullptr;
  static inline TestCa* trusted_ = nullptr;
  static inline TestCa* untrusted_ = nullptr;
  static inline ScopedEnv* certEnv_ = nullptr;
  static inline ScopedEnv* noDirEnv_ = nullptr;
};

std::string withPort(const std::string& prefix, uint16_t port, const std::string& path = "/") {
  return prefix + ":" + std::to_string(port) + path;
}

TEST_F(WebSocketTest, PlainAndTlsRoundTrips) {
  WsEchoServer plain;
  WsEchoServer secure(issue(*trusted_, "round-trip"));
  std::string binary(1 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<char>(i * 7);

  for (const std::string& url : {withPort("ws://127.0.0.1", plain.port(), "/agent"),
                                 withPort("ws://localhost", plain.port(), "/agent"),
                                 withPort("wss://localhost", secure.port(), "/agent"),
                                 withPort("wss://127.0.0.1", secure.port(), "/agent")}) {
    SCOPED_TRACE(url);
    WebSocketOptions options;
    options.headers = {{"X-Tembrix-Test", "sim"}};
    auto socket = mustConnect(url, options);
    ASSERT_TRUE(socket);
    expectEcho(*socket, false, "olá, relé");
    expectEcho(*socket, true, binary);
    expectEcho(*socket, false, "");
    socket->close();
    auto& server = url.find(std::to_string(plain.port())) != std::string::npos ? plain : secure;
    auto headers = server.lastHeaders();
    EXPECT_EQ(headers["x-tembrix-test"], "sim");
    EXPECT_EQ(headers.count("sec-websocket-extensions"), 0u);  // no compression offered
  }
}

TEST_F(WebSocketTest, RefusesServersThatCannotProveWhoTheyAre) {
  testing::CertificateOptions otherName;
  otherName.names = {"other.example"};
  testing::CertificateOptions expired;
  expired.notBefore = -7200;
  expired.notAfter = -3600;
  WsEchoServer untrustedServer(issue(*untrusted_, "untrusted"));
  WsEchoServer wrongName(issue(*trusted_, "wrong-name", otherName));
  WsEchoServer expiredServer(issue(*trusted_, "expired", expired));
  WsEchoServer plainServer;

  const std::pair<std::string, std::string> cases[] = {
      {withPort("wss://localhost", untrustedServer.port()), "emissor do certificado não é confiável"},
      {withPort("wss://localhost", wrongName.port()), "o certificado não pertence a este servidor"},
      {withPort("wss://127.0.0.1", wrongName.port()), "o certificado não pertence a este servidor"},
      {withPort("wss://localhost", expiredServer.port()), "certificado expirado"},
      {withPort("wss://localhost", plainServer.port()), "falha na conexão segura"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    auto socket = WebSocket::connect(url, {.connectTimeout = kBound});
    ASSERT_FALSE(socket.ok());
    EXPECT_NE(socket.error().text.find(why), std::string::npos) << socket.error().text;
  }
}

TEST_F(WebSocketTest, RefusedAddresses) {
  EXPECT_EQ(WebSocket::connect("ws://relay.example.com/agent").error().text,
            "use wss:// para conexão pela internet");
  EXPECT_EQ(WebSocket::connect("ws://10.0.0.1:80/agent").error().text,
            "use wss:// para conexão pela internet");
  EXPECT_FALSE(WebSocket::connect("https://localhost/").ok());
  EXPECT_FALSE(WebSocket::connect("not an address").ok());
  auto badHeader = WebSocket::connect("ws://localhost:1/", {.headers = {{"X", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(badHeader.ok());
  EXPECT_NE(badHeader.error().text.find("cabeçalho inválido"), std::string::npos);

  uint16_t closedPort = 0;
  { closedPort = WsEchoServer().port(); }
  auto refused = WebSocket::connect(withPort("ws://127.0.0.1", closedPort), {.connectTimeout = kBound});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("conexão recusada"), std::string::npos) << refused.error().text;
}

TEST_F(WebSocketTest, UpgradeRefusedByServer) {
  testing::HttpServer server([](const testing::HttpExchange&) { return testing::HttpAnswer{.status = 403}; });
  auto socket =
      WebSocket::connect(withPort("ws://127.0.0.1", server.port(), "/agent"), {.connectTimeout = kBound});
  ASSERT_FALSE(socket.ok());
  EXPECT_NE(socket.error().text.find("403"), std::string::npos) << socket.error().text;
}

TEST_F(WebSocketTest, ConnectIsBoundedAndCancellable) {
  WsEchoServer silentPlain(std::nullopt, /*upgrade=*/false);
  WsEchoServer silentTls(issue(*trusted_, "silent"), /*upgrade=*/false);
  for (uint16_t port : {silentPlain.port(), silentTls.port()}) {
    const std::string url = withPort(port == silentPlain.port() ? "ws://127.0.0.1" : "wss://localhost", port);
    SCOPED_TRACE(url);
    auto timedOut = WebSocket::connect(url, {.connectTimeout = 300ms});
    ASSERT_FALSE(timedOut.ok());
    EXPECT_NE(timedOut.error().text.find("tempo esgotado"), std::string::npos) << timedOut.error().text;

    CancelSignal cancel;
    auto attempt = std::async(std::launch::async, [&] {
      return WebSocket::connect(url, {.connectTimeout = 60s, .cancel = &cancel});
    });
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
    ASSERT_EQ(attempt.wait_for(kBound), std::future_status::ready);
    auto cancelled = attempt.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().text, "conexão cancelada");
  }
}

TEST_F(WebSocketTest, MessageOverTheLimitEndsTheConnection) {
  WsEchoServer server;
  auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()), {.maxMessageBytes = 1000});
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->sendText("big 1000").ok());
  WsRead atLimit = socket->read(kBound);
  ASSERT_EQ(atLimit.kind, WsRead::Kind::Message);
  EXPECT_EQ(atLimit.message.data.size(), 1000u);

  ASSERT_TRUE(socket->sendText("big 1001").ok());
  WsRead over = socket->read(kBound);
  ASSERT_EQ(over.kind, WsRead::Kind::Closed);
  EXPECT_NE(over.error.find("mensagem maior que o limite"), std::string::npos) << over.error;
  EXPECT_EQ(socket->read(kBound).kind, WsRead::Kind::Closed);
  EXPECT_FALSE(socket->sendText("depois").ok());
}

TEST_F(WebSocketTest, ReadTimeoutKeepsTheConnection) {
  WsEchoServer server;
  auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()));
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->read(50ms).kind, WsRead::Kind::Timeout);
  EXPECT_EQ(socket->read(0ms).kind, WsRead::Kind::Timeout);
  expectEcho(*socket, false, "ainda aqui");
}

TEST_F(WebSocketTest, CloseFromAnotherThreadUnblocksTheReader) {
  WsEchoServer server;
  auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()));
  ASSERT_TRUE(socket);
  auto reader = std::async(std::launch::async, [&] { return socket->read(); });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);  // really blocked
  socket->close();
  ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reader.get().kind, WsRead::Kind::Closed);
  socket->close();  // idempotent
  EXPECT_FALSE(socket->sendText("x").ok());
  EXPECT_EQ(socket->read().kind, WsRead::Kind::Closed);
}

TEST_F(WebSocketTest, ServerEndingTheConnection) {
  WsEchoServer server;
  const std::pair<const char*, const char*> cases[] = {
      {"close", ""},
      {"close 1011", "código 1011: falha"},
      {"drop", "a conexão caiu"},
  };
  for (const auto& [command, why] : cases) {
    SCOPED_TRACE(command);
    auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()));
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->sendText(command).ok());
    WsRead read = socket->read(kBound);
    ASSERT_EQ(read.kind, WsRead::Kind::Closed);
    if (*why == '\0') {
      EXPECT_EQ(read.error, "");
    } else {
      EXPECT_NE(read.error.find(why), std::string::npos) << read.error;
    }
  }
}

TEST_F(WebSocketTest, ConcurrentSendsArriveWhole) {
  WsEchoServer server;
  auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()));
  ASSERT_TRUE(socket);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string payload(100000 + t, static_cast<char>('a' + t));
        EXPECT_TRUE(socket->sendBinary(payload).ok());
      }
    });
  }
  int received[kThreads] = {};
  for (int i = 0; i < kThreads * kEach; ++i) {
    WsRead read = socket->read(kBound);
    ASSERT_EQ(read.kind, WsRead::Kind::Message) << read.error;
    const int t = read.message.data[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(read.message.data, std::string(100000 + t, static_cast<char>('a' + t)));
    ++received[t];
  }
  for (auto& sender : senders)
    sender.join();
  for (int count : received)
    EXPECT_EQ(count, kEach);
}

TEST_F(WebSocketTest, ReusedBuffersCarryNothingBetweenMessages) {
  WsEchoServer server;
  auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()));
  ASSERT_TRUE(socket);
  std::string outgoing;
  // Kept buffers keep their old bytes as room: a shorter message, one around the size from which
  // buffers are kept, a longer one than any before and an empty one must each come out exactly.
  for (const std::string& payload :
       {std::string(300000, 'q'), std::string(200000, 'r'), std::string("curta"), std::string(65535, 's'),
        std::string(65536, 't'), std::string(400000, 'u'), std::string()}) {
    outgoing = payload;
    ASSERT_TRUE(socket->sendReusing(true, outgoing).ok());
    WsRead read = socket->read(kBound);
    ASSERT_EQ(read.kind, WsRead::Kind::Message) << read.error;
    EXPECT_TRUE(read.message.binary);
    EXPECT_TRUE(read.message.data == payload) << payload.size();
    read.message.data.append(1000, '#');  // what the reader made of it must not show up later
    socket->recycle(std::move(read.message.data));
  }
  // The buffer handed back after a send is the caller's to refill.
  outgoing.assign("de novo");
  ASSERT_TRUE(socket->sendReusing(false, outgoing, 2s).ok());
  WsRead read = socket->read(kBound);
  ASSERT_EQ(read.kind, WsRead::Kind::Message) << read.error;
  EXPECT_FALSE(read.message.binary);
  EXPECT_EQ(read.message.data, "de novo");
}

TEST_F(WebSocketTest, FramesThatArriveInPiecesAreReadWhole) {
  // However a large frame's bytes trickle in, it is read whole, and a reader waiting for the rest
  // of one waits for no more than the peer still owes: after each frame this server sends nothing
  // until the client has answered, so a reader that waited for more would never answer.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string frame = serverFrame(true, big);
  const size_t header = frame.size() - big.size();
  const std::vector<std::vector<size_t>> pauses = {
      {header},                                   // the header alone first
      {header + 1},                               // then one byte of the payload
      {header + 70000, header + 140000, 290000},  // in pieces of about a segment
      {frame.size() - 1},                         // all but the last byte
  };
  WsRawServer server([&](WsRawServer::Connection& client) {
    for (const auto& cuts : pauses) {
      size_t at = 0;
      for (size_t cut : cuts) {
        if (!client.send(frame.substr(at, cut - at))) return;
        at = cut;
        std::this_thread::sleep_for(60ms);
      }
      if (!client.send(frame.substr(at))) return;
      if (client.nextMessage() != "ok") return;
    }
    // A large frame and a short one in one write, and nothing after them until the answer.
    if (!client.send(frame + serverFrame(false, "depois"))) return;
    if (client.nextMessage() != "ok") return;
    // Half a frame, and the connection ends.
    (void)client.send(frame.substr(0, header + big.size() / 2));
    ::shutdown(client.fd, SHUT_RDWR);
  });
  auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()));
  ASSERT_TRUE(socket);
  for (size_t round = 0; round <= pauses.size(); ++round) {
    SCOPED_TRACE(round);
    WsRead read = socket->read(kBound);
    ASSERT_EQ(read.kind, WsRead::Kind::Message) << read.error;
    EXPECT_TRUE(read.message.binary);
    EXPECT_TRUE(read.message.data == big) << read.message.data.size();
    if (round == pauses.size()) {
      WsRead after = socket->read(kBound);
      ASSERT_EQ(after.kind, WsRead::Kind::Message) << after.error;
      EXPECT_EQ(after.message.data, "depois");
    }
    ASSERT_TRUE(socket->sendText("ok").ok());
  }
  WsRead cut = socket->read(kBound);
  EXPECT_EQ(cut.kind, WsRead::Kind::Closed);
  EXPECT_NE(cut.error, "");
}

TEST_F(WebSocketTest, SendThatCannotBeWrittenInTimeEndsTheConnection) {
  // A copying send waits for its own write; a reusing one returns once queued, so its stuck write
  // is reported by a later send. Either way the connection ends with the same reason.
  for (const bool reusing : {false, true}) {
    SCOPED_TRACE(reusing ? "sendReusing" : "sendBinary");
    WsEchoServer server;
    auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()), {.writeTimeout = 300ms});
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->sendText("stall").ok());
    Status sent = success();
    for (int i = 0; i < 20 && sent.ok(); ++i) {
      std::string chunk(8u << 20, 'z');
      sent = reusing ? socket->sendReusing(true, chunk) : socket->sendBinary(chunk);
    }
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text, "tempo esgotado ao enviar");
    WsRead read = socket->read(kBound);
    EXPECT_EQ(read.kind, WsRead::Kind::Closed);
    EXPECT_EQ(read.error, "tempo esgotado ao enviar");
    EXPECT_FALSE(socket->sendText("x").ok());
  }
}

TEST_F(WebSocketTest, MessagesThatArrivedBeforeTheCloseAreStillHandedOut) {
  WsEchoServer server;
  auto socket = mustConnect(withPort("ws://127.0.0.1", server.port()));
  ASSERT_TRUE(socket);
  for (const char* text : {"um", "dois", "tres", "close"})
    ASSERT_TRUE(socket->sendText(text).ok());
  WsRead first = socket->read(kBound);
  ASSERT_EQ(first.kind, WsRead::Kind::Message) << first.error;
  EXPECT_EQ(first.message.data, "um");
  // Meanwhile the connection reads ahead, up to the server's close.
  std::this_thread::sleep_for(200ms);
  for (const char* text : {"dois", "tres"}) {
    WsRead read = socket->read(kBound);
    ASSERT_EQ(read.kind, WsRead::Kind::Message) << read.error;
    EXPECT_EQ(read.message.data, text);
  }
  WsRead end = socket->read(kBound);
  EXPECT_EQ(end.kind, WsRead::Kind::Closed);
  EXPECT_EQ(end.error, "");
}

TEST_F(WebSocketTest, EnvironmentProxyTunnelsSecureConnections) {
  // The proxy resolves the made-up name itself, so the client never looks it up: the whole road
  // (CONNECT, TLS with SNI and the name check through the tunnel) runs on this machine.
  testing::CertificateOptions names;
  names.names = {"relay.tembrix.test"};
  WsEchoServer server(issue(*trusted_, "proxied", names));
  ConnectProxy proxy;
  ScopedEnv httpsProxy("HTTPS_PROXY", "http://ana:s%40nha@127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv noProxy("NO_PROXY", "");

  const std::string url = withPort("wss://relay.tembrix.test", server.port(), "/agent");
  auto socket = mustConnect(url);
  ASSERT_TRUE(socket);
  expectEcho(*socket, false, "pelo túnel");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "relay.tembrix.test:" + std::to_string(server.port()));
  EXPECT_EQ(proxy.requests()[0].authorization, "Basic YW5hOnNAbmhh");  // ana:s@nha

  // Loopback never goes through the proxy; switching the proxy off is honoured.
  WsEchoServer local;
  EXPECT_TRUE(mustConnect(withPort("ws://localhost", local.port())));
  auto direct = WebSocket::connect(url, {.connectTimeout = kBound, .useEnvironmentProxy = false});
  EXPECT_FALSE(direct.ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(WebSocketTest, ProxyRefusalIsReported) {
  ConnectProxy proxy(407);
  ScopedEnv httpsProxy("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  auto socket = WebSocket::connect("wss://relay.tembrix.test:443/agent", {.connectTimeout = kBound});
  ASSERT_FALSE(socket.ok());
  EXPECT_NE(socket.error().text.find("recusou o túnel: 407"), std::string::npos) << socket.error().text;
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace vn::net
