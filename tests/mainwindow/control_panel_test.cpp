// The connect panel: what its digit fields keep when typed into or pasted into, where Return takes
// the keyboard, what it refuses, and what a connect hands to the session store.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/account_store.h"
#include "kit/kit.h"
#include "kit/theme.h"
#include "mainwindow/control_panel.h"
#include "tests/mainwindow/widget_fixture.h"

namespace {

// Each test gets a fresh panel wired to a real session store. Opening a session only records its
// id in opened, so a test can count connects and redeem the id through the store.
class ControlPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureWidgetApp();
    // Clearing comes before the relay is set, or it would wipe that setting. The spaces and
    // trailing slashes are deliberate: the connect test expects them gone.
    clearDefaults();
    UserDefaults::setRelay(QStringLiteral("  ws://127.0.0.1:4000//  "));
    sessions = std::make_unique<SessionStore>(
        SessionStore::Options{[] { return QString(); }, [](QObject*, auto reply) { reply(std::nullopt); }});
    sessions->setAccessKey(QStringLiteral("chave"));
    env = {sessions.get(), &agent, &account, [this](const QUuid& id) { opened.append(id); }, {}};
    panel = std::make_unique<ControlPanel>(env);
    panel->resize(760, 680);
    panel->show();
    // Focus needs an active window, and the pending events must be handled before a test asks
    // which field has the keyboard.
    QApplication::setActiveWindow(panel.get());
    QCoreApplication::processEvents();
  }

  // Replaces the field's whole text, as an edit by the user does.
  static void edit(DigitField* field, const QString& text) {
    field->editor()->setFocus();
    // With everything selected, insert replaces the old text in one edit, so a long string arrives
    // as a paste would.
    field->editor()->selectAll();
    field->editor()->insert(text);
  }

  AccountStore account{AccountStore::Options{[] { return std::optional<QString>(); }}};
  AgentController agent;
  std::unique_ptr<SessionStore> sessions;
  MainEnvironment env;
  QList<QUuid> opened;
  // Declared last so that it is destroyed first, while the store, agent and account that env
  // points to still exist.
  std::unique_ptr<ControlPanel> panel;
};

TEST_F(ControlPanelTest, FieldsKeepAsciiDigitsOnlyAndShowThemGrouped) {
  EXPECT_EQ(panel->focus(), ControlPanel::Field::id);
  struct Case {
    QString typed;
    QString id;
    QString shown;
  };
  // The ID is shown in groups of three, so 12345 reads "123 45"; the password further down is
  // grouped in fours. The spaces belong to the display only and never reach computerID() or
  // code().
  const Case cases[] = {
      {"12a3", "123", "123"},
      {"1 2-3.4/5", "12345", "123 45"},
      {QString::fromUtf8("12٣4５6"), "1246", "124 6"},  // other scripts' numerals are dropped
      {"abc", "", ""},
  };
  for (const Case& c : cases) {
    edit(panel->idField(), c.typed);
    EXPECT_EQ(panel->computerID(), c.id) << c.typed.toStdString();
    EXPECT_EQ(panel->idField()->editor()->text(), c.shown) << c.typed.toStdString();
  }
  // A ninth password digit is not kept.
  edit(panel->codeField(), "123456789");
  EXPECT_EQ(panel->code(), "12345678");
  EXPECT_EQ(panel->codeField()->editor()->text(), "1234 5678");
}

TEST_F(ControlPanelTest, PastingIdAndPasswordTogetherSplitsThem) {
  edit(panel->codeField(), "11112222");
  // The text holds 23 digits: the first 12 become the ID, the next 8 the password, and 999 is left
  // over. The password typed before shows that a paste overwrites it.
  edit(panel->idField(), "123 456 789 012 / 8765-4321 999");
  EXPECT_EQ(panel->computerID(), "123456789012");
  EXPECT_EQ(panel->code(), "87654321");  // replaced; digits after the 20th dropped
  EXPECT_EQ(panel->idField()->editor()->text(), "123 456 789 012");
  EXPECT_EQ(panel->codeField()->editor()->text(), "8765 4321");
  // One more digit typed at the end of a full ID: the first 12 stay the ID, the extra one is the
  // whole password.
  edit(panel->idField(), "123 456 789 0125");
  EXPECT_EQ(panel->computerID(), "123456789012");
  EXPECT_EQ(panel->code(), "5");
}

TEST_F(ControlPanelTest, TwelfthDigitMovesTheKeyboardOnlyWhileThePasswordIsEmpty) {
  edit(panel->idField(), "12345678901");
  EXPECT_EQ(panel->focus(), ControlPanel::Field::id);
  edit(panel->idField(), "123456789012");
  EXPECT_EQ(panel->focus(), ControlPanel::Field::code);

  edit(panel->codeField(), "1");
  // The ID drops back to eleven digits so that the next edit completes it again. This time the
  // password holds "1", and the keyboard stays where the user is editing.
  edit(panel->idField(), "12345678901");
  edit(panel->idField(), "123456789012");
  EXPECT_EQ(panel->focus(), ControlPanel::Field::id);
}

TEST_F(ControlPanelTest, ReturnMovesToThePasswordOrConnects) {
  // The password is filled first, one digit short. Completing the ID then leaves the focus alone,
  // so the move checked below can come only from Return.
  edit(panel->codeField(), "1234567");
  edit(panel->idField(), "123456789012");
  QTest::keyClick(panel->idField()->editor(), Qt::Key_Return);
  EXPECT_EQ(panel->focus(), ControlPanel::Field::code);
  EXPECT_TRUE(opened.isEmpty());

  edit(panel->codeField(), "12345678");
  EXPECT_TRUE(panel->connectButton()->isEnabled());
  screenshot(panel.get(), "connect-ready");
  QTest::keyClick(panel->codeField()->editor(), Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1);
  // The panel hands over just an id; the connection details wait in the store until they are taken
  // with it.
  const std::optional<SessionConfig> config = sessions->take(opened[0]);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->relay, "ws://127.0.0.1:4000");
  EXPECT_EQ(config->accessKey, "chave");
  EXPECT_EQ(config->computerID, "123456789012");
  EXPECT_EQ(config->code, "12345678");
  EXPECT_EQ(config->token, "");
  EXPECT_FALSE(config->remember);
  // The password is cleared, the ID stays, and the settings hold the normalised address.
  EXPECT_EQ(panel->code(), "");
  EXPECT_EQ(panel->codeField()->editor()->text(), "");
  EXPECT_EQ(panel->computerID(), "123456789012");
  EXPECT_EQ(UserDefaults::relay(), "ws://127.0.0.1:4000");
  // Return with an incomplete ID does nothing.
  edit(panel->idField(), "123");
  QTest::keyClick(panel->idField()->editor(), Qt::Key_Return);
  EXPECT_EQ(opened.size(), 1);
}

TEST_F(ControlPanelTest, RefusesWithoutServerOrCompleteDigits) {
  screenshot(panel.get(), "connect-empty");
  edit(panel->idField(), "1234");
  // Relay and key are both set here, so the missing digits are the only reason left to refuse.
  panel->connectSession();
  ASSERT_TRUE(panel->error().has_value());
  EXPECT_EQ(panel->statusText()->text(), "Informe o ID de 12 dígitos e a senha de 8 dígitos.");
  EXPECT_EQ(panel->statusColour(), Theme::coral());
  EXPECT_EQ(panel->statusSymbol(), "exclamationmark.triangle.fill");
  screenshot(panel.get(), "connect-refused");
  // The next edit clears the refusal.
  edit(panel->codeField(), "1");
  EXPECT_FALSE(panel->error().has_value());
  EXPECT_EQ(panel->statusText()->text(), "Conexão criptografada. Nada fica salvo neste computador.");
  EXPECT_EQ(panel->statusColour(), Theme::faint());

  edit(panel->idField(), "123456789012");
  edit(panel->codeField(), "12345678");
  // Refused in turn: unencrypted ws to a host other than this machine, a scheme that is not a
  // WebSocket one, a loopback address with a path, and no address at all.
  for (const QString& relay : {QStringLiteral("ws://example.com:80"), QStringLiteral("http://127.0.0.1:1"),
                               QStringLiteral("ws://127.0.0.1:1/path"), QString()}) {
    UserDefaults::setRelay(relay);
    edit(panel->codeField(), "1234567");  // an edit clears the previous refusal
    // Both fields are complete again, so the disabled button can be due only to the relay.
    edit(panel->codeField(), "12345678");
    EXPECT_FALSE(panel->connectButton()->isEnabled()) << relay.toStdString();
    EXPECT_EQ(panel->statusText()->text(), "Configure o servidor e a chave nos Ajustes.");
    EXPECT_EQ(panel->statusSymbol(), "gearshape");
    EXPECT_EQ(panel->statusColour(), Theme::muted());
    // Connecting anyway turns the muted hint into a refusal: the words stay the same, but the gear
    // becomes the warning triangle.
    panel->connectSession();
    EXPECT_EQ(panel->error(), "Configure o servidor e a chave nos Ajustes.");
    EXPECT_EQ(panel->statusSymbol(), "exclamationmark.triangle.fill");
  }
  // A wss address may name a remote host and carry a path. With the relay acceptable, the empty
  // key alone keeps the button disabled.
  UserDefaults::setRelay(QStringLiteral("wss://relay.example/remote"));
  sessions->setAccessKey(QString());
  edit(panel->codeField(), "1234567");
  edit(panel->codeField(), "12345678");
  EXPECT_FALSE(panel->connectButton()->isEnabled());
  EXPECT_EQ(panel->statusSymbol(), "gearshape");
  // No field is edited after this, so the button has to follow the store's key by itself.
  sessions->setAccessKey(QStringLiteral("k"));
  EXPECT_TRUE(panel->connectButton()->isEnabled());
  EXPECT_TRUE(opened.isEmpty());
}

}  // namespace
