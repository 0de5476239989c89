// The team panel and the invitation sheet against the devtools cloud, as the owner, an
// administrator and a technician: rows and their actions, blocking, resetting an access, and
// invitation codes shown in groups and copied whole.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "account/glass_field.h"
#include "account/team_panel.h"
#include "kit/theme.h"
#include "tests/account/fixture.h"
#include "tests/support/devserver.h"

namespace {

using fixture::q;
using fixture::waitFor;

// One server serves the whole suite and keeps what earlier tests did to it, while each test gets
// an empty in-memory Keychain. A test calls openAs with the account whose view it checks; that
// signs in, builds the panel and, for a manager, waits for the team to arrive. It then clicks
// buttons found by object name in the rows, dialogs and sheets, and compares the texts with what
// the cloud answered. As the accounts are shared, the technician who gets blocked is unblocked
// again, and successful invitations go to fresh addresses.
class TeamPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture::ensureApp();
    server = new vn::testing::DevServer();
    // The company must exist before the outsider is created in it. Accounts made without an org
    // land in Empresa Exemplo, as the rows' detail texts show.
    server->addOrg("Outra Empresa", "outra-chave");
    admin = server->createAccount({.email = "admin@tembrix.test", .role = "admin"});
    tech = server->createAccount({.email = "tecnico@tembrix.test", .role = "tecnico"});
    blocked = server->createAccount({.email = "bloqueado@tembrix.test", .role = "tecnico"});
    server->setBlocked(blocked.email, true);
    outsider =
        server->createAccount({.email = "fora@tembrix.test", .role = "tecnico", .org = "Outra Empresa"});
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The store has to be in place before openAs signs in, so that the session goes to memory and
  // not to the keyring, and so that no test starts with the session of the one before.
  void SetUp() override {
    secrets = std::make_shared<fixture::MemorySecrets>();
    Keychain::setStore(secrets);
  }
  // The in-memory store is taken away last, after the window is closed and pending work has run,
  // so that late work still finds it. window is null if the test did not get as far as a panel.
  void TearDown() override {
    if (window != nullptr) window->close();
    fixture::settle();
    Keychain::setStore(nullptr);
  }

  // Returns void because the ASSERT macros need it. Call it first in a test: store, panel and
  // window are set here.
  void openAs(const std::string& email) {
    store = fixture::storeFor(*server);
    ASSERT_TRUE(fixture::signIn(*store, *server, email));
    env.account = store.get();
    panel = new TeamPanel(env);
    window = fixture::host(panel, 980, 640);
    // A technician's team stays empty, so waiting for it would run into the time limit. Only
    // managers have a list to wait for.
    if (store->isManager()) {
      ASSERT_TRUE(waitFor([&] { return !store->team().isEmpty(); }));
    }
    fixture::settle();
  }
  // Finds the row by its object name and returns null when the person is not listed. The tests
  // look a row up again after each wait instead of keeping the pointer, since a reload may replace
  // the rows.
  QWidget* rowOf(const std::string& email) const {
    for (QWidget* row : panel->memberRows())
      if (row->objectName() == q("member:" + email)) return row;
    return nullptr;
  }
  // Uses the row without checking it, so callers first make sure that rowOf is not null.
  QString statusOf(const std::string& email) const {
    return rowOf(email)->findChild<QLabel*>("status")->text();
  }

  static vn::testing::DevServer* server;
  static vn::testing::DevAccount admin, tech, blocked, outsider;
  std::shared_ptr<fixture::MemorySecrets> secrets;
  std::unique_ptr<AccountStore> store;
  MainEnvironment env;
  TeamPanel* panel = nullptr;
  QWidget* window = nullptr;
};

// Static members need a definition outside the class. The server is created in SetUpTestSuite and
// not here, because the application must exist first.
vn::testing::DevServer* TeamPanelTest::server = nullptr;
vn::testing::DevAccount TeamPanelTest::admin, TeamPanelTest::tech, TeamPanelTest::blocked,
    TeamPanelTest::outsider;

// Matching is exact, case included. Only "tecnico" gets the plain person symbol, and other roles
// get the shield. For words it is the other way round: "dono" and "admin" have their own and the
// rest read "técnico". So "Tecnico" has the shield but the word "técnico".
TEST(TeamWords, RolesAndStatuses) {
  fixture::ensureApp();
  const struct {
    const char* role;
    const char* symbol;
    const char* word;
  } roles[] = {{"dono", "person.badge.shield.checkmark.fill", "dono"},
               {"admin", "person.badge.shield.checkmark.fill", "administrador"},
               {"tecnico", "person.fill", "técnico"},
               {"Tecnico", "person.badge.shield.checkmark.fill", "técnico"},
               {"suporte", "person.badge.shield.checkmark.fill", "técnico"}};
  for (const auto& r : roles) {
    EXPECT_EQ(TeamPanel::roleSymbol(r.role), r.symbol) << r.role;
    EXPECT_EQ(TeamPanel::roleWord(r.role), QString::fromUtf8(r.word)) << r.role;
  }
  EXPECT_EQ(TeamPanel::statusColor("ativo"), Theme::mint());
  EXPECT_EQ(TeamPanel::statusColor("bloqueado"), Theme::coral());
  EXPECT_EQ(TeamPanel::statusColor("convidado"), Theme::orange());
  // The capital letter makes this an unknown status, and unknown ones get the same orange as an
  // open invitation.
  EXPECT_EQ(TeamPanel::statusColor("Ativo"), Theme::orange());
}

TEST_F(TeamPanelTest, OwnerSeesEveryoneAndResetsAnAccess) {
  openAs(server->owner().email);
  EXPECT_EQ(panel->findChild<QLabel*>("subtitle")->text(),
            QString::fromUtf8("Todas as empresas · você é o dono da plataforma"));
  // The outsider belongs to another company, so this row shows that the owner's list spans
  // companies. The administrator's test checks the opposite.
  ASSERT_NE(rowOf(outsider.email), nullptr);
  // No actions on one's own row, the owner's included.
  QWidget* own = rowOf(server->owner().email);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->findChild<QPushButton*>("reset"), nullptr);
  EXPECT_EQ(own->findChild<QPushButton*>("block"), nullptr);
  EXPECT_EQ(own->findChild<QLabel*>("detail")->text(), QString::fromUtf8("Empresa Exemplo · dono"));
  EXPECT_EQ(rowOf(admin.email)->findChild<QLabel*>("detail")->text(),
            QString::fromUtf8("Empresa Exemplo · administrador"));
  EXPECT_NE(rowOf(admin.email)->findChild<QPushButton*>("reset"), nullptr);
  // The one button serves both directions, and its text follows the member's status.
  EXPECT_EQ(rowOf(blocked.email)->findChild<QPushButton*>("block")->text(), "Desbloquear");
  EXPECT_EQ(rowOf(tech.email)->findChild<QPushButton*>("block")->text(), "Bloquear");
  fixture::screenshot(panel, "team-owner");

  // Cancelling the confirmation changes nothing.
  QTest::mouseClick(rowOf(outsider.email)->findChild<QPushButton*>("reset"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->resetDialog() != nullptr && panel->resetDialog()->isVisible(); }));
  EXPECT_EQ(panel->resetDialog()->text(), q("Redefinir o acesso de " + outsider.email + "?"));
  EXPECT_EQ(panel->resetting()->email, q(outsider.email));
  fixture::screenshot(panel->resetDialog(), "team-reset-confirm");
  panel->resetDialog()->reject();
  // Polled, because the person waiting for a reset may be cleared only after reject has returned.
  ASSERT_TRUE(waitFor([&] { return !panel->resetting().has_value(); }));
  EXPECT_EQ(panel->inviteAlert(), nullptr);

  // Return in the confirmation cancels, whether the focus is where the dialog put it or on "Redefinir".
  for (bool onConfirm : {false, true}) {
    SCOPED_TRACE(onConfirm ? "focus on Redefinir" : "initial focus");
    QTest::mouseClick(rowOf(outsider.email)->findChild<QPushButton*>("reset"), Qt::LeftButton);
    ASSERT_TRUE(
        waitFor([&] { return panel->resetDialog() != nullptr && panel->resetDialog()->isVisible(); }));
    QMessageBox* dialog = panel->resetDialog();
    auto* confirm = dialog->findChild<QPushButton*>("confirm");
    if (onConfirm) confirm->setFocus();
    // Connected before the key is sent. The list must end up with exactly one entry, so it tells a
    // click on "Cancelar" from a dialog that closed in some other way, and from a second click.
    QStringList clicked;
    QObject::connect(dialog, &QMessageBox::buttonClicked,
                     [&](QAbstractButton* b) { clicked.append(b->text()); });
    // The key goes to the child that has the focus, as a real key press would. If no child has it,
    // the dialog itself gets the key.
    QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !panel->resetting().has_value(); }));
    EXPECT_EQ(clicked, QStringList{"Cancelar"});
    EXPECT_EQ(panel->inviteAlert(), nullptr);
  }

  // "Redefinir" closes the dialog before the answer, then the new code comes in an alert.
  QTest::mouseClick(rowOf(outsider.email)->findChild<QPushButton*>("reset"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->resetDialog() != nullptr && panel->resetDialog()->isVisible(); }));
  QTest::mouseClick(panel->resetDialog()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
  // Checked without a wait: the click itself clears the person, while the code still has to come
  // from the cloud.
  EXPECT_FALSE(panel->resetting().has_value());
  ASSERT_TRUE(waitFor([&] { return panel->inviteAlert() != nullptr && panel->inviteAlert()->isVisible(); }));
  ASSERT_TRUE(panel->newInvite().has_value());
  // Kept in a local because the click on "copy" drops newInvite, and the clipboard is compared
  // afterwards.
  const QString code = panel->newInvite()->code;
  EXPECT_EQ(panel->inviteAlert()->windowTitle(), "Convite novo");
  EXPECT_EQ(panel->inviteAlert()->text(), "Convite novo");
  EXPECT_EQ(panel->inviteAlert()->informativeText(),
            q("Passe para " + outsider.email + ": convite ") + code +
                QString::fromUtf8(" (vale 24 horas). No app: Primeiro acesso com convite."));
  fixture::screenshot(panel->inviteAlert(), "team-new-invite");
  QTest::mouseClick(panel->inviteAlert()->findChild<QPushButton*>("copy"), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return QApplication::clipboard()->text() == code; }));
  EXPECT_FALSE(panel->newInvite().has_value());
  // The alert shows and copies the code in one piece, unlike the invitation sheet, which groups it
  // on screen.
  EXPECT_FALSE(code.contains(' '));

  // A reset the server refuses shows the error line and no alert.
  cloud::Member ghost{"ninguem@tembrix.test", "Empresa Exemplo", "tecnico", "ativo"};
  panel->askReset(ghost);
  panel->confirmReset();
  ASSERT_TRUE(waitFor([&] { return panel->errorLine()->isVisible(); }));
  EXPECT_EQ(panel->errorLine()->text(), QString::fromUtf8("Pessoa não encontrada"));
  // Gives a late answer time to arrive, so that the missing invitation is a result and not just a
  // check made too early.
  fixture::settle();
  EXPECT_FALSE(panel->newInvite().has_value());
}

TEST_F(TeamPanelTest, AdministratorBlocksAndUnblocksButCannotReset) {
  openAs(admin.email);
  EXPECT_EQ(panel->findChild<QLabel*>("subtitle")->text(), QString::fromUtf8("Técnicos da Empresa Exemplo"));
  EXPECT_EQ(rowOf(outsider.email), nullptr);
  // Resetting is for the owner alone, so no row offers it here, not even those of the technicians
  // whom the administrator may block.
  for (QWidget* row : panel->memberRows())
    EXPECT_EQ(row->findChild<QPushButton*>("reset"), nullptr);
  EXPECT_EQ(rowOf(admin.email)->findChild<QPushButton*>("block"), nullptr);

  QTest::mouseClick(rowOf(tech.email)->findChild<QPushButton*>("block"), Qt::LeftButton);
  // A reload may leave the list without this row for a moment, and statusOf would then follow a
  // null pointer, hence the check before it.
  ASSERT_TRUE(waitFor([&] { return rowOf(tech.email) != nullptr && statusOf(tech.email) == "bloqueado"; }));
  EXPECT_EQ(rowOf(tech.email)->findChild<QPushButton*>("block")->text(), "Desbloquear");
  fixture::screenshot(panel, "team-admin");
  // This also puts the shared technician account back to active for the tests that use it after
  // this one.
  QTest::mouseClick(rowOf(tech.email)->findChild<QPushButton*>("block"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return rowOf(tech.email) != nullptr && statusOf(tech.email) == "ativo"; }));

  // Blocking the owner is refused: the list stays and the error line says why.
  QTest::mouseClick(rowOf(server->owner().email)->findChild<QPushButton*>("block"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->errorLine()->isVisible(); }));
  EXPECT_EQ(panel->errorLine()->text(), QString::fromUtf8("Permissão negada"));
  // The refused request must not have changed the row, so the owner still reads as active.
  EXPECT_EQ(statusOf(server->owner().email), "ativo");
}

TEST_F(TeamPanelTest, TechnicianSeesAnEmptyList) {
  openAs(tech.email);
  // openAs had no list to wait for with this account, so the test allows extra time for rows that
  // should not come.
  fixture::settle(std::chrono::milliseconds(300));
  EXPECT_TRUE(panel->memberRows().isEmpty());
  EXPECT_EQ(panel->findChild<QLabel*>("subtitle")->text(), QString::fromUtf8("Técnicos da Empresa Exemplo"));
}

TEST_F(TeamPanelTest, OwnerInvitesIntoAnotherCompany) {
  openAs(server->owner().email);
  // Set directly in the store to have an old error on show without a failing request. The panel's
  // line must follow at once.
  store->setError(QString("erro antigo"));
  ASSERT_TRUE(panel->errorLine()->isVisible());
  QTest::mouseClick(panel->findChild<QPushButton*>("invite"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->inviteSheet() != nullptr && panel->inviteSheet()->isVisible(); }));
  InviteSheet* sheet = panel->inviteSheet();
  // Opening clears an earlier error, here and behind.
  EXPECT_EQ(store->error(), std::nullopt);
  EXPECT_FALSE(panel->errorLine()->isVisible());
  ASSERT_NE(sheet->orgField(), nullptr);
  EXPECT_EQ(sheet->orgField()->text(), "Empresa Exemplo");
  EXPECT_EQ(sheet->role(), "tecnico");

  // The address needs an "@" and nothing else, so "x@" and "@" pass. The company must hold more
  // than spaces and tabs; a line break counts as content, so " \n " passes while "   \t " does
  // not.
  const struct {
    const char* email;
    const char* org;
    bool enabled;
  } cases[] = {{"semarroba", "Nova", false},     {"x@", "Nova", true}, {"@", "Nova", true},
               {"x@y", "   \t ", false},         {"x@y", "", false},   {"x@y", " \n ", true},
               {"x@y", "  Nova Empresa  ", true}};
  for (const auto& c : cases) {
    sheet->emailField()->setText(c.email);
    sheet->orgField()->setText(c.org);
    EXPECT_EQ(sheet->submitButton()->isEnabled(), c.enabled) << c.email << "/" << c.org;
  }
  // Return does nothing while the button is disabled.
  sheet->emailField()->setText("semarroba");
  // The last case left a valid company in the field, so the address alone keeps the button
  // disabled here.
  QTest::keyClick(sheet->emailField()->entry(), Qt::Key_Return);
  EXPECT_FALSE(sheet->code().has_value());
  EXPECT_TRUE(sheet->isVisible());

  const std::string invitee = fixture::uniqueEmail("nova");
  sheet->emailField()->setText(q(invitee));
  // Changes the role from the default "tecnico", so that the row's detail text later proves the
  // choice was sent. The company sent is still "  Nova Empresa  " from the last case above.
  QTest::mouseClick(sheet->findChild<QPushButton*>("role:admin"), Qt::LeftButton);
  EXPECT_EQ(sheet->role(), "admin");
  fixture::screenshot(sheet, "invite-form");
  QTest::keyClick(sheet->emailField()->entry(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return sheet->code().has_value(); }))
      << store->error().value_or("").toStdString();
  const QString code = *sheet->code();
  // Grouped in fives on screen, copied whole.
  QStringList groups = sheet->codeLabel()->text().split(' ');
  // At least two groups, or the loop below would check nothing. It stops before the last group,
  // which may be shorter: twelve characters would give 5, 5 and 2.
  ASSERT_GE(groups.size(), 2);
  for (qsizetype i = 0; i + 1 < groups.size(); ++i)
    EXPECT_EQ(groups[i].size(), 5);
  EXPECT_EQ(groups.join(""), code);
  fixture::screenshot(sheet, "invite-result");
  QTest::mouseClick(sheet->copyButton(), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return QApplication::clipboard()->text() == code; }));
  // Copying leaves the sheet open; it is closed by Return further down.
  EXPECT_TRUE(sheet->isVisible());
  // The member is already listed behind the sheet (the cloud trims the company it was sent).
  ASSERT_NE(rowOf(invitee), nullptr);
  EXPECT_EQ(rowOf(invitee)->findChild<QLabel*>("detail")->text(),
            QString::fromUtf8("Nova Empresa · administrador"));
  EXPECT_EQ(statusOf(invitee), "convidado");
  QTest::keyClick(sheet, Qt::Key_Return);
  // Either state counts as closed, whether the panel has dropped the sheet or merely hidden it.
  ASSERT_TRUE(waitFor([&] { return panel->inviteSheet() == nullptr || !panel->inviteSheet()->isVisible(); }));
}

TEST_F(TeamPanelTest, AdministratorInvitesIntoTheirOwnCompanyAndSeesFailures) {
  openAs(admin.email);
  QTest::mouseClick(panel->findChild<QPushButton*>("invite"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->inviteSheet() != nullptr && panel->inviteSheet()->isVisible(); }));
  InviteSheet* sheet = panel->inviteSheet();
  // An administrator gets no company field. The invitation goes to their own company, which the
  // new row's detail text confirms at the end.
  EXPECT_EQ(sheet->orgField(), nullptr);
  // An address that already has access: the form stays as typed with the error under the role.
  sheet->emailField()->setText(q(tech.email));
  QTest::mouseClick(sheet->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return sheet->errorLabel()->isVisible(); }));
  EXPECT_EQ(sheet->errorLabel()->text(), QString::fromUtf8("Este e-mail já tem acesso"));
  EXPECT_EQ(sheet->emailField()->text(), q(tech.email));
  EXPECT_FALSE(sheet->code().has_value());
  fixture::screenshot(sheet, "invite-error");

  const std::string invitee = fixture::uniqueEmail("tec");
  sheet->emailField()->setText(q(invitee));
  // The second try uses the same sheet, with only the address changed, so this also shows that a
  // failure does not block the form and that a success hides the old error.
  QTest::mouseClick(sheet->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return sheet->code().has_value(); }));
  EXPECT_FALSE(sheet->errorLabel()->isVisible());
  ASSERT_NE(rowOf(invitee), nullptr);
  EXPECT_EQ(rowOf(invitee)->findChild<QLabel*>("detail")->text(),
            QString::fromUtf8("Empresa Exemplo · técnico"));
  // Escape-free close through "Concluir".
  QTest::mouseClick(sheet->findChild<QPushButton*>("done"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->inviteSheet() == nullptr || !panel->inviteSheet()->isVisible(); }));
}

}  // namespace
