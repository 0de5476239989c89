// The main window's content: which panel each section shows at each sign-in stage, the sidebar's
// entries and status dot, the jump to the share panel on an access request, and what it does when
// shown. Signed in for real against the devtools cloud; the agent is a stand-in steered by a file.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QProcess>
#include <QTest>

#include "account/panels.h"
#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/account_store.h"
#include "foundation/keychain.h"
#include "kit/theme.h"
#include "mainwindow/control_panel.h"
#include "mainwindow/main_view.h"
#include "mainwindow/server_status_bar.h"
#include "mainwindow/share_panel.h"
#include "tests/mainwindow/widget_fixture.h"
#include "tests/support/devserver.h"

namespace {

using Section = MainView::Section;
using Panel = MainView::Panel;
using Stage = AccountStore::Stage;

TEST(MainViewChoice, SectionAndStageChooseThePanel) {
  const Stage stages[] = {Stage::checking(), Stage::signedOut(),
                          Stage::code("t", std::nullopt, std::nullopt, false), Stage::signedIn()};
  for (const Stage& stage : stages) {
    const bool in = stage == Stage::signedIn();
    EXPECT_EQ(MainView::panelFor(Section::share, stage), Panel::share);
    EXPECT_EQ(MainView::panelFor(Section::machines, stage), in ? Panel::machines : Panel::login);
    EXPECT_EQ(MainView::panelFor(Section::control, stage), in ? Panel::control : Panel::login);
    EXPECT_EQ(MainView::panelFor(Section::team, stage), in ? Panel::team : Panel::login);
  }
}

class MainViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay = std::make_unique<vn::testing::DevServer>(); }
  static void TearDownTestSuite() { relay.reset(); }

  void SetUp() override {
    ensureWidgetApp();
    clearDefaults();
    UserDefaults::setRelay(QString::fromStdString(relay->relayUrl()) + "/");
    keyring = std::make_shared<RecordingSecretStore>();
    Keychain::setStore(keyring);
    AgentController::Options options;
    options.agentPath = QString::fromStdString(files.program());
    options.pollInterval = std::chrono::milliseconds(20);
    agent = std::make_unique<AgentController>(options);
    sessions = std::make_unique<SessionStore>(
        SessionStore::Options{[this] {
                                ++keyLoads;
                                return QStringLiteral("chave-de-teste");
                              },
                              [](QObject*, auto reply) { reply(std::nullopt); }});
    account = std::make_unique<AccountStore>();
  }
  void TearDown() override {
    view.reset();
    agent->shutdown();
    waitFor([this] { return !agent->agentRunning(); }, 5000);
    Keychain::setStore(nullptr);
  }

  void makeView() {
    env = {sessions.get(), agent.get(), account.get(), [](const QUuid&) {}, [this] { ++settingsOpened; }};
    view = std::make_unique<MainView>(env);
    view->resize(1060, 680);
    view->show();
  }

  // A stored cloud session for a new account of this role; the view's restore signs it in.
  void storeSession(const std::string& role) {
    const auto made =
        relay->createAccount({.email = role + std::to_string(++accounts) + "@x.com", .role = role});
    keyring->items["tech-session"] = QString::fromStdString(made.token);
  }

  void click(Section section) {
    QTest::mouseClick(view->entry(section), Qt::LeftButton);
    QCoreApplication::processEvents();
  }

  void phase(const QByteArray& action, Phase::Kind kind) {
    agent->prepare();
    files.setStatus(R"({"action":")" + action + R"(","id":"123456789012","code":"12345678"})");
    ASSERT_TRUE(waitFor([&] { return agent->phase().is(kind); }, 5000));
    QCoreApplication::processEvents();
  }

  static std::unique_ptr<vn::testing::DevServer> relay;
  FakeAgentFiles files;
  std::shared_ptr<RecordingSecretStore> keyring;
  std::unique_ptr<AgentController> agent;
  std::unique_ptr<SessionStore> sessions;
  std::unique_ptr<AccountStore> account;
  MainEnvironment env;
  std::unique_ptr<MainView> view;
  int keyLoads = 0;
  int settingsOpened = 0;
  int accounts = 0;
};

std::unique_ptr<vn::testing::DevServer> MainViewTest::relay;

TEST_F(MainViewTest, SignedOutShowsTheSignInViewExceptForSharing) {
  makeView();
  EXPECT_EQ(view->section(), Section::machines);
  EXPECT_EQ(view->panel(), Panel::login);  // also while the stage is still checking
  ASSERT_TRUE(waitFor([&] { return account->stage() == Stage::signedOut(); }));
  EXPECT_EQ(view->visibleEntries().size(), 3);
  EXPECT_FALSE(view->accountBadge()->isVisible());
  EXPECT_NE(dynamic_cast<LoginPanel*>(view->panelWidget()), nullptr);
  QTest::qWait(300);  // the cross-fade between panels ends
  screenshot(view.get(), "main-signed-out");
  EXPECT_EQ(view->findChild<QLabel*>("appIcon"), nullptr);  // no application icon: the words alone
  click(Section::control);
  EXPECT_EQ(view->panel(), Panel::login);
  click(Section::share);
  EXPECT_EQ(view->panel(), Panel::share);
  EXPECT_NE(dynamic_cast<SharePanel*>(view->panelWidget()), nullptr);
  EXPECT_TRUE(view->entry(Section::share)->selected());
  // The status card names the relay (its address normalised) and the settings button opens settings.
  EXPECT_EQ(view->statusBar()->relay(), QString::fromStdString(relay->relayUrl()));
  ASSERT_TRUE(waitFor([&] { return view->statusBar()->state() == ServerStatusBar::ServerState::online; }));
  QTest::mouseClick(view->statusBar()->settingsButton(), Qt::LeftButton);
  EXPECT_EQ(settingsOpened, 1);
}

TEST_F(MainViewTest, ManagersSeeTheTeamEntryAndSectionsSurviveSignOut) {
  storeSession("dono");
  makeView();
  ASSERT_TRUE(waitFor([&] { return account->stage() == Stage::signedIn(); }));
  QCoreApplication::processEvents();
  const QList<NavItem*> entries = view->visibleEntries();
  ASSERT_EQ(entries.size(), 4);
  EXPECT_EQ(entries[2]->title(), "Equipe");
  EXPECT_TRUE(view->accountBadge()->isVisible());
  EXPECT_EQ(view->panel(), Panel::machines);
  click(Section::control);
  EXPECT_NE(dynamic_cast<ControlPanel*>(view->panelWidget()), nullptr);
  QTest::qWait(300);  // the cross-fade between panels ends
  screenshot(view.get(), "main-control");
  click(Section::team);
  EXPECT_EQ(view->panel(), Panel::team);

  // Signed out on the team section: the sign-in view takes its place; signed in again as a
  // technician, the team panel comes back though the sidebar no longer offers it.
  QTest::mouseClick(view->accountBadge()->signOutButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return account->stage() == Stage::signedOut(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(view->panel(), Panel::login);
  EXPECT_EQ(view->section(), Section::team);
  const auto tech = relay->createAccount({.email = "tech-again@x.com", .role = "tecnico", .signIn = false});
  account->login(QString::fromStdString(tech.email), QString::fromStdString(tech.password));
  ASSERT_TRUE(waitFor([&] { return account->stage().isCode(); }));
  account->verify(QString::fromStdString(relay->totpCode(tech.email)), false);
  ASSERT_TRUE(waitFor([&] { return account->stage() == Stage::signedIn(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(view->panel(), Panel::team);
  EXPECT_EQ(view->visibleEntries().size(), 3);
}

TEST_F(MainViewTest, SidebarAndSettingsWorkByKeyboardAndForScreenReaders) {
  storeSession("dono");
  makeView();
  ASSERT_TRUE(
      waitFor([&] { return account->stage() == Stage::signedIn() && view->visibleEntries().size() == 4; }));
  const QList<NavItem*> entries = view->visibleEntries();

  // Each entry is a named, focusable tab with a press action, reached by Tab in the order shown.
  QList<NavItem*> tabOrder;
  for (QWidget* w = view->nextInFocusChain(); w != view.get(); w = w->nextInFocusChain())
    if (auto* item = qobject_cast<NavItem*>(w); item && item->isVisible()) tabOrder.append(item);
  EXPECT_EQ(tabOrder, entries);
  for (NavItem* item : entries) {
    EXPECT_NE(item->focusPolicy() & Qt::TabFocus, 0) << item->title().toStdString();
    QAccessibleInterface* described = QAccessible::queryAccessibleInterface(item);
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->role(), QAccessible::PageTab);
    EXPECT_EQ(described->text(QAccessible::Name), item->title());
    ASSERT_NE(described->actionInterface(), nullptr);
    EXPECT_TRUE(
        described->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  }

  // Space and Return open a section; the arrows walk the sidebar and open each entry on the way.
  const struct {
    Section from;
    Qt::Key key;
    std::optional<Section> to;  // nothing: the section stays as it was
  } cases[] = {{Section::machines, Qt::Key_Space, Section::machines},
               {Section::machines, Qt::Key_Down, Section::control},
               {Section::control, Qt::Key_Down, Section::team},
               {Section::team, Qt::Key_Up, Section::control},
               {Section::control, Qt::Key_Return, Section::control},
               {Section::share, Qt::Key_Return, Section::share},
               {Section::team, Qt::Key_Enter, Section::team},
               {Section::share, Qt::Key_Down, std::nullopt},  // the last entry: nowhere further
               {Section::machines, Qt::Key_Up, std::nullopt}};
  for (const auto& c : cases) {
    // Start from a section that is neither the entry pressed nor the one expected.
    Section before = Section::machines;
    for (Section s : {Section::machines, Section::control, Section::team, Section::share})
      if (s != c.from && s != c.to) before = s;
    view->setSection(before);
    view->entry(c.from)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view->entry(c.from), c.key);
    EXPECT_EQ(view->section(), c.to.value_or(before)) << int(c.from) << " " << c.key;
  }
  // A screen reader's press opens the section, too.
  QAccessible::queryAccessibleInterface(view->entry(Section::control))
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(view->section(), Section::control);
  view->entry(Section::control)->setFocus(Qt::TabFocusReason);
  screenshot(view.get(), "main-keyboard-focus");

  // The settings entry of the status card.
  QWidget* settings = view->statusBar()->settingsButton();
  EXPECT_NE(settings->focusPolicy() & Qt::TabFocus, 0);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(settings)->text(QAccessible::Name), "Ajustes");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(settings)->role(), QAccessible::Button);
  QTest::keyClick(settings, Qt::Key_Space);
  EXPECT_EQ(settingsOpened, 1);
}

TEST_F(MainViewTest, TextsNameThisComputerNotTheMac) {
  storeSession("dono");
  makeView();
  ASSERT_TRUE(
      waitFor([&] { return account->stage() == Stage::signedIn() && view->visibleEntries().size() == 4; }));
  QStringList texts;
  for (Section section : {Section::machines, Section::control, Section::team, Section::share}) {
    view->setSection(section);
    QCoreApplication::processEvents();
    texts += widgetTexts(view.get());
  }
  EXPECT_EQ(namingTheMac(texts), QStringList());
  for (const char* expected : {"Liberar este computador", "ID DESTE COMPUTADOR",
                               "Quem tiver o ID e a senha pode controlar este computador.",
                               "A senha está certa. Permitir que controlem este computador?"})
    EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
}

TEST_F(MainViewTest, AccessRequestBringsTheSharePanelForwardOncePerRequest) {
  phase("pedido", Phase::Kind::request);
  // Made while a request already waits: it starts on machines.
  makeView();
  EXPECT_EQ(view->section(), Section::machines);
  EXPECT_EQ(view->entry(Section::share)->badge(), Theme::orange());

  phase("pronto", Phase::Kind::waiting);
  EXPECT_EQ(view->entry(Section::share)->badge(), Theme::mint());
  EXPECT_EQ(view->section(), Section::machines);
  phase("pedido", Phase::Kind::request);
  EXPECT_EQ(view->section(), Section::share);
  EXPECT_EQ(view->panel(), Panel::share);
  QTest::qWait(300);  // the cross-fade between panels ends
  // The picture shows the status card settled, as a person sees the window.
  EXPECT_TRUE(waitFor([&] { return view->statusBar()->state() == ServerStatusBar::ServerState::online; }));
  screenshot(view.get(), "main-share-request");
  click(Section::machines);
  QTest::qWait(100);  // more polls report the same request
  EXPECT_EQ(view->section(), Section::machines);

  phase("em sessão", Phase::Kind::inSession);
  EXPECT_EQ(view->entry(Section::share)->badge(), Theme::orange());
  phase("conectando", Phase::Kind::starting);
  EXPECT_EQ(view->entry(Section::share)->badge(), Theme::mint());
  phase("desconectado", Phase::Kind::failed);
  EXPECT_EQ(view->entry(Section::share)->badge(), std::nullopt);
}

TEST_F(MainViewTest, TheRequestDotLeavesEverySidebarTextWhole) {
  phase("pedido", Phase::Kind::request);
  makeView();
  QCoreApplication::processEvents();
  ASSERT_EQ(view->entry(Section::share)->badge(), Theme::orange());
  EXPECT_EQ(view->entry(Section::share)->shownSubtitle(), QString::fromUtf8("Liberar este computador"));
  for (NavItem* entry : view->visibleEntries()) {
    EXPECT_EQ(entry->shownTitle(), entry->title());
    EXPECT_EQ(entry->shownSubtitle(), entry->accessibleDescription());
  }
}

TEST_F(MainViewTest, ShowingAgainLoadsTheKeyAndRestoresOnlyOnce) {
  storeSession("tecnico");
  makeView();
  ASSERT_TRUE(waitFor([&] { return account->stage() == Stage::signedIn(); }));
  EXPECT_EQ(sessions->accessKey(), "chave-de-teste");
  EXPECT_EQ(keyLoads, 1);
  view->hide();
  view->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(keyLoads, 1);
  EXPECT_EQ(account->stage(), Stage::signedIn());
  EXPECT_FALSE(account->busy());
}

}  // namespace
