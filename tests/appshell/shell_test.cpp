// The application shell in-process on a private X server: launch defaults, the privacy wipe, menus,
// the single main window, session windows and the hand-off, quitting with the last window, and the
// access-request prompt against the scripted agent.
#include <gtest/gtest.h>

#include <functional>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "control/agent_controller.h"
#include "control/privacy.h"
#include "control/session_store.h"
#include "control/settings.h"
#include "control/updates.h"
#include "foundation/account_store.h"
#include "foundation/build_defaults.h"
#include "foundation/keychain.h"
#include "sessionwindow/cli_bridge.h"
#include "sessionwindow/session_toolbar.h"
#include "sessionwindow/session_window.h"
#include "shell/app_icon.h"
#include "shell/lifecycle.h"
#include "shell/scenes.h"
#include "tests/appshell/support.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Keeps secrets in a map for the life of the process, so the shell tests neither need nor change a
// real keyring.
class MemorySecrets final : public SecretStore {
 public:
  std::optional<QString> read(const QString& account) override {
    auto it = items.find(account);
    // An unknown account gives nullopt, which differs from an account saved with an empty value.
    return it == items.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  bool save(const QString& account, const QString& value) override {
    items[account] = value;
    return true;
  }
  bool remove(const QString& account) override {
    // Removing an account that is not there also counts as success.
    items.erase(account);
    return true;
  }
  std::map<QString, QString> items;
};

// One X server and one application for the executable; the application goes before its server.
class ShellEnvironment final : public ::testing::Environment {
 public:
  // The environment must be complete before ensureApp(): Qt picks its platform and display when
  // the application is constructed, and the XDG folders decide where settings, cache and data go.
  // Set later, the tests could reach the user's own display and files.
  void SetUp() override {
    xvfb_ = std::make_unique<vn::testing::Xvfb>();
    home_ = std::make_unique<vn::testing::TempDir>();
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb_->display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      const std::string folder = home_->file(name);
      QDir().mkpath(QString::fromStdString(folder));
      qputenv(name, QByteArray::fromStdString(folder));
    }
    ensureApp();
    Keychain::setStore(std::make_shared<MemorySecrets>());
  }
  void TearDown() override {
    delete qApp;
    xvfb_.reset();
    home_.reset();
  }

 private:
  std::unique_ptr<vn::testing::Xvfb> xvfb_;
  std::unique_ptr<vn::testing::TempDir> home_;
};
// Registered during static initialization, ahead of the test run, and owned by GoogleTest from
// then on. SetUp() runs later, before the first test.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

// Gives each test empty settings, its own agent folder and a new controller and set of windows.
// The fake member is constructed before SetUp(), so FAKE_AGENT_DIR is already set when the
// controller is made.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    AgentController::Options options;
    options.agentPath = FakeAgentDir::program();
    // A short interval lets tests see several polls within a fraction of a second.
    options.pollInterval = 40ms;
    agent = std::make_unique<AgentController>(options);
    scenes = std::make_unique<Scenes>(sessions, *agent, AccountStore::shared());
  }
  void TearDown() override {
    // Scenes was given references to the controller and the session store, so it goes first. The
    // store is a plain member and outlives both.
    scenes.reset();
    agent.reset();
    // The update object is shared by the whole process; identifiers left here would break the
    // counts in a later test.
    MacUpdates::shared().active.clear();
  }

  // Separators appear as "-", so one list comparison covers texts, order and grouping.
  static QStringList actionTexts(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions())
      out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
  }
  // Gives null when the window has no such menu, so callers assert on the result before using it.
  static QMenu* menuNamed(QMainWindow* window, const char* name) {
    return window->menuBar()->findChild<QMenu*>(QString::fromLatin1(name));
  }
  // A closed main window is hidden but still exists, so visibility is checked as well as the
  // object name.
  static int visibleMainWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == QLatin1String("connect") && widget->isVisible()) ++count;
    return count;
  }

  FakeAgentDir fake;
  SessionStore sessions;
  std::unique_ptr<AgentController> agent;
  std::unique_ptr<Scenes> scenes;
};

TEST_F(ShellTest, LaunchFillsTheRelayOnlyWhenAbsentOrEmptyAndTurnsRestorationOff) {
  // An invalid QVariant stands for a key that is absent, the null QString for one stored empty.
  // The last two cases show that launching neither validates nor trims what is already stored.
  const std::pair<QVariant, QString> cases[] = {
      {QVariant(), BuildDefaults::relay()},
      {QString(), BuildDefaults::relay()},
      {QStringLiteral("http://nao-valido"), QStringLiteral("http://nao-valido")},  // any text stays
      {QStringLiteral(" wss://relay.example/remote/ "), QStringLiteral(" wss://relay.example/remote/ ")},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored.toString().toStdString());
    {
      QSettings settings;
      settings.clear();
      if (stored.isValid()) settings.setValue(defaults::relay, stored);
      // Starts as true in every round, so that reading false afterwards proves the launch step
      // wrote it.
      settings.setValue(defaults::quitAlwaysKeepsWindows, true);
    }
    lifecycle::willFinishLaunching();
    QSettings settings;
    EXPECT_EQ(defaults::readText(settings, defaults::relay), expected);
    EXPECT_EQ(defaults::readFlag(settings, defaults::quitAlwaysKeepsWindows), false);
  }
}

TEST_F(ShellTest, PrivacyWipeRemovesOnlyTheApplicationsOwnFoldersAndFollowsNoLink) {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  // The wipe deletes whole folders, so the test stops here unless the path is the expected one.
  ASSERT_TRUE(cache.endsWith("/Tembrix/Tembrix Remote")) << cache.toStdString();
  vn::testing::TempDir outside;
  const QString precious = QString::fromStdString(outside.file("precioso.txt"));
  vn::testing::writeFile(precious.toStdString(), "fica");

  QDir().mkpath(cache + "/http/deep");
  vn::testing::writeFile((cache + "/http/deep/entry").toStdString(), "x");
  // A link inside the cache to a folder outside it: a recursive delete that followed it would take
  // precioso.txt along.
  QFile::link(QString::fromStdString(outside.path()), cache + "/http/fora");
  QDir().mkpath(data + "/QtWebEngine/Default");
  vn::testing::writeFile((data + "/QtWebEngine/Default/Cookies").toStdString(), "c");
  // A neighbour of QtWebEngine in the data folder. It must survive, which shows that only the
  // subfolder is wiped there.
  vn::testing::writeFile((data + "/manter.json").toStdString(), "{}");

  EXPECT_EQ(Privacy::items(), QStringList({data + "/QtWebEngine", cache}));
  Privacy::wipe();
  EXPECT_FALSE(QFileInfo::exists(cache));
  EXPECT_FALSE(QFileInfo::exists(data + "/QtWebEngine"));
  EXPECT_TRUE(QFileInfo::exists(data + "/manter.json"));
  EXPECT_TRUE(QFileInfo::exists(precious));
  Privacy::wipe();  // nothing there: nothing happens

  // The cache folder itself a link: the link goes, never what it points to.
  QDir().mkpath(QFileInfo(cache).path());
  ASSERT_TRUE(QFile::link(QString::fromStdString(outside.path()), cache));
  Privacy::wipe();
  // isSymLink() looks at the link itself, whereas exists() would look at its target.
  EXPECT_FALSE(QFileInfo(cache).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(precious));
}

TEST_F(ShellTest, MenusOfTheMainAndSessionWindows) {
  QMainWindow* main = scenes->openMain();
  EXPECT_EQ(main->windowTitle(), "Tembrix Remote");
  QMenu* app = menuNamed(main, "appMenu");
  QMenu* file = menuNamed(main, "fileMenu");
  ASSERT_TRUE(app && file);
  // The indexes used below count separators too: 1 is the update check, 3 the settings and 5
  // quitting.
  EXPECT_EQ(actionTexts(app), QStringList({"Sobre o Tembrix Remote", "Buscar atualizações…", "-", "Ajustes…",
                                           "-", "Sair do Tembrix Remote"}));
  EXPECT_EQ(actionTexts(file), QStringList({"Nova conexão"}));
  EXPECT_EQ(file->actions()[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
  EXPECT_EQ(app->actions()[3]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(app->actions()[5]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  // Checking for updates tells where updates come from, without blocking.
  app->actions()[1]->trigger();
  QMessageBox* box = nullptr;
  // Triggering the action returns no box, so it is looked for among the visible top-level widgets
  // while events run.
  ASSERT_TRUE(waitFor([&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<QMessageBox*>(widget); found && found->isVisible()) box = found;
    return box != nullptr;
  }));
  EXPECT_TRUE(box->text().contains("gerenciador de pacotes"));
  box->close();

  app->actions()[3]->trigger();
  ASSERT_TRUE(scenes->settingsWindow());
  EXPECT_TRUE(scenes->settingsWindow()->isVisible());
  EXPECT_EQ(scenes->settingsWindow(), scenes->openSettings());  // one settings window

  SessionWindow* session = scenes->openSession(
      sessions.add(SessionConfig("ws://127.0.0.1:1", "", "123456789012", "12345678", "", false)));
  ASSERT_TRUE(menuNamed(session, "fileMenu"));
  // The session window has its own menu bar, and its application menu must offer the same entries
  // in the same order.
  EXPECT_EQ(actionTexts(menuNamed(session, "appMenu")), actionTexts(app));
}

TEST_F(ShellTest, QtsOwnDialogsSpeakTheApplicationsLanguage) {
  lifecycle::configure(*qApp);
  // These are Qt's standard buttons with no text set by the test, so Portuguese labels can only
  // come from the translation that configure() puts in place.
  QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), "Cancelar");
  EXPECT_EQ(buttons.button(QDialogButtonBox::Open)->text(), "Abrir");
}

TEST_F(ShellTest, WindowsCarryTheApplicationIconInEveryDesktopSize) {
  lifecycle::configure(*qApp);
  const QIcon icon = QGuiApplication::windowIcon();
  QList<QSize> expected;
  for (int side : AppIcon::sizes)
    expected << QSize(side, side);
  // List equality includes the order, so the icon must report its sizes in the order of
  // AppIcon::sizes.
  EXPECT_EQ(icon.availableSizes(), expected);

  // The drawing itself: a violet-to-pink disc on a transparent square with a white symbol.
  const QImage image = icon.pixmap(256).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(256, 256));
  struct Probe {
    QPoint at;
    const char* what;
    std::function<bool(QColor)> holds;
  };
  // The coloured points are checked by margins, not exact values: blue must exceed red by more
  // than 40 on the left, and red exceed blue by more than 10 on the right. Small changes in the
  // gradient pass, swapped sides do not.
  const Probe probes[] = {
      {{2, 2}, "corner outside the disc", [](QColor c) { return c.alpha() == 0; }},
      {{40, 128}, "violet side", [](QColor c) { return c.alpha() == 255 && c.blue() > c.red() + 40; }},
      {{216, 128}, "pink side", [](QColor c) { return c.alpha() == 255 && c.red() > c.blue() + 10; }},
      {{128, 70}, "white screen edge", [](QColor c) { return c == QColor(Qt::white); }},
  };
  for (const Probe& probe : probes) {
    const QColor color = image.pixelColor(probe.at);
    EXPECT_TRUE(probe.holds(color)) << probe.what << ": " << color.name(QColor::HexArgb).toStdString();
  }

  QMainWindow* main = scenes->openMain();
  // Equal cache keys mean that the window shares the very same icon, not just one that looks
  // alike.
  EXPECT_EQ(main->windowIcon().cacheKey(), icon.cacheKey());
}

TEST_F(ShellTest, NewConnectionBringsTheOneMainWindowForward) {
  QMainWindow* main = scenes->openMain();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  // The screen has room for the ideal content size, menu bar aside.
  EXPECT_EQ(main->centralWidget()->size(), QSize(1060, 680));
  EXPECT_EQ(scenes->openMain(), main);
  // Closing only hides the main window. The pointer stays valid, and the checks below expect the
  // same object to come back.
  main->close();
  ASSERT_FALSE(main->isVisible());

  SessionWindow* session = scenes->openSession(
      sessions.add(SessionConfig("ws://127.0.0.1:1", "", "123456789012", "12345678", "", false)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(session));
  // Entry 0 is "Nova conexão", here chosen from a session window while the main window is hidden.
  menuNamed(session, "fileMenu")->actions()[0]->trigger();
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(scenes->mainWindow(), main);
  EXPECT_EQ(visibleMainWindows(), 1);
  // The shortcut is pressed with the main window already visible, and must not produce a second
  // one.
  QTest::keyClick(main, Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(visibleMainWindows(), 1);
}

TEST_F(ShellTest, SessionWindowTakesItsSettingsOnceAndHoldsTheUpdateWhileOpen) {
  const QUuid id = sessions.add(
      SessionConfig("wss://relay.example/remote", "chave", "123456789012", "12345678", "tok", true));
  SessionWindow* window = scenes->openSession(id);
  // The title shows only the last four digits of the computer ID, 9012 from 123456789012.
  EXPECT_EQ(window->windowTitle(), "Computador 9012");
  EXPECT_EQ(window->size(), QSize(1280, 800));
  EXPECT_TRUE(window->holdsSession());
  EXPECT_TRUE(MacUpdates::shared().active.contains(id));
  // Opening the window took the record out of the store, so the same settings cannot be handed
  // over twice.
  EXPECT_EQ(sessions.pendingCount(), 0);
  EXPECT_TRUE(window->toolbar()->subtitleLabel()->text().startsWith("ID 123 456 789 012"));
  // The access code must not appear in any label, not even as part of a longer text.
  for (QLabel* label : window->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains("12345678"));
  EXPECT_TRUE(menuNamed(window, "fileMenu"));
  EXPECT_EQ(scenes->openSession(id), window);  // the window already open for it

  // Nothing (left) under a UUID, or no UUID: the window closes itself.
  for (const std::optional<QUuid>& missing :
       {std::optional<QUuid>(id), std::optional<QUuid>(QUuid::createUuid()), std::optional<QUuid>()}) {
    // The window for id is still open and would simply be returned, so the loop goes on with a
    // UUID that was never added and with none at all.
    if (missing == id) continue;
    // QPointer turns null when the window is destroyed, so the wait covers deletion and not just
    // hiding.
    QPointer<SessionWindow> empty = scenes->openSession(missing);
    ASSERT_TRUE(waitFor([&] { return !empty; }));
  }
  // Only the first window still holds back updates; the ones that closed themselves left no entry.
  EXPECT_EQ(MacUpdates::shared().active.size(), 1);

  QPointer<SessionWindow> guard = window;
  window->close();
  ASSERT_TRUE(waitFor([&] { return !guard; }));
  EXPECT_TRUE(MacUpdates::shared().active.isEmpty());
}

TEST_F(ShellTest, LastWindowClosingQuits) {
  // Qt decides this only inside the application's own event loop.
  QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
  QMainWindow* main = scenes->openMain();
  SessionWindow* session = scenes->openSession(
      sessions.add(SessionConfig("ws://127.0.0.1:1", "", "123456789012", "12345678", "", false)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(session));
  bool stillRunning = false;
  // Both closings are queued to run inside exec(): the main window at once, the session window 300
  // ms later. In between, the application must keep running with only the session open.
  QTimer::singleShot(0, main, [&] { main->close(); });
  QTimer::singleShot(300, session, [&] {
    stillRunning = lastClosed.isEmpty();  // a session window is still open
    session->close();
  });
  // If closing the last window does not quit, exec() ends with 7 after ten seconds, and the test
  // fails instead of hanging.
  QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(7); });  // bound
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(stillRunning);
  EXPECT_EQ(lastClosed.size(), 1);
}

TEST_F(ShellTest, AccessRequestPromptHasNoDefaultAnswer) {
  // Scripted before prepare(), so that the first status the controller reads already carries the
  // request.
  fake.status(R"({"action":"pedido","id":"123456789012","code":"87654321"})");
  QMainWindow* main = scenes->openMain();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  agent->prepare();  // as the share panel does when it first appears
  ASSERT_TRUE(waitFor([&] { return agent->phase() == Phase::request(); }));
  auto* allow = main->findChild<QPushButton*>("allow");
  auto* refuse = main->findChild<QPushButton*>("refuse");
  ASSERT_TRUE(allow && refuse);
  ASSERT_TRUE(waitFor([&] { return allow->isVisible(); }));
  EXPECT_FALSE(allow->isDefault());
  EXPECT_FALSE(allow->autoDefault());
  EXPECT_EQ(main->findChild<QLabel*>("computerID")->text(), "123 456 789 012");

  main->activateWindow();
  // The usual keys for pressing a default or focused button. None of them may answer the request.
  for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
    QTest::keyClick(main, static_cast<Qt::Key>(key));
  // Leaves time for about five polls at 40 ms, enough for an unwanted approval to reach the
  // agent's log.
  spin(200);
  EXPECT_EQ(fake.count("POST /api/approve"), 0);

  QTest::mouseClick(allow, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return fake.count("POST /api/approve") == 1; }));
  // The agent logs the body last on the line, so endsWith() checks the exact JSON that was sent.
  EXPECT_TRUE(fake.logMatching("POST /api/approve")[0].endsWith(R"({"allow":true})"));
}

TEST_F(ShellTest, QuitStepsEndTheAgentAndWipe) {
  fake.status(R"({"action":"parado"})");
  scenes->openMain();
  agent->prepare();
  // Waits until polling and process are both up; otherwise the checks after quitting could pass
  // without anything having been stopped.
  ASSERT_TRUE(waitFor([&] { return agent->polling() && agent->agentRunning(); }));
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  // Created here so that its absence afterwards is the work of the wipe.
  QDir().mkpath(cache);
  lifecycle::willTerminate(*agent, CLIBridge::shared());
  EXPECT_FALSE(agent->polling());
  EXPECT_FALSE(QFileInfo::exists(cache));
  EXPECT_FALSE(CLIBridge::shared().listening());
  EXPECT_TRUE(waitFor([&] { return !agent->agentRunning(); }, 3000));
  // The agent writes this line when its standard input ends, so exactly one shows that it saw the
  // pipe close and was not simply killed.
  EXPECT_EQ(fake.count(" eof"), 1);
}

}  // namespace
