// The share panel through every phase of the embedded agent, with the agent controller driving a
// stand-in agent process that reports whatever phase the test writes.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QProcess>
#include <QTest>

#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/account_store.h"
#include "foundation/format.h"
#include "kit/kit.h"
#include "kit/theme.h"
#include "mainwindow/share_panel.h"
#include "mainwindow/toggle.h"
#include "tests/mainwindow/widget_fixture.h"
#include "tests/support/devserver.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace {

const QString kRelay = QStringLiteral("ws://127.0.0.1:9");

class SharePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureWidgetApp();
    AgentController::Options options;
    options.agentPath = QString::fromStdString(files.program());
    // Polling every 20 ms lets a newly written status arrive well within the 5 s the waits allow.
    options.pollInterval = std::chrono::milliseconds(20);
    agent = std::make_unique<AgentController>(options);
    sessions = std::make_unique<SessionStore>(
        SessionStore::Options{[] { return QString(); }, [](QObject*, auto reply) { reply(std::nullopt); }});
    // The key loader above answers with nothing, so the key is set by hand. Without one the access
    // switch stays disabled and no test could press it.
    sessions->setAccessKey(QStringLiteral("chave"));
    // The environment borrows plain pointers, so the stores and the controller must exist before
    // the panel and outlive it. Both callbacks are left empty.
    env = {sessions.get(), agent.get(), &account, {}, {}};
    panel = std::make_unique<SharePanel>(env, kRelay);
    panel->resize(760, 680);
    panel->show();
  }
  // The panel goes first because it uses the controller. The wait then gives the agent process up
  // to 5 s to end before the members, and with them its files, are destroyed.
  void TearDown() override {
    panel.reset();
    agent->shutdown();
    waitFor([this] { return !agent->agentRunning(); }, 5000);
  }

  // Writes the agent's status and waits until the controller has taken it in.
  void report(const QByteArray& json, Phase::Kind kind) {
    files.setStatus(json);
    // The wait looks at the kind alone: if the controller is already in that phase, it does not
    // prove that a new ID, code or error was read. A timeout leaves only this helper, and the
    // calling test runs on with the failure recorded.
    ASSERT_TRUE(waitFor([&] { return agent->phase().is(kind); }, 5000)) << json.toStdString();
    QCoreApplication::processEvents();
  }

  // Declared before the controller and so destroyed after it: the program and status file outlast
  // whatever runs them.
  FakeAgentFiles files;
  AccountStore account{AccountStore::Options{[] { return std::optional<QString>(); }}};
  std::unique_ptr<AgentController> agent;
  std::unique_ptr<SessionStore> sessions;
  MainEnvironment env;
  std::unique_ptr<SharePanel> panel;
};

TEST_F(SharePanelTest, FollowsEveryPhaseOfTheAgent) {
  // Shown: the agent is brought up and polled, so the ID and password appear without sharing.
  files.setStatus(R"({"action":"parado","id":"123456789012","code":"87654321"})");
  ASSERT_TRUE(waitFor([&] { return agent->computerID() == "123456789012"; }, 5000));
  QCoreApplication::processEvents();
  // The ID is grouped in threes and the password in fours, so 87654321 reads "8765 4321".
  EXPECT_EQ(panel->idRow()->valueLabel()->text(), "123 456 789 012");
  EXPECT_EQ(panel->passwordRow()->valueLabel()->text(), "8765 4321");
  // Dimming follows whether sharing is on, while copying needs only a known value, so a dimmed row
  // can still be copied.
  EXPECT_TRUE(panel->idRow()->dimmed());
  EXPECT_TRUE(panel->idRow()->copyButton()->isEnabled());
  screenshot(panel.get(), "share-off");

  // One reported status and what the panel must show for it. In the request case line, symbol and
  // lineColour are fillers that the loop skips, and a null shot means no picture.
  struct Case {
    QByteArray status;
    Phase::Kind kind;
    QString title;
    QString line;
    QString symbol;
    QColor lineColour;
    QString orbSymbol;
    QColor firstOrbColour;
    bool animated;
    const char* shot;
  };
  // In the failed case the agent's error starts with a small letter and the panel must raise it:
  // "relay recusou a chave" becomes "Relay recusou a chave". The starting case has no symbol
  // because the busy indicator shows instead.
  const Case cases[] = {
      {R"({"action":"parado","id":"123456789012","code":"87654321"})", Phase::Kind::off,
       "Compartilhamento desligado", "Ninguém pode acessar este computador agora.", "lock.fill",
       Theme::faint(), "laptopcomputer", Theme::rgb(0.43, 0.42, 0.52), false, nullptr},
      {R"({"action":"conectando","id":"123456789012","code":"87654321"})", Phase::Kind::starting,
       "Conectando ao servidor", "Conectando ao servidor…", "", Theme::muted(), "laptopcomputer",
       Theme::violet(), true, "share-starting"},
      {R"({"action":"pronto","id":"123456789012","code":"87654321"})", Phase::Kind::waiting,
       "Pronto para receber conexão", "Aguardando conexão.", "antenna.radiowaves.left.and.right",
       Theme::muted(), "laptopcomputer", Theme::violet(), true, "share-waiting"},
      {R"({"action":"pedido","id":"123456789012","code":"87654321"})", Phase::Kind::request,
       "Alguém quer acessar", "", "", Theme::muted(), "laptopcomputer", Theme::orange(), true,
       "share-request"},
      {R"({"action":"em sessão","id":"123456789012","code":"87654321"})", Phase::Kind::inSession,
       "Sessão em andamento", "Alguém está vendo e usando este computador agora.",
       "exclamationmark.circle.fill", Theme::orange(), "dot.radiowaves.left.and.right", Theme::orange(), true,
       "share-in-session"},
      {R"({"action":"desconectado","error":"relay recusou a chave","id":"123456789012","code":"87654321"})",
       Phase::Kind::failed, "Não foi possível compartilhar", "Relay recusou a chave",
       "exclamationmark.triangle.fill", Theme::coral(), "laptopcomputer", Theme::coral(), false,
       "share-failed"},
  };
  // Where the page's items stand in the first phase: no later phase may move them.
  std::optional<int> orbTop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    report(c.status, c.kind);
    // Measured in the panel's own coordinates, so neither nested layouts nor the window's place on
    // the screen matter. The first pass only records the value; each later pass is compared with
    // it.
    const int top = panel->orb()->mapTo(panel.get(), QPoint(0, 0)).y();
    if (!orbTop) orbTop = top;
    EXPECT_EQ(top, *orbTop);
    EXPECT_EQ(panel->title()->text(), c.title);
    EXPECT_EQ(panel->orb()->symbol(), c.orbSymbol);
    // value(0) gives an invalid colour when the list is empty, so a missing colour fails the
    // comparison instead of crashing.
    EXPECT_EQ(panel->orb()->colors().value(0), c.firstOrbColour);
    EXPECT_EQ(panel->orb()->animated(), c.animated);
    EXPECT_EQ(panel->orb()->turning(), c.animated);
    // The expected value comes from the controller, not the table: this checks that the switch and
    // the ID row agree with it, not which phases count as on.
    EXPECT_EQ(panel->accessSwitch()->isChecked(), agent->isOn());
    EXPECT_EQ(panel->idRow()->dimmed(), !agent->isOn());
    EXPECT_EQ(panel->statusLine()->asking(), c.kind == Phase::Kind::request);
    EXPECT_EQ(panel->statusLine()->allowButton()->isVisible(), c.kind == Phase::Kind::request);
    EXPECT_EQ(panel->statusLine()->busyIndicator()->isVisible(), c.kind == Phase::Kind::starting);
    if (c.kind != Phase::Kind::request) {
      // Every phase's line fits on one line beside its symbol.
      QLabel* line = panel->statusLine()->textLabel();
      // A single line is lower than two line spacings. With a spacing of 18 pixels, a height of 36
      // or more would mean that the text had wrapped.
      EXPECT_LT(line->height(), 2 * line->fontMetrics().lineSpacing());
      EXPECT_EQ(panel->statusLine()->text(), c.line);
      EXPECT_EQ(panel->statusLine()->symbol(), c.symbol);
      EXPECT_EQ(panel->statusLine()->colour(), c.lineColour);
    }
    if (c.shot != nullptr) {
      QTest::qWait(600);  // let the orb's colours finish their cross-fade before the picture
      screenshot(panel.get(), c.shot);
    }
  }
}

TEST_F(SharePanelTest, LongFailureTextWrapsWithinTheLine) {
  files.setStatus(R"({"action":"parado","id":"123456789012","code":"87654321"})");
  ASSERT_TRUE(waitFor([&] { return agent->computerID() == "123456789012"; }, 5000));
  // Passing through waiting first gives the line a short text, so the long error has to make an
  // already laid out label grow.
  report(R"({"action":"pronto","id":"123456789012","code":"87654321"})", Phase::Kind::waiting);
  // The two raw strings join into one JSON text. The bracket after "Wayland" does not end the
  // second one, since only a bracket followed directly by a quote does.
  report(
      R"({"action":"desconectado","error":"para compartilhar este computador, entre numa sessão X11 (não )"
      R"(Wayland) com as extensões XTest e XFixes e ligue de novo","id":"123456789012","code":"87654321"})",
      Phase::Kind::failed);
  QLabel* line = panel->statusLine()->textLabel();
  EXPECT_TRUE(line->wordWrap());
  // The new height comes from a later layout pass, so it is waited for rather than read at once.
  EXPECT_TRUE(waitFor([&] { return line->height() >= 2 * line->fontMetrics().lineSpacing(); }, 2000))
      << line->height() << " " << line->sizeHint().height() << " " << panel->statusLine()->height();
  EXPECT_LE(line->width(), panel->statusLine()->width());
  EXPECT_TRUE(panel->statusLine()->text().endsWith("ligue de novo"));
}

TEST_F(SharePanelTest, SwitchApprovalAndNewPasswordSendTheirCommands) {
  files.setStatus(R"({"action":"parado","id":"123456789012","code":"87654321"})");
  ASSERT_TRUE(waitFor([&] { return agent->code() == "87654321"; }, 5000));
  QCoreApplication::processEvents();
  ASSERT_TRUE(panel->accessSwitch()->isEnabled());
  QTest::mouseClick(panel->accessSwitch(), Qt::LeftButton);
  // The controller moves to starting at once; the switch follows it.
  EXPECT_TRUE(agent->phase().is(Phase::Kind::starting));
  EXPECT_TRUE(panel->accessSwitch()->isChecked());
  ASSERT_TRUE(waitFor([&] { return files.commands().size() >= 1; }, 5000));
  // The text is compared whole, so the order of the JSON fields counts. Index 0 also shows that
  // neither showing the panel nor polling recorded a command before the press.
  EXPECT_EQ(files.commands().value(0), R"(POST /api/start {"accessKey":"chave","relay":"ws://127.0.0.1:9"})");

  report(R"({"action":"pedido","id":"123456789012","code":"87654321"})", Phase::Kind::request);
  QTest::mouseClick(panel->statusLine()->refuseButton(), Qt::LeftButton);
  QTest::mouseClick(panel->statusLine()->allowButton(), Qt::LeftButton);
  QTest::mouseClick(panel->newPasswordButton(), Qt::LeftButton);
  // Four commands: the start from before, the refusal, the approval and the new password. The
  // checks below use contains, so their order of arrival does not matter.
  ASSERT_TRUE(waitFor([&] { return files.commands().size() >= 4; }, 5000));
  const QStringList sent = files.commands();
  EXPECT_TRUE(sent.contains(R"(POST /api/approve {"allow":false})")) << sent.join('\n').toStdString();
  EXPECT_TRUE(sent.contains(R"(POST /api/approve {"allow":true})")) << sent.join('\n').toStdString();
  EXPECT_TRUE(sent.contains("POST /api/new-password")) << sent.join('\n').toStdString();

  // Back to a phase in which sharing is on, so that the next press of the switch means stop.
  report(R"({"action":"pronto","id":"123456789012","code":"87654321"})", Phase::Kind::waiting);
  // Off once the agent has confirmed the stop; the switch follows. The stand-in goes on reporting
  // "pronto", so the next poll may turn the phase back before a wait would look: what the switch
  // showed is taken the moment "off" comes (the panel, connected first, has already followed).
  std::optional<bool> checkedWhenOff;
  QObject recorder;  // goes before what it fills
  QObject::connect(agent.get(), &AgentController::phaseChanged, &recorder, [&] {
    // Only the first "off" is kept. The optional tells "not seen yet" apart from a switch that was
    // seen unchecked.
    if (agent->phase().is(Phase::Kind::off) && !checkedWhenOff)
      checkedWhenOff = panel->accessSwitch()->isChecked();
  });
  QTest::mouseClick(panel->accessSwitch(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return checkedWhenOff.has_value(); }, 5000));
  EXPECT_FALSE(*checkedWhenOff);
  // Waited for by content, not by count, because the phase change and the recorded command are
  // seen through different paths.
  ASSERT_TRUE(waitFor([&] { return files.commands().contains("POST /api/stop"); }, 5000));
}

TEST_F(SharePanelTest, UnconfiguredOrUnknownValuesDisableTheControls) {
  // Nothing known yet: placeholders, copy and new password disabled.
  EXPECT_EQ(panel->idRow()->valueLabel()->text(), "— — — —");
  EXPECT_EQ(panel->passwordRow()->valueLabel()->text(), "— —");
  EXPECT_FALSE(panel->idRow()->copyButton()->isEnabled());
  EXPECT_FALSE(panel->passwordRow()->copyButton()->isEnabled());
  EXPECT_FALSE(panel->newPasswordButton()->isEnabled());

  const QString invalid[] = {QStringLiteral("ws://relay.example:80"), QStringLiteral("https://x"), QString()};
  for (const QString& relay : invalid) {
    panel->setRelay(relay);
    EXPECT_FALSE(panel->accessSwitch()->isEnabled()) << relay.toStdString();
    EXPECT_EQ(panel->statusLine()->text(), "Configure o servidor nos Ajustes para compartilhar.");
  }
  panel->setRelay(kRelay);
  // With the address valid again, an empty key alone must disable the switch. No events are
  // processed between setting and checking, so the panel has to follow at once.
  sessions->setAccessKey(QString());
  EXPECT_FALSE(panel->accessSwitch()->isEnabled());
  sessions->setAccessKey(QStringLiteral("k"));
  EXPECT_TRUE(panel->accessSwitch()->isEnabled());
  EXPECT_EQ(panel->statusLine()->text(), "Ninguém pode acessar este computador agora.");
}

TEST_F(SharePanelTest, CopyPutsThePlainDigitsOnTheClipboardAndShowsTheCheckMarkBriefly) {
  // The function returns a reference to one setting that all rows share, so the shorter time
  // reaches both rows and has to be put back at the end.
  CredentialRow::copiedFor() = std::chrono::milliseconds(300);
  files.setStatus(R"({"action":"parado","id":"123456789012","code":"87654321"})");
  ASSERT_TRUE(waitFor([&] { return agent->code() == "87654321"; }, 5000));
  QCoreApplication::processEvents();
  QTest::mouseClick(panel->idRow()->copyButton(), Qt::LeftButton);
  // The label shows "123 456 789 012", but the clipboard must get the digits without the spaces.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456789012");
  EXPECT_TRUE(panel->idRow()->copied());
  EXPECT_EQ(panel->idRow()->copyButton()->symbol(), "checkmark");
  // A second press while the mark shows schedules its own reset; the mark still goes away.
  QTest::qWait(150);
  // The first press is due to reset the mark at about 300 ms; this one, at about 150 ms, schedules
  // its reset for about 450 ms.
  QTest::mouseClick(panel->idRow()->copyButton(), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return !panel->idRow()->copied(); }, 2000));
  EXPECT_EQ(panel->idRow()->copyButton()->symbol(), "doc.on.doc");
  QTest::mouseClick(panel->passwordRow()->copyButton(), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "87654321");
  CredentialRow::copiedFor() = std::chrono::milliseconds(1200);
}

}  // namespace

namespace {

// The real embedded agent on a private X server, registering with the devtools relay.
TEST(SharePanelWithAgent, SharingGoesOnlineAndOffThroughTheRealAgent) {
  ensureWidgetApp();
  vn::testing::Xvfb display;
  vn::testing::DevServer relay;
  vn::testing::TempDir home;
  // Set after the widget application exists, so the panel stays on the display it already has. The
  // agent process, started later, inherits this variable and the identity path below.
  qputenv("DISPLAY", QByteArray::fromStdString(display.display()));
  qputenv("VARNELO_IDENTITY_FILE", QByteArray::fromStdString(home.file("identity.json")));
  AgentController::Options options;
  options.agentPath = QString::fromStdString(vn::testing::buildPath("cmd/agent/varnelo-agent"));
  options.pollInterval = std::chrono::milliseconds(100);
  AgentController agent(options);
  SessionStore sessions(
      SessionStore::Options{[] { return QString(); }, [](QObject*, auto reply) { reply(std::nullopt); }});
  // The relay's own key, since this time a real server decides whether the agent may register.
  sessions.setAccessKey(QString::fromStdString(relay.accessKey()));
  AccountStore account(AccountStore::Options{[] { return std::optional<QString>(); }});
  MainEnvironment env{&sessions, &agent, &account, {}, {}};
  {
    // The inner scope destroys the panel before the controller it uses is shut down.
    SharePanel panel(env, QString::fromStdString(relay.relayUrl()));
    panel.resize(760, 680);
    panel.show();
    // Shown, the agent comes up and tells its ID and password before sharing is on.
    ASSERT_TRUE(waitFor([&] { return agent.computerID().size() == 12 && agent.code().size() == 8; }, 10000));
    QCoreApplication::processEvents();
    // The real agent chooses its own ID, so the expected text is worked out from what it reported.
    EXPECT_EQ(panel.idRow()->valueLabel()->text(), Format::grouped(agent.computerID(), 3));
    EXPECT_TRUE(agent.phase().is(Phase::Kind::off));

    QTest::mouseClick(panel.accessSwitch(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return agent.phase().is(Phase::Kind::waiting); }, 10000))
        << describe(agent.phase()).toStdString();
    // Asks the relay itself, so the test does not rest on the controller's phase alone. The call
    // after the stop passes false to wait until the machine is gone.
    EXPECT_TRUE(relay.waitForMachine(agent.computerID().toStdString()));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.title()->text(), "Pronto para receber conexão");
    EXPECT_EQ(panel.statusLine()->text(), "Aguardando conexão.");
    EXPECT_FALSE(panel.idRow()->dimmed());

    QTest::mouseClick(panel.accessSwitch(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return agent.phase().is(Phase::Kind::off); }, 10000));
    EXPECT_TRUE(relay.waitForMachine(agent.computerID().toStdString(), false));
  }
  agent.shutdown();
  // The process must have ended before the function returns, because the X server, the relay and
  // the temporary directory it uses are destroyed then.
  EXPECT_TRUE(waitFor([&] { return !agent.agentRunning(); }, 5000));
  // The path points into the temporary directory, so it must not reach agents started by later
  // tests in this process.
  qunsetenv("VARNELO_IDENTITY_FILE");
}

}  // namespace
