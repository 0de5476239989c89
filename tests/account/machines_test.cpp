// The machines panel against the devtools cloud, with machines seeded into its state file and two
// online ones registered over the relay, and the saved passwords in a real gnome-keyring: the
// list's search, filter and order, the detail pane and the access log, connecting with a saved or
// typed password, the context menu, rename and remove.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "account/glass_field.h"
#include "account/machine_views.h"
#include "account/machines_panel.h"
#include "account/sheets.h"
#include "control/session_store.h"
#include "internal/net/websocket.h"
#include "internal/wire/message.h"
#include "tests/account/fixture.h"
#include "tests/app/keychain_sync.h"
#include "tests/support/devserver.h"
#include "tests/support/tempdir.h"

namespace {

using fixture::q;
using fixture::waitFor;
using json = nlohmann::json;

// Each test gets a cloud of its own. SetUp seeds four offline machines and five log entries,
// starts the server on that file, brings two more machines online through the relay, signs the
// owner in and builds the panel once the store holds it all. The tests then act on the real
// widgets with mouse and key events and read the result from the panel, the store and the keyring.
// A connection ends in openSession, which puts an id in opened, and the test takes the session's
// configuration from the SessionStore with that id. Cloud, keyring and sheets answer later, so
// such results are polled with waitFor.
const char* const kOrg = "Empresa Exemplo";

// Times are counted back from now, so the order by last access is the same on whatever day the
// tests run: 7200 s ago for Sala 10, 90000 for sala 9, 300000 for Caixa, and 0 for the nameless
// machine, which has no access at all.
json seededState() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A machine has no earlier ids unless the call gives them. Only Caixa does, and the detail pane
  // test looks for that old id.
  auto machine = [&](const char* id, const char* name, const char* platform, int64_t lastAccess,
                     const char* lastBy, json previous = json::array()) {
    return json{{"id", id},         {"name", name},        {"org", kOrg},        {"platform", platform},
                {"ownerHash", "x"}, {"fp", json::array()}, {"version", "1.2.0"}, {"lastAccess", lastAccess},
                {"lastBy", lastBy}, {"previous", previous}};
  };
  // ago is in seconds before now. An empty device makes an entry that belongs to no machine: it
  // counts in the access log but shows in no machine's pane.
  auto event = [&](int64_t ago, const char* email, const char* device, const char* action) {
    return json{
        {"time", now - ago}, {"email", email}, {"ip", "10.0.0.9"}, {"device", device}, {"action", action}};
  };
  // nlohmann reads a braced list of pairs that start with a string as an object, and a list of
  // objects as an array. That is why the machines and audit lists come out as arrays, while the
  // empty lists have to be spelled json::array().
  return {{"version", 1},
          {"orgs", json::array()},
          {"accounts", json::array()},
          {"sessions", json::array()},
          {"invites", json::array()},
          {"machines",
           {machine("100000000001", "Sala 10", "windows", now - 7200, "joao@tembrix.test"),
            machine("100000000002", "sala 9", "windows", now - 90000, "Zé Évora"),
            machine("100000000003", "", "", 0, ""),
            machine("100000000004", "Caixa", "darwin", now - 300000, "ana@tembrix.test", {"099999999999"})}},
          {"audit",
           {event(9000, "joao@tembrix.test", "100000000001", "acesso"),
            event(8000, "joao@tembrix.test", "100000000001", "fim"),
            event(7200, "ana@tembrix.test", "100000000001", "acesso"),
            event(300000, "ana@tembrix.test", "100000000004", "acesso"),
            event(100, "ana@tembrix.test", "", "entrou")}}};
}

// A machine that stays online while it lives: a relay registration and nothing more.
class OnlineMachine {
 public:
  // Failures are thrown because a constructor cannot use the ASSERT macros. The result of the send
  // is ignored, since a registration that did not arrive shows up as a failed wait. Once the
  // constructor returns, the server already counts the machine as online, so callers need no wait
  // of their own for that.
  OnlineMachine(vn::testing::DevServer& server, const std::string& id, const std::string& name,
                const std::string& platform) {
    auto socket = vn::net::WebSocket::connect(server.relayUrl() + "/agent");
    if (!socket) throw std::runtime_error("relay: " + socket.error().text);
    socket_ = std::move(socket).value();
    vn::wire::Message hello;
    hello.Type = "register";
    hello.ID = id;
    hello.Code = std::string(32, 'k');
    hello.AccessKey = server.accessKey();
    hello.Name = name;
    hello.Platform = platform;
    (void)socket_->sendText(vn::wire::encode(hello));
    if (!server.waitForMachine(id)) throw std::runtime_error("machine did not come online");
  }
  // Runs only for a fully built machine, so socket_ is set here. If the constructor throws, the
  // unique_ptr alone releases the socket.
  ~OnlineMachine() { socket_->close(); }

 private:
  std::unique_ptr<vn::net::WebSocket> socket_;
};

class MachinesPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture::ensureApp(); }

  void SetUp() override {
    fixture::clearDefaults();
    // The file must be complete before the server is built, because the path is handed over in the
    // constructor's options.
    vn::testing::writeFile(stateDir.file("state.json"), seededState().dump());
    server = std::make_unique<vn::testing::DevServer>(
        vn::testing::DevServerOptions{.stateFile = stateDir.file("state.json")});
    // Both machines register before the sign-in, and their names and platforms are what the row
    // order and the searches below expect.
    online.push_back(std::make_unique<OnlineMachine>(*server, "200000000001", "Recepção", "darwin"));
    online.push_back(std::make_unique<OnlineMachine>(*server, "200000000002", "Estoque", "linux"));
    // The settings hold the relay with blanks and trailing slashes; sessions get it normalised.
    QSettings().setValue("relay", q("  " + server->relayUrl() + "// \n"));
    store = fixture::storeFor(*server);
    ASSERT_TRUE(fixture::signIn(*store, *server, server->owner().email));
    // Six is the four seeded machines plus the two online ones, five the seeded log entries.
    // Changing seededState means changing these numbers and also the summaries, footers and row
    // lists in the tests.
    ASSERT_TRUE(waitFor([&] { return store->machines().size() == 6 && store->audit().size() == 5; }));
    // savedKey answers at once that there is no saved key, so sessions fall back to the built-in
    // one. The saved password test expects exactly that key in its configuration.
    sessions = std::make_unique<SessionStore>(
        SessionStore::Options{.builtInKey = [] { return QString("chave-do-relay"); },
                              .savedKey = [](QObject*, auto reply) { reply(std::nullopt); }},
        nullptr);
    sessions->loadSavedKey();
    env.account = store.get();
    env.sessions = sessions.get();
    // No session window opens in these tests. The id is only recorded, and a test passes it to
    // sessions->take to see what the window would have received.
    env.openSession = [this](const QUuid& id) { opened.append(id); };
    panel = new MachinesPanel(env);
    window = fixture::host(panel, 1100, 720);
  }

  // The keyring outlives the test, so passwords saved for these six ids would reach the next one.
  // They are deleted after the window is closed and pending work has run, so that late work cannot
  // put one back.
  void TearDown() override {
    window->close();
    fixture::settle();
    for (const char* id :
         {"100000000001", "100000000002", "100000000003", "100000000004", "200000000001", "200000000002"})
      Keychain::deleteMachineCode(id);
  }

  // The row menu, as the panel builds it once the keyring has answered.
  std::unique_ptr<QMenu> menuFor(const QString& id) {
    QMenu* built = nullptr;
    // The callback may come after contextMenu has returned, hence the wait. The caller owns the
    // menu; if no answer comes, the test is marked failed and the pointer returned is null.
    panel->contextMenu(machine(id), [&](QMenu* menu) { built = menu; });
    EXPECT_TRUE(waitFor([&] { return built != nullptr; }));
    return std::unique_ptr<QMenu>(built);
  }

  QStringList rowIDs() const { return panel->shownIDs(); }
  // Returns a copy of the store's current entry. A missing id records a failure on each call, so
  // inside waitFor use it only for machines known to be in the store.
  cloud::Machine machine(const QString& id) const {
    for (const cloud::Machine& m : store->machines())
      if (m.id == id) return m;
    ADD_FAILURE() << "no machine " << id.toStdString();
    return {};
  }
  bool listed(const QString& id) const { return panel->shownIDs().contains(id); }
  // A point inside the row of this machine, away from its "Conectar", in the list's viewport.
  QPoint onRow(const QString& id) const {
    // A machine that is filtered out has no row to click, so the empty rectangle is reported here
    // with its id instead of as a click that did nothing.
    const QRect rect = panel->machineList()->rowRect(id);
    EXPECT_FALSE(rect.isEmpty()) << id.toStdString();
    return rect.topLeft() + QPoint(40, 15);
  }
  void clickRow(const QString& id) { QTest::mouseClick(list(), Qt::LeftButton, {}, onRow(id)); }
  void doubleClickRow(const QString& id) { QTest::mouseDClick(list(), Qt::LeftButton, {}, onRow(id)); }
  // An item view takes mouse events on its viewport, and rowRect is in the viewport's coordinates.
  // Key events go to the view itself.
  QWidget* list() const { return panel->machineList()->viewport(); }
  // The text must match exactly, the "…" of "Renomear…" included. Null means the menu has no such
  // entry, which the context menu test uses to show that one is absent.
  QAction* menuItem(QMenu* menu, const QString& text) const {
    for (QAction* action : menu->actions())
      if (action->text() == text) return action;
    return nullptr;
  }

  // Members are destroyed from the last to the first, so this order matters: the stores go before
  // the online machines, those close their sockets while the server still runs, and the server
  // ends before its state directory is removed.
  vn::testing::TempDir stateDir;
  std::unique_ptr<vn::testing::DevServer> server;
  std::vector<std::unique_ptr<OnlineMachine>> online;
  std::unique_ptr<AccountStore> store;
  std::unique_ptr<SessionStore> sessions;
  MainEnvironment env;
  QList<QUuid> opened;
  MachinesPanel* panel = nullptr;
  QWidget* window = nullptr;
};

TEST_F(MachinesPanelTest, SearchFilterAndOrderThroughTheControls) {
  EXPECT_EQ(panel->summaryText(), QString::fromUtf8("6 da Empresa Exemplo · 2 online"));
  // Default order: online machines first, each group by title. Offline that gives Caixa, the
  // nameless machine under a title made for it, sala 9, Sala 10. Case is ignored and numbers
  // compare by value; a plain text comparison would put Sala 10 before sala 9.
  EXPECT_EQ(rowIDs(), QStringList({"200000000002", "200000000001", "100000000004", "100000000003",
                                   "100000000002", "100000000001"}));
  EXPECT_EQ(panel->footerText(), QString::fromUtf8("6 máquinas"));
  fixture::screenshot(panel, "machines-list");

  // Each case sets search, filter and order anew, since the controls keep their state between
  // cases. "ze evora" finds sala 9 through its last user, Zé Évora, so the search also covers that
  // field and ignores accents and case. The last case finds nothing because Recepção is online
  // while the filter asks for offline, and its settings stay in force for the rest of the test.
  const struct {
    const char* query;
    // 0 shows every machine, 1 the online ones, 2 the offline ones.
    int filter;  // segment index
    // Must equal the text of a menu entry. An unknown text triggers nothing and leaves the order
    // of the case before.
    const char* order;
    QStringList rows;
    const char* footer;
  } cases[] = {
      {"ze evora", 0, "Online primeiro", {"100000000002"}, "1 de 6 máquinas"},
      {"COMPUTADOR 0003", 0, "Online primeiro", {"100000000003"}, "1 de 6 máquinas"},
      {"sala", 0, "Nome", {"100000000002", "100000000001"}, "2 de 6 máquinas"},
      {"", 1, "Nome", {"200000000002", "200000000001"}, "2 de 6 máquinas"},
      {"",
       2,
       "Último acesso",
       {"100000000001", "100000000002", "100000000004", "100000000003"},
       "4 de 6 máquinas"},
      {"recepcao", 2, "Nome", {}, "0 de 6 máquinas"},
  };
  for (const auto& c : cases) {
    // keyClicks adds to what is in the field, so the earlier query has to go first. For an empty
    // query this line is the whole step.
    panel->searchField()->clear();
    QTest::keyClicks(panel->searchField(), QString::fromUtf8(c.query));
    // The segment is picked by its place among the buttons found under "filter", so another button
    // there would shift the index.
    QTest::mouseClick(panel->findChild<QWidget*>("filter")->findChildren<QPushButton*>()[c.filter],
                      Qt::LeftButton);
    QMenu* menu = panel->findChild<QToolButton*>("order")->menu();
    for (QAction* action : menu->actions())
      if (action->text() == QString::fromUtf8(c.order)) action->trigger();
    EXPECT_EQ(rowIDs(), c.rows) << c.query;
    EXPECT_EQ(panel->footerText(), QString::fromUtf8(c.footer)) << c.query;
  }
  EXPECT_EQ(panel->findChild<QToolButton*>("order")->toolTip(), QString::fromUtf8("Ordenar: Nome"));
  auto* noMatch = panel->findChild<QWidget*>("noMatch");
  EXPECT_TRUE(noMatch->isVisible());
  // The message repeats the query as typed, without the accents of the machine's name, and names
  // the active filter, as either may be what hides the machine.
  EXPECT_EQ(noMatch->findChild<QLabel*>("message")->text(),
            QString::fromUtf8("Nenhuma máquina com “recepcao” em offline."));
  fixture::screenshot(panel, "machines-no-match");

  // Return with no match keeps the selection; with matches it selects the first shown.
  QTest::keyClick(panel->searchField(), Qt::Key_Return);
  // Nothing has been selected so far, so keeping the selection means it is still empty.
  EXPECT_EQ(panel->selected(), std::nullopt);
  QTest::mouseClick(panel->findChild<QToolButton*>("clearSearch"), Qt::LeftButton);
  EXPECT_EQ(panel->query(), "");
  QTest::keyClicks(panel->searchField(), "sala");
  QTest::keyClick(panel->searchField(), Qt::Key_Return);
  // Clearing the search left the offline filter and the order by name in force, so "sala" shows
  // sala 9 and then Sala 10, and the first is taken.
  EXPECT_EQ(panel->selected(), "100000000002");
  ASSERT_NE(panel->detail(), nullptr);
  EXPECT_TRUE(waitFor([&] { return panel->detail()->isVisible(); }));

  // The access log replaces the list; the list comes back as it was left, and Ctrl+F needs the list.
  QTest::mouseClick(panel->findChild<QToolButton*>("auditToggle"), Qt::LeftButton);
  EXPECT_TRUE(panel->showAudit());
  ASSERT_NE(panel->auditList(), nullptr);
  // The whole log, with the entry that belongs to no machine, and not narrowed by the selected
  // machine or the search.
  EXPECT_EQ(panel->auditList()->count(), 5);
  EXPECT_FALSE(panel->searchField()->isVisible());
  // Takes the focus off the search field first, so that a focused field afterwards can only be the
  // work of Ctrl+F. The same step comes before the second try below.
  window->setFocus();
  QTest::keySequence(window, QKeySequence::Find);
  EXPECT_FALSE(panel->searchField()->hasFocus());
  fixture::screenshot(panel, "machines-access-log");
  QTest::mouseClick(panel->findChild<QToolButton*>("auditToggle"), Qt::LeftButton);
  EXPECT_EQ(panel->query(), "sala");
  EXPECT_EQ(panel->filter(), MachineFilter::offline);
  EXPECT_EQ(panel->order(), MachineOrder::name);
  EXPECT_EQ(panel->selected(), "100000000002");
  window->setFocus();
  QTest::keySequence(window, QKeySequence::Find);
  EXPECT_TRUE(waitFor([&] { return panel->searchField()->hasFocus(); }));
}

TEST_F(MachinesPanelTest, DetailPaneAndSelection) {
  ASSERT_TRUE(listed("100000000001"));
  clickRow("100000000001");
  ASSERT_EQ(panel->selected(), "100000000001");
  ASSERT_NE(panel->detail(), nullptr);
  const auto info = panel->detail()->infoRows();
  // Ids are shown in groups of three digits, while the model, the keyring and the clipboard use
  // the twelve digits without blanks.
  EXPECT_EQ(info[0], qMakePair(QString("ID"), QString("100 000 000 001")));
  EXPECT_EQ(info[1], qMakePair(QString("Sistema"), QString("Windows")));
  EXPECT_EQ(info.last(), qMakePair(QString("Por"), QString("joao@tembrix.test")));
  // Only this machine's accesses, in the log's order (newest first from the cloud).
  const QStringList lines = panel->detail()->accessLines();
  // Three of the five entries name this machine: 7200 s ago ana, 8000 s ago the end of joao's
  // access, 9000 s ago its start. A person is shown by the part of the address before the "@", and
  // what follows the line break is not compared.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8("ana · acesso\n")));
  EXPECT_TRUE(lines[1].startsWith(QString::fromUtf8("joao · fim\n")));
  fixture::screenshot(panel, "machines-detail");

  // A selected machine hidden by the search keeps its pane; selecting it again closes the pane.
  QTest::keyClicks(panel->searchField(), "caixa");
  EXPECT_NE(panel->detail(), nullptr);
  // The row must be back in the list before it can be clicked, and "caixa" had filtered it out.
  panel->setQuery({});
  clickRow("100000000001");
  EXPECT_EQ(panel->selected(), std::nullopt);
  EXPECT_EQ(panel->detail(), nullptr);

  clickRow("100000000004");
  ASSERT_NE(panel->detail(), nullptr);
  EXPECT_TRUE(panel->detail()->infoRows().contains(
      qMakePair(QString("Reinstalada"), QString("ID antigo 099 999 999 999"))));
  // The pane's own remove clears the selection at once and the machine leaves after the refresh.
  QTest::mouseClick(panel->detail()->findChild<QPushButton*>("remove"), Qt::LeftButton);
  EXPECT_EQ(panel->selected(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return store->machines().size() == 5; }));
  // The selection is gone at once, but the pane and the row may follow later, so both are polled.
  ASSERT_TRUE(waitFor([&] { return panel->detail() == nullptr && !listed("100000000004"); }));
}

TEST_F(MachinesPanelTest, RowsWorkByKeyboardAndForScreenReaders) {
  // Read once, before anything is selected: ids[0] is Estoque, ids[1] Recepção and ids[2] Caixa.
  // The key presses below are checked against this order.
  const QStringList ids = rowIDs();
  ASSERT_GE(ids.size(), 3);
  MachineListView* view = panel->machineList();
  QAccessibleInterface* described = QAccessible::queryAccessibleInterface(view);
  ASSERT_NE(described, nullptr);
  EXPECT_EQ(described->role(), QAccessible::List);
  QAccessibleInterface* first = described->child(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->role(), QAccessible::ListItem);
  // Compared with the panel's own title function and not with the name, which may be empty.
  EXPECT_EQ(first->text(QAccessible::Name), MachinesPanel::title(machine(ids[0])));
  EXPECT_EQ(described->childCount(), ids.size());

  // Space selects and clears; the arrows move the selection with the current row.
  view->setFocus(Qt::TabFocusReason);
  // Focus can arrive after the call, and a key sent earlier could miss the view. The Tab reason
  // goes with the keyboardFocus check on the next line.
  ASSERT_TRUE(waitFor([&] { return view->hasFocus(); }));
  EXPECT_TRUE(view->keyboardFocus());
  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_EQ(panel->selected(), ids[0]);
  QTest::keyClick(view, Qt::Key_Down);
  EXPECT_EQ(panel->selected(), ids[1]);
  QTest::keyClick(view, Qt::Key_Down);
  EXPECT_EQ(panel->selected(), ids[2]);
  QTest::keyClick(view, Qt::Key_Up);
  EXPECT_EQ(panel->selected(), ids[1]);
  // Space clears the selection but not the current row, which stays at ids[1]. That is why the
  // next Up selects ids[0].
  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_EQ(panel->selected(), std::nullopt);
  QTest::keyClick(view, Qt::Key_Up);
  EXPECT_EQ(panel->selected(), ids[0]);
  QTest::keyClick(view, Qt::Key_Up);  // the top row: nothing above
  EXPECT_EQ(panel->selected(), ids[0]);

  // Return connects as a double click does: the connect sheet for a machine without a saved password.
  const int recepcao = view->machineModel()->rowOf("200000000001");
  ASSERT_GE(recepcao, 0);
  // With a saved password of eight characters Return would open the session directly and no sheet
  // would appear.
  Keychain::deleteMachineCode("200000000001");
  view->setCurrentIndex(view->model()->index(recepcao, 0));
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(
      waitFor([&] { return panel->connectSheet() != nullptr && panel->connectSheet()->isVisible(); }));
  EXPECT_EQ(panel->connectSheet()->machine().id, "200000000001");
  QTest::keyClick(panel->connectSheet(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return panel->connectSheet() == nullptr; }));
}

// Only a saved password of exactly eight characters connects without asking. With none, or with
// seven or nine characters, the sheet opens with an empty field, and cancelling it leaves the
// saved value as it was.
TEST_F(MachinesPanelTest, SavedPasswordsOfSevenEightAndNineCharacters) {
  const struct {
    const char* saved;
    bool opensAtOnce;
  } cases[] = {{nullptr, false}, {"1234567", false}, {"12345678", true}, {"123456789", false}};
  for (const auto& c : cases) {
    Keychain::deleteMachineCode("200000000001");
    if (c.saved != nullptr) Keychain::saveMachineCode("200000000001", c.saved);
    // Ids from an earlier case would make the size checks below pass or fail for the wrong reason.
    opened.clear();
    ASSERT_TRUE(listed("200000000001"));
    doubleClickRow("200000000001");
    if (c.opensAtOnce) {
      ASSERT_TRUE(waitFor([&] { return opened.size() == 1; })) << c.saved;
      EXPECT_EQ(panel->connectSheet(), nullptr);
      std::optional<SessionConfig> config = sessions->take(opened[0]);
      ASSERT_TRUE(config.has_value());
      EXPECT_EQ(config->relay, q(server->relayUrl()));
      EXPECT_EQ(config->accessKey, "chave-do-relay");
      EXPECT_EQ(config->computerID, "200000000001");
      EXPECT_EQ(config->code, "12345678");
      // The session carries the token of the signed-in account. "-" takes the place of a missing
      // token so the comparison has a value to fail on.
      EXPECT_EQ(config->token, store->token().value_or("-"));
      EXPECT_FALSE(config->remember);
    } else {
      ASSERT_TRUE(
          waitFor([&] { return panel->connectSheet() != nullptr && panel->connectSheet()->isVisible(); }));
      EXPECT_TRUE(opened.isEmpty()) << (c.saved ? c.saved : "none");
      EXPECT_EQ(panel->connectSheet()->machine().id, "200000000001");
      EXPECT_EQ(panel->connectSheet()->passwordField()->text(), "");
      QTest::keyClick(panel->connectSheet(), Qt::Key_Escape);
      ASSERT_TRUE(waitFor([&] { return panel->connectSheet() == nullptr; }));
      EXPECT_EQ(keychain_sync::machineCode("200000000001"),
                c.saved ? std::optional<QString>(c.saved) : std::nullopt);
    }
  }
}

TEST_F(MachinesPanelTest, ConnectSheetWithAndWithoutRemembering) {
  for (bool remember : {true, false}) {
    // Seven characters are too few to connect directly, so the sheet opens although a password is
    // saved. It also leaves something in the keyring that must be gone when the box is unchecked.
    Keychain::saveMachineCode("200000000002", "1234567");
    opened.clear();
    panel->requestConnect(machine("200000000002"));
    ASSERT_TRUE(
        waitFor([&] { return panel->connectSheet() != nullptr && panel->connectSheet()->isVisible(); }));
    ConnectSheet* sheet = panel->connectSheet();
    sheet->rememberBox()->setChecked(remember);
    // The blank is typed on purpose: the session must get the eight digits without it, 87654321.
    QTest::keyClicks(sheet->passwordField()->entry(), "8765 4321");
    if (!remember) fixture::screenshot(sheet, "machines-connect-sheet");
    QTest::keyClick(sheet->passwordField()->entry(), Qt::Key_Return);
    // There is no wait here: handling Return already opens the session, while the sheet may take
    // longer to go away.
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(waitFor([&] { return panel->connectSheet() == nullptr; }));
    std::optional<SessionConfig> config = sessions->take(opened[0]);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->code, "87654321");
    EXPECT_EQ(config->remember, remember);
    // Without remembering, the old saved password is gone before the window opens.
    EXPECT_EQ(keychain_sync::machineCode("200000000002").has_value(), remember);
  }
}

TEST_F(MachinesPanelTest, ContextMenuForgetCopyRemoveAndRename) {
  Keychain::saveMachineCode("100000000002", "11112222");
  std::unique_ptr<QMenu> withSaved = menuFor("100000000002");
  std::unique_ptr<QMenu> without = menuFor("100000000001");
  QStringList items;
  // Separators have no text, so they become "-" to make their position part of the comparison.
  for (QAction* action : withSaved->actions())
    items.append(action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(items, QStringList({"Conectar", "Esquecer a senha salva", QString::fromUtf8("Renomear…"),
                                "Copiar ID", "-", "Remover da lista"}));
  EXPECT_EQ(menuItem(without.get(), "Esquecer a senha salva"), nullptr);
  menuItem(withSaved.get(), "Esquecer a senha salva")->trigger();
  EXPECT_EQ(keychain_sync::machineCode("100000000002"), std::nullopt);
  menuItem(without.get(), "Copiar ID")->trigger();
  EXPECT_TRUE(waitFor([] { return QApplication::clipboard()->text() == "100000000001"; }));

  // Removing another machine keeps the selection; removing the selected one clears it.
  panel->select("100000000001");
  // Saved only so that the removal can be seen to delete the machine's password too.
  Keychain::saveMachineCode("100000000003", "99990000");
  // The last entry is "Remover da lista", as the comparison above shows. The temporary menu is
  // destroyed at the end of this statement, so the removal, which ends later in the store, must
  // not depend on it.
  menuFor("100000000003")->actions().last()->trigger();
  EXPECT_EQ(panel->selected(), "100000000001");
  EXPECT_EQ(keychain_sync::machineCode("100000000003"), std::nullopt);
  // Waits for the first removal to arrive before the second starts, so that the counts five and
  // four each belong to one removal.
  ASSERT_TRUE(waitFor([&] { return store->machines().size() == 5; }));
  menuFor("100000000001")->actions().last()->trigger();
  EXPECT_EQ(panel->selected(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return store->machines().size() == 4; }));
  EXPECT_EQ(rowIDs(), QStringList({"200000000002", "200000000001", "100000000004", "100000000002"}));

  // Rename: the sheet opens with the current name, closes on Return, and the list shows the new name.
  menuItem(menuFor("100000000002").get(), QString::fromUtf8("Renomear…"))->trigger();
  ASSERT_TRUE(waitFor([&] { return panel->renameSheet() != nullptr && panel->renameSheet()->isVisible(); }));
  EXPECT_EQ(panel->renameSheet()->nameField()->text(), "sala 9");
  panel->renameSheet()->nameField()->setText(QString::fromUtf8("Sala 9 — fundos"));
  QTest::keyClick(panel->renameSheet()->nameField()->entry(), Qt::Key_Return);
  // The sheet is gone as soon as Return is handled, without waiting for the cloud. The new name
  // reaches the store and then the list later, hence the two waits.
  EXPECT_EQ(panel->renameSheet(), nullptr);
  ASSERT_TRUE(waitFor([&] { return machine("100000000002").name == QString::fromUtf8("Sala 9 — fundos"); }));
  ASSERT_TRUE(waitFor([&] {
    // The row is looked up again on each poll, since a refresh may move it or leave it out for a
    // moment.
    const int row = panel->machineList()->machineModel()->rowOf("100000000002");
    return row >= 0 && panel->machineList()->model()->index(row, 0).data().toString() ==
                           QString::fromUtf8("Sala 9 — fundos");
  }));
}

TEST_F(MachinesPanelTest, RefreshesWhileShownAndStopsWhenHidden) {
  // Set before the window is hidden and shown again, because the loop that starts on showing is
  // the one that takes the new pause.
  panel->setRefreshInterval(std::chrono::milliseconds(100));
  window->hide();
  window->show();  // a new loop with the short pause
  // Nothing in the test asks the panel to reload, so this machine can appear only through the
  // refresh loop.
  OnlineMachine arrived(*server, "300000000001", "Nova", "windows");
  ASSERT_TRUE(waitFor([&] { return listed("300000000001"); }));
  EXPECT_EQ(panel->summaryText(), QString::fromUtf8("7 da Empresa Exemplo · 3 online"));

  window->hide();
  // Lets a request already under way finish, so that it cannot bring in the machine registered
  // next.
  fixture::settle(std::chrono::milliseconds(150));
  OnlineMachine unseen(*server, "300000000002", "Depois", "windows");
  // Six pauses of 100 ms: a loop still running would have fetched the eighth machine by now, and
  // the store would no longer hold seven.
  fixture::settle(std::chrono::milliseconds(600));
  EXPECT_EQ(store->machines().size(), 7);
}

TEST_F(MachinesPanelTest, EmptyCompanyShowsTheEmptyState) {
  server->addOrg("Vazia Ltda", "outra-chave");
  const auto lonely =
      server->createAccount({.email = fixture::uniqueEmail("so"), .role = "admin", .org = "Vazia Ltda"});
  auto other = fixture::storeFor(*server);
  // Both stores use the same keyring, so the session saved there is deleted before the second
  // account signs in.
  Keychain::deleteSession();
  ASSERT_TRUE(fixture::signIn(*other, *server, lonely.email));
  env.account = other.get();
  auto* empty = new MachinesPanel(env);
  QWidget* emptyWindow = fixture::host(empty, 900, 600);
  EXPECT_TRUE(empty->findChild<QWidget*>("emptyAll")->isVisible());
  // With no machine to take it from, the company's name has to come from the account.
  EXPECT_EQ(empty->summaryText(), QString::fromUtf8("0 da Vazia Ltda · 0 online"));
  fixture::screenshot(empty, "machines-empty");
  // The panel works on other, a local of this test, so its window must be closed before the
  // function ends.
  emptyWindow->close();
}

}  // namespace
