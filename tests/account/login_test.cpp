// The sign-in panel against the devtools cloud: the form's rules, sign-in with an authenticator
// code (wrong, then right), set-up with the QR image read back by zbarimg, skipping the set-up, and
// first access with an invitation.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "account/glass_field.h"
#include "account/login_panel.h"
#include "account/widgets.h"
#include "kit/kit.h"
#include "tests/account/fixture.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using fixture::q;
using fixture::waitFor;
using Stage = AccountStore::Stage;

// One dev server serves the whole suite, so accounts outlive a test and each test needs unique
// e-mails. The keyring, store, panel and window are new for every test, which therefore starts
// with no saved session and in the checking stage, and has to call restore() itself to reach the
// form.
class LoginPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture::ensureApp();
    server = new vn::testing::DevServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    secrets = std::make_shared<fixture::MemorySecrets>();
    // Replacing the keyring before anything can call restore() keeps a session saved by one test
    // out of the next.
    Keychain::setStore(secrets);
    store = fixture::storeFor(*server);
    // The environment gets a plain pointer and the fixture keeps ownership, so the store has to
    // outlive the panel that uses it.
    env.account = store.get();
    panel = new LoginPanel(env);
    window = fixture::host(panel, 900, 760);
  }
  void TearDown() override {
    // The window goes first, while the store is still alive: the store is a member and is
    // destroyed only after TearDown.
    window->close();
    fixture::settle();
    Keychain::setStore(nullptr);
  }

  // Finds a field by its object name, which contains the title in its original case. The result is
  // null while the panel has no such field, and some waits below rely on that.
  GlassField* field(const char* title) const {
    return panel->findChild<GlassField*>(QString("GlassField:") + title);
  }
  QPushButton* primary() const { return panel->findChild<PrimaryButton*>("primary"); }
  // The panel can hold several labels named "title", one per screen, so the visible one tells
  // which screen is showing.
  QString shownTitle() const {
    for (QLabel* label : panel->findChildren<QLabel*>("title"))
      if (label->isVisible()) return label->text();
    return {};
  }
  account::StatusLine* visibleStatus() const {
    for (auto* line : panel->findChildren<account::StatusLine*>())
      if (line->isVisible()) return line;
    return nullptr;
  }
  // Sends real key events, unlike setText, so the field reacts after each character. Selecting
  // everything first makes the typed text replace what was there.
  void type(const char* title, const QString& text) {
    GlassField* target = field(title);
    target->entry()->setFocus();
    target->entry()->selectAll();
    QTest::keyClicks(target->entry(), text);
  }
  bool idle() {
    // This is meaningful only after a request has started. The store turns busy as soon as the
    // form is sent, so calling it right after the key press or click does not return too early.
    return waitFor([&] { return !store->busy(); });
  }

  static vn::testing::DevServer* server;
  std::shared_ptr<fixture::MemorySecrets> secrets;
  std::unique_ptr<AccountStore> store;
  MainEnvironment env;
  LoginPanel* panel = nullptr;
  QWidget* window = nullptr;
};

vn::testing::DevServer* LoginPanelTest::server = nullptr;

TEST_F(LoginPanelTest, CheckingShowsOnlyTheSpinner) {
  // The store stays in this stage until restore() is called, so the spinner can be checked without
  // racing against an answer.
  ASSERT_EQ(store->stage(), Stage::checking());
  auto* spinner = panel->findChild<account::Spinner*>("checkingSpinner");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_FALSE(field("E-mail")->isVisible());
  store->restore();  // nothing saved: signed out
  ASSERT_TRUE(waitFor([&] { return field("E-mail")->isVisible(); }));
  EXPECT_EQ(shownTitle(), "Entrar");
}

TEST_F(LoginPanelTest, FormRules) {
  store->restore();
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedOut(); }));
  struct Case {
    bool firstAccess;
    const char* email;
    const char* password;
    const char* invite;
    const char* confirm;
    bool ready;
  };
  // Sign-in needs an "@" in the e-mail and a password that is not empty; blanks count as a
  // password. First access also needs a password of at least 10 characters (9 fail), an invitation
  // of at least 10, and a matching repetition. Length is counted in characters: the ten accented
  // letters pass as 10, although they take 20 bytes in UTF-8. Case matters in the repetition, but
  // composed and decomposed accents are equal.
  const Case cases[] = {
      {false, "semarroba", "x", "", "", false},
      {false, "a@", "x", "", "", true},
      {false, "a@", "   ", "", "", true},
      {false, "a@b", "", "", "", false},
      {true, "a@b", "senha12345", "ABCDEFGHI", "senha12345", false},
      {true, "a@b", "senha12345", "ABCDEFGHIJ", "senha12345", true},
      {true, "a@b", "senha12345", "ABCDEFGHIJKL", "senha12345", true},
      {true, "a@b", "senha12345", "ÁÉÍÓÚÃÕÇÂÊ", "senha12345", true},
      {true, "a@b", "senha1234", "ABCDEFGHIJ", "senha1234", false},
      {true, "a@b", "Senha12345", "ABCDEFGHIJ", "senha12345", false},
      {true, "a@b", "Sen\u0303ha12345", "ABCDEFGHIJ", "Señha12345", true},  // canonical equivalence
      {true, "semarroba", "senha12345", "ABCDEFGHIJ", "senha12345", false},
  };
  for (const Case& c : cases) {
    // The switch toggles, so it is clicked only when the row needs the other mode.
    if (panel->firstAccess() != c.firstAccess)
      QTest::mouseClick(panel->findChild<QToolButton*>("modeSwitch"), Qt::LeftButton);
    field("E-mail")->setText(QString::fromUtf8(c.email));
    // The password field has a different title in each mode, while the other fields keep theirs.
    field(c.firstAccess ? "Nova senha" : "Senha")->setText(QString::fromUtf8(c.password));
    field("Convite")->setText(QString::fromUtf8(c.invite));
    field("Repita")->setText(QString::fromUtf8(c.confirm));
    EXPECT_EQ(panel->ready(), c.ready) << c.email << " / " << c.password << " / " << c.invite;
    EXPECT_EQ(primary()->isEnabled(), c.ready) << c.email << " / " << c.password << " / " << c.invite;
  }
  fixture::screenshot(panel, "login-first-access");
  // Return does nothing while the form is incomplete.
  field("Repita")->setText("outra");
  // Sending would make the store busy at once, so the check can follow the key press without a
  // wait.
  QTest::keyClick(field("Repita")->entry(), Qt::Key_Return);
  EXPECT_FALSE(store->busy());
  EXPECT_EQ(store->stage(), Stage::signedOut());
}

TEST_F(LoginPanelTest, SignInWithAWrongThenARightCode) {
  store->restore();
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedOut(); }));
  const auto account = server->createAccount({.email = fixture::uniqueEmail("tec"), .signIn = false});
  // A wrong password first: the error shows, the password field is already empty, the e-mail stays.
  type("E-mail", q(account.email));
  type("Senha", "senha-errada");
  QTest::keyClick(field("Senha")->entry(), Qt::Key_Return);
  // The password is cleared when the form is sent, not when the answer arrives, so this is checked
  // before any events are processed.
  EXPECT_EQ(field("Senha")->text(), "");
  EXPECT_EQ(field("E-mail")->text(), q(account.email));
  // While the store works the button shows a spinner in place of its label and stays disabled.
  ASSERT_TRUE(store->busy());
  EXPECT_EQ(primary()->text(), "");
  EXPECT_FALSE(primary()->isEnabled());
  ASSERT_TRUE(idle());
  ASSERT_TRUE(visibleStatus()->isError());
  EXPECT_EQ(visibleStatus()->text(), "E-mail ou senha incorretos");
  fixture::screenshot(panel, "login-error");

  // Switching mode clears the error and keeps the texts.
  QTest::mouseClick(panel->findChild<QToolButton*>("modeSwitch"), Qt::LeftButton);
  // The error lives in the store and not in the panel, so switching mode has to clear it there.
  EXPECT_EQ(store->error(), std::nullopt);
  EXPECT_EQ(shownTitle(), "Primeiro acesso");
  EXPECT_EQ(field("E-mail")->text(), q(account.email));
  QTest::mouseClick(panel->findChild<QToolButton*>("modeSwitch"), Qt::LeftButton);
  EXPECT_FALSE(visibleStatus()->isError());
  EXPECT_EQ(visibleStatus()->text(), QString::fromUtf8("Senha com Argon2id e segundo fator obrigatório."));

  type("Senha", q(account.password));
  QTest::mouseClick(primary(), Qt::LeftButton);
  // The code stage carries data such as the set-up address, so it is recognised with isCode() and
  // not by comparing it with a fixed value.
  ASSERT_TRUE(waitFor([&] { return store->stage().isCode(); }));
  // The stage and the panel's new screen are awaited separately, and the null check covers the
  // time before the field exists.
  ASSERT_TRUE(waitFor([&] { return field("Código") != nullptr && field("Código")->isVisible(); }));
  EXPECT_EQ(shownTitle(), QString::fromUtf8("Código de verificação"));
  // This account's authenticator is already confirmed, so the screen offers neither a way to skip
  // nor a QR image.
  EXPECT_EQ(panel->findChild<QPushButton*>("skip"), nullptr);
  EXPECT_EQ(panel->findChild<QWidget*>("QRImage"), nullptr);
  EXPECT_EQ(field("Código")->label(), QString::fromUtf8("CÓDIGO"));
  fixture::screenshot(panel, "login-code");

  // Letters are dropped at once; seven pasted digits send the first six and empty the field.
  type("Código", "ab");
  EXPECT_EQ(field("Código")->text(), "");
  // insert() delivers the text as one change, as pasting does; typed keys would send the code at
  // the sixth digit and never reach the seventh. Here the blank is dropped and "123456" is sent.
  field("Código")->entry()->insert("123 4567");
  EXPECT_EQ(field("Código")->text(), "");
  ASSERT_TRUE(idle());
  ASSERT_TRUE(visibleStatus()->isError());
  EXPECT_EQ(visibleStatus()->text(), QString::fromUtf8("Código inválido"));
  EXPECT_TRUE(store->stage().isCode());

  // Typing the sixth digit sends the code.
  const QString code = q(server->totpCode(account.email));
  type("Código", code.left(5));
  // Five digits must stay in the field; only the sixth sends the code and empties it.
  EXPECT_EQ(field("Código")->text(), code.left(5));
  QTest::keyClicks(field("Código")->entry(), code.right(1));
  EXPECT_EQ(field("Código")->text(), "");
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedIn(); }));
  EXPECT_EQ(store->email(), q(account.email));
}

TEST_F(LoginPanelTest, SetUpShowsTheQRImageAndSecretThenBackKeepsTheError) {
  store->restore();
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedOut(); }));
  // An unconfirmed authenticator makes the server answer the password with a set-up address, which
  // the panel shows as a QR image with the secret beside it.
  const auto fresh =
      server->createAccount({.email = fixture::uniqueEmail("novo"), .totpConfirmed = false, .signIn = false});
  type("E-mail", q(fresh.email));
  type("Senha", q(fresh.password));
  QTest::keyClick(field("Senha")->entry(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return store->stage().isCode(); }));
  ASSERT_TRUE(waitFor([&] { return panel->findChild<QWidget*>("QRImage") != nullptr; }));
  EXPECT_EQ(shownTitle(), "Proteja sua conta");
  auto* secret = panel->findChild<QLabel*>("secret");
  ASSERT_NE(secret, nullptr);
  // The secret is displayed in groups of four, so the blanks are removed before it is compared
  // with the server's.
  EXPECT_EQ(secret->text().remove(' '), q(fresh.secret));
  EXPECT_EQ(secret->text().section(' ', 0, 0).size(), 4);
  fixture::screenshot(panel, "login-setup-qr");

  // What the screen shows decodes to the server's set-up address.
  QWidget* qr = panel->findChild<QWidget*>("QRImage");
  const QImage shown = qr->grab().toImage();
  // The extra 80 pixels leave a white margin of 40 on each side, which the scanner needs around
  // the code.
  QImage framed(shown.width() + 80, shown.height() + 80, QImage::Format_RGB32);
  framed.fill(Qt::white);
  // The painter is a temporary that ends with this statement, so the drawing is finished before
  // the image is saved.
  QPainter(&framed).drawImage(40, 40, shown);
  vn::testing::TempDir dir;
  ASSERT_TRUE(framed.save(QString::fromStdString(dir.file("qr.png"))));
  const auto decoded = vn::testing::run({.args = {"/usr/bin/zbarimg", "--raw", "-q", dir.file("qr.png")}});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  EXPECT_EQ(QString::fromStdString(decoded.out).trimmed(), store->stage().setupURI.value_or("-"));
  EXPECT_EQ(QString::fromStdString(decoded.out).trimmed(), q(fresh.uri));

  // A wrong code, then back: the error is still shown under the credentials.
  field("Código")->setText("000000");
  // Setting six digits at once already sends the code, so no Return key is needed before waiting.
  ASSERT_TRUE(idle());
  ASSERT_TRUE(store->error().has_value());
  QTest::mouseClick(panel->findChild<QToolButton*>("back"), Qt::LeftButton);
  EXPECT_EQ(store->stage(), Stage::signedOut());
  EXPECT_TRUE(visibleStatus()->isError());
}

TEST_F(LoginPanelTest, SkippingTheAuthenticatorSetUp) {
  store->restore();
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedOut(); }));
  // The account has an unconfirmed authenticator but may skip the set-up, so the code screen gains
  // a "skip" button that leads to the signed-in stage without a code.
  const auto skipper = server->createAccount(
      {.email = fixture::uniqueEmail("pula"), .totpConfirmed = false, .canSkipSetup = true, .signIn = false});
  type("E-mail", q(skipper.email));
  type("Senha", q(skipper.password));
  QTest::mouseClick(primary(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->findChild<QPushButton*>("skip") != nullptr; }));
  QTest::mouseClick(panel->findChild<QPushButton*>("skip"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedIn(); }));
}

TEST_F(LoginPanelTest, FirstAccessWithAnInvitation) {
  // A second store acts as the owner who invites. It shares the process-wide Keychain with the
  // panel's store, so its sign-in leaves the owner's session there.
  auto owner = fixture::storeFor(*server);
  ASSERT_TRUE(fixture::signIn(*owner, *server, server->owner().email));
  const QString email = q(fixture::uniqueEmail("convidado"));
  // The outer optional tells whether the callback has run, the inner one whether it delivered a
  // code. The callback writes to this local by reference, so the test waits for it before going
  // on.
  std::optional<std::optional<QString>> invitation;
  owner->invite(email, owner->org(), "tecnico", nullptr,
                [&](std::optional<QString> code) { invitation = code; });
  ASSERT_TRUE(waitFor([&] { return invitation.has_value(); }));
  ASSERT_TRUE(invitation->has_value());

  // Without this, the panel's store would restore the owner's session and never show the form.
  Keychain::deleteSession();
  store->restore();
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedOut(); }));
  QTest::mouseClick(panel->findChild<QToolButton*>("modeSwitch"), Qt::LeftButton);
  type("E-mail", email);
  type("Convite", **invitation);
  type("Nova senha", "senha-nova-123");
  // The repetition is still empty, so the form must not be ready yet.
  EXPECT_FALSE(primary()->isEnabled());
  type("Repita", "senha-nova-123");
  ASSERT_TRUE(primary()->isEnabled());
  EXPECT_EQ(primary()->text(), "Criar senha");
  QTest::keyClick(field("Repita")->entry(), Qt::Key_Return);
  // Both password fields are cleared on sending, but the invitation stays, so it need not be typed
  // again after an error.
  EXPECT_EQ(field("Nova senha")->text(), "");
  EXPECT_EQ(field("Repita")->text(), "");
  EXPECT_EQ(field("Convite")->text(), **invitation);
  // On failure the store's error text is printed, since the stage alone would not tell why the
  // server refused.
  ASSERT_TRUE(waitFor([&] { return store->stage().isCode(); })) << store->error().value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return panel->findChild<QWidget*>("QRImage") != nullptr; }));
  // A newly created account has to set up its authenticator before it is signed in, and setting
  // the full code sends it.
  field("Código")->setText(q(server->totpCode(email.toStdString())));
  ASSERT_TRUE(waitFor([&] { return store->stage() == Stage::signedIn(); }));
  // The role chosen by the owner in the invitation must reach the new account.
  EXPECT_EQ(store->role(), "tecnico");
}

}  // namespace
