// The relay status card: its host line, and its probe's verdict on every kind of answer, against a
// scripted loopback server and the devtools relay's own /health.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include "mainwindow/server_status_bar.h"
#include "tests/mainwindow/widget_fixture.h"
#include "tests/support/devserver.h"

namespace {

using State = ServerStatusBar::ServerState;

// Below the wait for the first probe's end in probe().
constexpr std::chrono::milliseconds kLimit{4000};

class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureWidgetApp();
    // A long period: each test decides when the next probe may run. The limit is one that a loaded
    // machine's slow answer stays within (a late "ok" must not read as offline); the case that
    // tests the limit itself sets a short one.
    ServerStatusBar::setTiming({std::chrono::milliseconds(60000), kLimit});
  }
  void TearDown() override { ServerStatusBar::setTiming({}); }

  // A shown card for this address, after its first probe has ended.
  std::unique_ptr<ServerStatusBar> probe(const QString& relay) {
    auto bar = std::make_unique<ServerStatusBar>(relay);
    bar->resize(204, 80);
    EXPECT_EQ(bar->state(), State::checking);
    EXPECT_EQ(bar->stateText(), "Verificando…");
    QSignalSpy finished(bar.get(), &ServerStatusBar::probeFinished);
    bar->show();
    EXPECT_TRUE(waitFor([&] { return finished.count() >= 1; }, 5000));
    return bar;
  }

  // The application must exist before the fake cloud starts listening, or its socket is never watched
  // (the first test to run, alone under a filter, would otherwise see no request arrive).
  bool appReady = (ensureWidgetApp(), true);
  FakeCloud server;
};

TEST_F(StatusBarTest, HostIsShownOnlyForUsableRelayAddresses) {
  const std::pair<QString, QString> cases[] = {
      {"wss://relay.example.com/remote", "relay.example.com"},
      {"ws://127.0.0.1:8080", "127.0.0.1"},
      {"ws://localhost:9/", "localhost"},
      {"ws://relay.example.com:80", "Nenhum servidor"},
      {"https://relay.example.com", "Nenhum servidor"},
      {"", "Nenhum servidor"},
  };
  for (const auto& [relay, host] : cases)
    EXPECT_EQ(ServerStatusBar::hostOf(relay), host) << relay.toStdString();
}

TEST_F(StatusBarTest, OnlyAPlainOkAnswerCountsAsOnline) {
  struct Case {
    int status;
    QByteArray body;
    bool silent;
    State expected;
  };
  const Case cases[] = {
      {200, "ok", false, State::online},      {200, "ok\n", false, State::offline},
      {200, "OK", false, State::offline},     {200, "", false, State::offline},
      {204, "", false, State::offline},       {500, "ok", false, State::offline},
      {200, "\xffok", false, State::offline}, {200, "ok", true, State::offline},  // no answer in time
  };
  for (const Case& c : cases) {
    server.clearRoutes();
    FakeResponse response;
    response.status = c.status;
    response.body = c.body;
    response.silent = c.silent;
    server.route("GET", "/health", response);
    server.requests.clear();
    ServerStatusBar::setTiming(
        {std::chrono::milliseconds(60000), c.silent ? std::chrono::milliseconds(400) : kLimit});
    auto bar = probe(server.relay());
    EXPECT_EQ(bar->state(), c.expected) << c.status << " " << c.body.toStdString();
    ASSERT_EQ(server.requests.size(), 1);
    if (c.expected == State::online) {
      EXPECT_EQ(bar->stateText(), "Online · conexão segura");
      screenshot(bar.get(), "status-online");
    } else {
      EXPECT_EQ(bar->stateText(), "Servidor indisponível");
    }
  }
}

TEST_F(StatusBarTest, UnusableOrUnreachableRelays) {
  auto unset = probe(QStringLiteral("ws://relay.example.com:80"));
  EXPECT_EQ(unset->state(), State::unset);
  EXPECT_EQ(unset->stateText(), "Defina nos Ajustes");
  EXPECT_EQ(unset->probes(), 0);  // no request is sent
  screenshot(unset.get(), "status-unset");

  // Nothing listens on the port any more.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 port = closed.serverPort();
  closed.close();
  auto offline = probe(QStringLiteral("ws://127.0.0.1:%1").arg(port));
  EXPECT_EQ(offline->state(), State::offline);
  screenshot(offline.get(), "status-offline");
}

TEST_F(StatusBarTest, DevtoolsRelayAnswersItsHealthProbe) {
  vn::testing::DevServer relay;
  auto bar = probe(QString::fromStdString(relay.relayUrl()));
  EXPECT_EQ(bar->state(), State::online);
}

TEST_F(StatusBarTest, ProbesRepeatAfterEachEndsAndRestartOnANewAddress) {
  server.route("GET", "/health", FakeResponse{200, "ok", {}, false, false});
  ServerStatusBar::setTiming({std::chrono::milliseconds(30), std::chrono::milliseconds(5000)});
  auto bar = probe(server.relay());
  ASSERT_EQ(bar->state(), State::online);
  ASSERT_TRUE(waitFor([&] { return server.requests.size() >= 3; }, 5000));

  // While an answer is held, no second probe starts, however short the period.
  server.route("GET", "/health", FakeResponse{200, "ok", {}, true, false});
  ASSERT_TRUE(waitFor([&] { return server.heldCount() == 1; }, 5000));
  const qsizetype before = server.requests.size();
  QTest::qWait(200);
  EXPECT_EQ(server.requests.size(), before);
  server.route("GET", "/health", FakeResponse{200, "ok", {}, false, false});
  server.releaseHeld();
  ASSERT_TRUE(waitFor([&] { return server.requests.size() > before; }, 5000));

  // A new address: the host changes at once, the old verdict stays until the new probe ends.
  ServerStatusBar::setTiming({std::chrono::milliseconds(60000), kLimit});
  FakeCloud other;
  other.route("GET", "/health", FakeResponse{500, "", {}, true, false});  // held: the probe waits
  QSignalSpy finished(bar.get(), &ServerStatusBar::probeFinished);
  bar->setRelay(other.relay());
  EXPECT_EQ(bar->host(), "127.0.0.1");
  // A probe of the old address that was still running ended as a failure; otherwise the verdict stays.
  const State verdict = bar->state();
  EXPECT_TRUE(verdict == State::online || verdict == State::offline);
  ASSERT_TRUE(waitFor([&] { return other.heldCount() == 1; }, 5000));
  EXPECT_EQ(bar->state(), verdict);
  other.releaseHeld();
  ASSERT_TRUE(waitFor([&] { return finished.count() >= 1; }, 5000));
  EXPECT_EQ(bar->state(), State::offline);

  // Hidden, the card stops probing.
  bar->hide();
  const qsizetype sent = other.requests.size();
  ServerStatusBar::setTiming({std::chrono::milliseconds(20), std::chrono::milliseconds(400)});
  QTest::qWait(150);
  EXPECT_EQ(other.requests.size(), sent);
}

}  // namespace
