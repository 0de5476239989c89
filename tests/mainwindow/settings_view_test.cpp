// The settings window's bindings: the address setting, the access key in memory and in the real
// Secret Service (run inside a private gnome-keyring), and the AI switch that only an allowing cloud
// account offers.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/account_store.h"
#include "foundation/keychain.h"
#include "mainwindow/settings_view.h"
#include "tests/app/keychain_sync.h"
#include "tests/mainwindow/widget_fixture.h"
#include "tests/support/devserver.h"

namespace {

class SettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureWidgetApp();
    clearDefaults();
    Keychain::remove();
    Keychain::deleteSession();
    sessions = std::make_unique<SessionStore>(SessionStore::Options{[] { return QString(); }, {}});
    account = std::make_unique<AccountStore>();
  }
  void TearDown() override {
    view.reset();
    Keychain::remove();
    Keychain::deleteSession();
  }

  void makeView() {
    env = {sessions.get(), &agent, account.get(), {}, {}};
    view = std::make_unique<SettingsView>(env);
    view->show();
    QCoreApplication::processEvents();
  }

  static void type(QLineEdit* field, const QString& text) {
    for (QChar c : text)
      QTest::keyClick(field, c.toLatin1());
  }

  AgentController agent;
  std::unique_ptr<SessionStore> sessions;
  std::unique_ptr<AccountStore> account;
  MainEnvironment env;
  std::unique_ptr<SettingsView> view;
};

QStringList& qtWarnings() {
  static QStringList warnings;
  return warnings;
}

void keepWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // Only the font's complaints: other parts of the process may warn on threads of their own.
  if (type == QtWarningMsg && text.contains(QLatin1String("QFont"))) qtWarnings().append(text);
}

TEST_F(SettingsViewTest, FootnotesAreSmallerThanTheFormAndBuiltWithoutWarnings) {
  qtWarnings().clear();
  const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
  makeView();
  qInstallMessageHandler(previous);
  EXPECT_EQ(qtWarnings(), QStringList());
  const QList<QLabel*> notes = view->findChildren<QLabel*>("footnote");
  ASSERT_EQ(notes.size(), 3);
  const QFontInfo form(view->relayField()->font());
  for (QLabel* note : notes) {
    const QFontInfo shown(note->font());
    EXPECT_GT(shown.pixelSize(), 0) << note->text().toStdString();
    EXPECT_LT(shown.pixelSize(), form.pixelSize()) << note->text().toStdString();
  }
}

TEST_F(SettingsViewTest, TextsNameTheSystemKeyringNotTheMac) {
  makeView();
  const QStringList texts = widgetTexts(view.get());
  EXPECT_EQ(namingTheMac(texts), QStringList());
  EXPECT_EQ(view->saveKeySwitch()->text(), "Guardar a chave no chaveiro do sistema");
  EXPECT_TRUE(texts.contains(QString::fromUtf8(
      "O administrador libera o controle por IA na nuvem. Com a autorização ativa, você pode desligá-lo "
      "neste computador.")));
}

TEST_F(SettingsViewTest, AddressIsStoredAsTyped) {
  makeView();
  type(view->relayField(), " wss://relay.example/remote/ ");
  EXPECT_EQ(UserDefaults::relay(), " wss://relay.example/remote/ ");
}

TEST_F(SettingsViewTest, KeyringFollowsTheKeyOnlyWhileSavingIsOn) {
  makeView();
  // Off: typing keeps the key in memory only.
  type(view->keyField(), "abc");
  EXPECT_EQ(sessions->accessKey(), "abc");
  EXPECT_EQ(keychain_sync::relayKey(), std::nullopt);

  // Switched on: the current key is saved; each later edit replaces it with the latest.
  view->saveKeySwitch()->click();
  EXPECT_TRUE(UserDefaults::saveKey());
  EXPECT_EQ(keychain_sync::relayKey(), "abc");
  type(view->keyField(), "defg");
  EXPECT_EQ(keychain_sync::relayKey(), "abcdefg");
  // A change made elsewhere (the store itself) is followed too.
  sessions->setAccessKey(QStringLiteral("outra"));
  EXPECT_EQ(view->keyField()->text(), "outra");
  EXPECT_EQ(keychain_sync::relayKey(), "outra");
  screenshot(view.get(), "settings", false);

  // Cleared: the item goes.
  view->keyField()->selectAll();
  QTest::keyClick(view->keyField(), Qt::Key_Backspace);
  EXPECT_EQ(sessions->accessKey(), "");
  EXPECT_EQ(keychain_sync::relayKey(), std::nullopt);

  // On with an empty key saves nothing; the next edit saves.
  type(view->keyField(), "x");
  EXPECT_EQ(keychain_sync::relayKey(), "x");

  // Switched off: the item is gone at once; the key stays in memory and in the field.
  view->saveKeySwitch()->click();
  EXPECT_FALSE(UserDefaults::saveKey());
  EXPECT_EQ(keychain_sync::relayKey(), std::nullopt);
  EXPECT_EQ(view->keyField()->text(), "x");
  EXPECT_EQ(sessions->accessKey(), "x");
}

TEST_F(SettingsViewTest, SavedKeyIsLoadedWhenShown) {
  QSettings().setValue("saveKey", true);
  Keychain::save(QStringLiteral("guardada"));
  sessions = std::make_unique<SessionStore>(SessionStore::Options{[] { return QString(); }, &Keychain::read});
  makeView();
  ASSERT_TRUE(waitFor([&] { return sessions->accessKey() == "guardada"; }));
  EXPECT_EQ(view->keyField()->text(), "guardada");
}

TEST_F(SettingsViewTest, AiSwitchAppearsOnlyForAnAllowingAccount) {
  vn::testing::DevServer relay;
  UserDefaults::setRelay(QString::fromStdString(relay.relayUrl()));
  makeView();
  // Not signed in: unavailable.
  ASSERT_TRUE(waitFor([&] { return view->checks() >= 1; }));
  QTest::qWait(50);
  EXPECT_FALSE(view->cloudAllowsAI());
  EXPECT_TRUE(view->aiUnavailable()->isVisible());
  EXPECT_FALSE(view->cliSwitch()->isVisible());

  const auto tech = relay.createAccount({.email = "ia@x.com", .role = "tecnico", .aiAllowed = true});
  Keychain::saveSession(QString::fromStdString(tech.token));
  account->restore();
  ASSERT_TRUE(waitFor([&] { return view->cloudAllowsAI(); }));
  EXPECT_TRUE(view->cliSwitch()->isVisible());
  EXPECT_TRUE(view->cliSwitch()->isChecked());  // never set: on
  screenshot(view.get(), "settings-ai", false);
  view->cliSwitch()->click();
  EXPECT_FALSE(UserDefaults::cliAccess());

  // An edit of the address hides the switch until the check for the new address answers.
  const int before = view->checks();
  type(view->relayField(), "x");
  EXPECT_GT(view->checks(), before);
  EXPECT_FALSE(view->cliSwitch()->isVisible());
  QTest::qWait(300);
  EXPECT_FALSE(view->cloudAllowsAI());  // "…x" is another server: refused
  view->relayField()->selectAll();
  QTest::keyClick(view->relayField(), Qt::Key_Backspace);
  type(view->relayField(), QString::fromStdString(relay.relayUrl()));
  ASSERT_TRUE(waitFor([&] { return view->cloudAllowsAI(); }));
  EXPECT_FALSE(view->cliSwitch()->isChecked());  // the stored flag kept its value
}

}  // namespace
