// The account store against the real cloud stand-in (varnelo-devserver): sign-in with an
// authenticator code, set-up, skipping, invitations, restore, session expiry, team operations by
// role and the AI permission.
#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslConfiguration>

#include "foundation/account_store.h"
#include "foundation/keychain.h"
#include "tests/app/fake_cloud.h"
#include "tests/app/keychain_sync.h"
#include "tests/support/devserver.h"
#include "tests/support/test_ca.h"

namespace {

using Stage = AccountStore::Stage;
using vn::testing::DevServer;
using vn::testing::NewAccount;

// The store speaks QString and the server helper std::string, so text crosses over here as UTF-8.
QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// One server serves the whole suite, so its accounts and its clock outlast a single test: tests
// create accounts under fresh addresses, and SetUp puts the clock back. The keyring is new for
// each test, but the stores made within one test share it, which is how the token that signedInAs
// plants reaches restore.
class DevServerStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureQtApp();
    server = new DevServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    keyring = std::make_shared<RecordingSecretStore>();
    Keychain::setStore(keyring);
    // The offset stays on the shared server, and RestoreAndRefreshWithExpiry ends 31 days ahead.
    // Without this line a test that runs after it would start on the shifted clock.
    server->setClockOffset(std::chrono::seconds(0));
  }
  void TearDown() override { Keychain::setStore(nullptr); }

  std::unique_ptr<AccountStore> makeStore() {
    AccountStore::Options options;
    const QString relay = q(server->relayUrl());
    options.relaySetting = [relay] { return std::optional<QString>(relay); };
    // The mark reads as false and writes to it are dropped, so in this fixture an earlier sign-out
    // never keeps a later restore from using the stored token.
    options.signedOut = {[] { return false; }, [](bool) {}};
    return std::make_unique<AccountStore>(options);
  }

  // Follows only the busy flag. Restore is awaited through the stage, calls with a callback
  // through that callback, and keyring changes need keychain_sync::settle() as well.
  static bool settle(AccountStore& store) {
    return waitFor([&] { return !store.busy(); });
  }

  // Restores a session the server has just opened for the account.
  std::unique_ptr<AccountStore> signedInAs(const std::string& email) {
    keyring->items["tech-session"] = q(server->signIn(email));
    auto store = makeStore();
    store->restore();
    // EXPECT rather than ASSERT: a fatal assertion does not compile in a function that returns a
    // value.
    EXPECT_TRUE(waitFor([&] { return store->stage() == Stage::signedIn(); }));
    return store;
  }

  static std::string uniqueEmail(const char* prefix) {
    static int counter = 0;
    return std::string(prefix) + std::to_string(++counter) + "@tembrix.test";
  }

  static DevServer* server;
  std::shared_ptr<RecordingSecretStore> keyring;
};

DevServer* DevServerStoreTest::server = nullptr;

TEST_F(DevServerStoreTest, SignInWithAnAuthenticatorCode) {
  const auto account = server->createAccount({.email = uniqueEmail("tec"), .signIn = false});
  auto store = makeStore();
  store->login(q(account.email), "senha-errada");
  ASSERT_TRUE(settle(*store));
  EXPECT_EQ(store->error(), "E-mail ou senha incorretos");

  store->login(q(account.email), q(account.password));
  ASSERT_TRUE(settle(*store));
  ASSERT_TRUE(store->stage().isCode());
  // An account whose authenticator is already set up gets a plain code stage: no otpauth address
  // to show and no right to skip.
  EXPECT_EQ(store->stage().setupURI, std::nullopt);
  EXPECT_FALSE(store->stage().optional);

  // A wrong code leaves the store in the code stage, and the verify further down succeeds without
  // a new login, so the sign-in step survives the failed attempt.
  store->verify("000000", false);
  ASSERT_TRUE(settle(*store));
  EXPECT_EQ(store->error(), QString::fromUtf8("Código inválido"));
  EXPECT_TRUE(store->stage().isCode());

  store->verify(q(server->totpCode(account.email)), false);
  ASSERT_TRUE(settle(*store));
  EXPECT_EQ(store->error(), std::nullopt);
  EXPECT_EQ(store->stage(), Stage::signedIn());
  EXPECT_EQ(store->email(), q(account.email));
  EXPECT_EQ(store->org(), q(account.org));
  EXPECT_EQ(store->role(), "tecnico");
  // The end of the operation does not mean that the keyring has been written, so its contents are
  // read only after this second wait.
  ASSERT_TRUE(keychain_sync::settle());
  // The two fallbacks differ on purpose: a missing entry reads as an empty string and a missing
  // token as "-", so the absence of both cannot pass as a match.
  EXPECT_EQ(keyring->items.value("tech-session"), store->token().value_or("-"));
}

TEST_F(DevServerStoreTest, SetUpRequiredAndSkipAllowed) {
  const auto fresh =
      server->createAccount({.email = uniqueEmail("novo"), .totpConfirmed = false, .signIn = false});
  auto store = makeStore();
  store->login(q(fresh.email), q(fresh.password));
  ASSERT_TRUE(settle(*store));
  ASSERT_TRUE(store->stage().isCode());
  // With no address the fallback is an empty string, which fails the prefix check instead of
  // throwing on an empty optional.
  EXPECT_TRUE(store->stage().setupURI.value_or("").startsWith("otpauth://"));
  EXPECT_EQ(store->stage().secret, q(fresh.secret));
  store->verify(q(server->totpCode(fresh.email)), false);
  ASSERT_TRUE(settle(*store));
  EXPECT_EQ(store->stage(), Stage::signedIn());

  const auto skipper = server->createAccount(
      {.email = uniqueEmail("pula"), .totpConfirmed = false, .canSkipSetup = true, .signIn = false});
  auto other = makeStore();
  other->login(q(skipper.email), q(skipper.password));
  ASSERT_TRUE(settle(*other));
  // canSkipSetup on the account arrives as the stage's optional flag. Skipping is then a verify
  // with an empty code and true as its second argument.
  ASSERT_TRUE(other->stage().optional);
  other->verify("", true);
  ASSERT_TRUE(settle(*other));
  EXPECT_EQ(other->stage(), Stage::signedIn());
}

TEST_F(DevServerStoreTest, InvitationAndFirstAccess) {
  auto owner = signedInAs(server->owner().email);
  const QString email = q(uniqueEmail("convidado"));
  // The outer optional tells whether the callback has run, the inner one whether it brought a
  // code. Waiting looks at the outer one only, so a refusal ends the wait too.
  std::optional<std::optional<QString>> code;
  owner->invite(email, q(server->owner().org), "tecnico", nullptr,
                [&](std::optional<QString> c) { code = c; });
  ASSERT_TRUE(waitFor([&] { return code.has_value(); }));
  ASSERT_TRUE(code->has_value()) << owner->error().value_or("").toStdString();
  // No further wait is needed: by the time the callback runs, the owner's team list already holds
  // the invited member.
  EXPECT_TRUE(std::any_of(owner->team().begin(), owner->team().end(),
                          [&](const cloud::Member& m) { return m.email == email; }));

  auto newcomer = makeStore();
  // A first access works straight from a new store, with no restore before it. The invitation code
  // takes the place of an earlier password, and the reply leads into authenticator set-up.
  newcomer->acceptInvite(email, **code, "senha-nova-123");
  ASSERT_TRUE(settle(*newcomer));
  ASSERT_TRUE(newcomer->stage().isCode()) << newcomer->error().value_or("").toStdString();
  EXPECT_TRUE(newcomer->stage().setupURI.has_value());
  newcomer->verify(q(server->totpCode(email.toStdString())), false);
  ASSERT_TRUE(settle(*newcomer));
  EXPECT_EQ(newcomer->stage(), Stage::signedIn());
  EXPECT_EQ(newcomer->role(), "tecnico");
}

TEST_F(DevServerStoreTest, RestoreAndRefreshWithExpiry) {
  auto store = signedInAs(server->owner().email);
  EXPECT_EQ(store->role(), "dono");
  EXPECT_TRUE(store->isManager());

  // Thirty-odd days later the session is gone: the next refresh signs out with its text.
  server->setClockOffset(std::chrono::hours(24 * 31));
  bool done = false;
  store->refresh(nullptr, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(store->stage(), Stage::signedOut());
  EXPECT_EQ(store->error(), QString::fromUtf8("Sua sessão expirou. Entre de novo."));
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_FALSE(keyring->items.contains("tech-session"));

  // A stored token that expired meanwhile is forgotten at the next start, quietly.
  server->setClockOffset(std::chrono::seconds(0));
  // Order matters: the session is opened at the present time and the clock moved afterwards, so
  // the token is 744 hours old when restore presents it.
  keyring->items["tech-session"] = q(server->signIn(server->owner().email));
  server->setClockOffset(std::chrono::hours(24 * 31));
  auto next = makeStore();
  next->restore();
  ASSERT_TRUE(waitFor([&] { return next->stage() == Stage::signedOut(); }));
  // Unlike the refresh above, which shows the expiry text, a failed restore leaves no error
  // behind.
  EXPECT_EQ(next->error(), std::nullopt);
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_FALSE(keyring->items.contains("tech-session"));
}

TEST_F(DevServerStoreTest, TeamOperationsByRole) {
  const auto tech = server->createAccount({.email = uniqueEmail("equipe")});
  const auto admin = server->createAccount({.email = uniqueEmail("admin"), .role = "admin"});

  // Owner: resets access and blocks.
  auto owner = signedInAs(server->owner().email);
  std::optional<std::optional<QString>> code;
  owner->resetAccess(q(tech.email), nullptr, [&](std::optional<QString> c) { code = c; });
  ASSERT_TRUE(waitFor([&] { return code.has_value(); }));
  EXPECT_TRUE(code->has_value());
  owner->setBlocked(q(tech.email), true);
  ASSERT_TRUE(settle(*owner));
  EXPECT_EQ(owner->error(), std::nullopt);
  auto member = std::find_if(owner->team().begin(), owner->team().end(),
                             [&](const cloud::Member& m) { return m.email == q(tech.email); });
  // Fatal, because the next line dereferences the iterator.
  ASSERT_NE(member, owner->team().end());
  EXPECT_TRUE(member->blocked());

  // Admin: unblocks and invites, but may not reset access.
  auto manager = signedInAs(admin.email);
  manager->setBlocked(q(tech.email), false);
  ASSERT_TRUE(settle(*manager));
  EXPECT_EQ(manager->error(), std::nullopt);
  // Emptied first, or the wait below would be satisfied at once by the owner's earlier answer.
  code.reset();
  manager->resetAccess(q(tech.email), nullptr, [&](std::optional<QString> c) { code = c; });
  ASSERT_TRUE(waitFor([&] { return code.has_value(); }));
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_EQ(manager->error(), QString::fromUtf8("Só o dono pode redefinir acessos"));

  // Technician: no team list is even asked for; an invitation is refused by the cloud.
  const auto plain = server->createAccount({.email = uniqueEmail("tecnico")});
  auto technician = signedInAs(plain.email);
  bool done = false;
  technician->refreshTeam(nullptr, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_TRUE(technician->team().isEmpty());
  code.reset();
  technician->invite(q(uniqueEmail("x")), "", "tecnico", nullptr,
                     [&](std::optional<QString> c) { code = c; });
  ASSERT_TRUE(waitFor([&] { return code.has_value(); }));
  EXPECT_EQ(technician->error(), QString::fromUtf8("Permissão negada"));
}

TEST_F(DevServerStoreTest, AllowsAIFollowsTheAccount) {
  const auto account = server->createAccount({.email = uniqueEmail("ia"), .aiAllowed = true});
  auto store = signedInAs(account.email);
  const QString token = store->token().value_or("");
  auto ask = [&](const QString& t) {
    std::optional<bool> answer;
    // The extra slash after the relay address must not matter: it still counts as the server the
    // store is signed in to.
    store->allowsAI(t, q(server->relayUrl()) + "/", nullptr, [&](bool a) { answer = a; });
    // The result of the wait can be ignored: on a time-out the answer stays empty, which equals
    // neither true nor false and so fails the caller's check.
    waitFor([&] { return answer.has_value(); });
    return answer;
  };
  EXPECT_EQ(ask(token), true);
  EXPECT_EQ(ask(token + "x"), false);
  // The token stays the same and only the account changes, so the last question shows that the
  // permission is asked anew and not remembered from the first answer.
  server->setAiAllowed(account.email, false);
  EXPECT_EQ(ask(token), false);
}

// Over TLS the server's certificate is verified: a trusted one works, one from an unknown
// authority is no connection at all (and the stored session is then forgotten, quietly).
TEST(DevServerTls, VerifiedHttpsOnly) {
  ensureQtApp();
  vn::testing::TempDir dir;
  vn::testing::TestCa trusted(dir.path(), "Tembrix Trusted CA");
  vn::testing::TestCa stranger(dir.path(), "Tembrix Unknown CA");
  const auto good = trusted.issue("good");
  const auto bad = stranger.issue("bad");
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(trusted.caFile())));
  // The default configuration is process-wide and applies to connections made afterwards, so it is
  // set before the stores exist. Only the first authority is added; the second stays unknown.
  QSslConfiguration::setDefaultConfiguration(tls);

  auto keyring = std::make_shared<RecordingSecretStore>();
  Keychain::setStore(keyring);
  for (const auto& [cert, works] : {std::pair{good, true}, std::pair{bad, false}}) {
    SCOPED_TRACE(works ? "trusted" : "unknown authority");
    DevServer server({.tlsCertFile = cert.certFile, .tlsKeyFile = cert.keyFile, .basePath = "/remote"});
    // Both rounds store a token that their own server issued, so the certificate's authority is
    // what decides between signed in and signed out.
    keyring->items["tech-session"] = q(server.owner().token);
    AccountStore::Options options;
    const QString relay = q(server.relayUrl());
    ASSERT_TRUE(relay.startsWith("wss://"));
    options.relaySetting = [relay] { return std::optional<QString>(relay); };
    options.signedOut = {[] { return false; }, [](bool) {}};
    AccountStore store(options);
    store.restore();
    // Waits for any stage other than checking, since the two rounds end differently and a wait for
    // one of them would hide the other behind a time-out.
    ASSERT_TRUE(waitFor([&] { return store.stage() != Stage::checking(); }));
    EXPECT_EQ(store.stage(), works ? Stage::signedIn() : Stage::signedOut());
    ASSERT_TRUE(keychain_sync::settle());
    EXPECT_EQ(keyring->items.contains("tech-session"), works);
  }
  Keychain::setStore(nullptr);
}

}  // namespace
