// The cloud client's exchange rules and the account store's state machine, against a scripted
// loopback HTTP server (the odd forms: HTML pages, redirects, silence, nulls, held answers).
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QSignalSpy>

#include "foundation/account_store.h"
#include "foundation/keychain.h"
#include "tests/app/fake_cloud.h"
#include "tests/app/keychain_sync.h"

namespace {

using Stage = AccountStore::Stage;

// One machine online and one offline, with a non-ASCII name to show that UTF-8 survives decoding.
// Tests count on exactly two entries here and one in the audit log below.
const QByteArray kMachines =
    R"([{"id":"123456789012","name":"Recepção","online":true},{"id":"210987654321","name":"Caixa","online":false}])";
const QByteArray kAudit =
    R"([{"time":"2024-03-05T10:20:30Z","email":"ana@x.com","ip":"10.0.0.1","action":"login"}])";
const QByteArray kTeam = R"([{"email":"ana@x.com","org":"Quenta","role":"tecnico","status":"ativo"}])";

// The store under test talks to `cloud`, which answers by scripted routes and records each
// request. The relay setting and the signed-out mark are plain fields that the store reaches
// through callbacks, so a test can change them under a living store. Calling makeStore again plays
// a restart of the application: the store is new, while keyring, mark and routes remain.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureQtApp();
    keyring = std::make_shared<RecordingSecretStore>();
    Keychain::setStore(keyring);
    relay = cloud.relay();
    makeStore();
  }
  void TearDown() override { Keychain::setStore(nullptr); }

  void makeStore(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    AccountStore::Options options;
    // Reads the field at each call instead of copying it, so assigning `relay` in a test takes
    // effect without building a new store.
    options.relaySetting = [this] { return relay; };
    options.timeout = timeout;
    options.signedOut = {[this] { return signedOutMark; }, [this](bool set) { signedOutMark = set; }};
    store = std::make_unique<AccountStore>(options);
  }

  // Waits until the store has no operation of `run` on the way.
  bool settle() {
    return waitFor([this] { return !store->busy(); });
  }

  // Signed in through restore with a stored token; machines and audit loaded.
  void signIn(const QString& role = "dono", const QString& token = "tok-1") {
    // Restore only acts on a store that is still checking, so a test that has already used its
    // store must call makeStore before this helper.
    keyring->items["tech-session"] = token;
    signedOutMark = false;  // as after that token's own sign-in
    cloud.route("GET", "/api/me",
                json(200, R"({"email":"dono@x.com","org":"Quenta","role":")" + role.toUtf8() + "\"}"));
    cloud.route("GET", "/api/devices", json(200, kMachines));
    cloud.route("GET", "/api/audit", json(200, kAudit));
    store->restore();
    ASSERT_TRUE(waitFor([this] { return store->stage() == Stage::signedIn(); }));
    // Signed in comes before the lists do. A refresh handles the machines before the access log,
    // so one audit entry means that both have arrived.
    ASSERT_TRUE(waitFor([this] { return store->audit().size() == 1; }));
    // Drops the requests of the sign-in itself, so that tests can count from zero.
    cloud.requests.clear();
  }

  // Asks allowsAI and waits for the answer.
  std::optional<bool> askAI(const QString& token, const QString& relayArg) {
    // Empty after a time-out, which matches neither true nor false in the callers' comparisons.
    std::optional<bool> answer;
    store->allowsAI(token, relayArg, nullptr, [&](bool allowed) { answer = allowed; });
    waitFor([&] { return answer.has_value(); });
    return answer;
  }

  // The application must exist before the fake cloud starts listening, or its socket is never watched.
  bool appReady = (ensureQtApp(), true);
  FakeCloud cloud;
  std::shared_ptr<RecordingSecretStore> keyring;
  std::optional<QString> relay;
  std::unique_ptr<AccountStore> store;
  bool signedOutMark = false;
};

TEST_F(AccountStoreTest, BaseFollowsTheRelaySetting) {
  const QString port = QString::number(cloud.port());
  const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
      {" ws://127.0.0.1:" + port + "//\n", "http://127.0.0.1:" + port},
      {"wss://relay.example/remote", "https://relay.example/remote"},
      {"ws://localhost:9/x", "http://localhost:9/x"},
      {"WSS://relay.example", std::nullopt},
      {"https://relay.example", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},  // unset: the build's default, empty here
      // Clear http only to this machine: a token must not cross the network unencrypted.
      {"ws://192.168.0.2:80", std::nullopt}};
  for (const auto& [setting, expected] : cases) {
    // The same store serves all cases, which also shows that base() is worked out from the current
    // setting and not kept from the first call.
    relay = setting;
    const auto base = store->base();
    EXPECT_EQ(base ? std::optional<QString>(base->text) : std::nullopt, expected)
        << setting.value_or("<unset>").toStdString();
  }
}

TEST_F(AccountStoreTest, NoServerSendsNothing) {
  // An https address does not count as a relay setting, so there is no base address to send to.
  // The login ends with a text before any request is made, and the stage does not move.
  relay = "https://relay.example";
  store->login("a@x.com", "pw");
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->error(), QString::fromUtf8("Servidor não configurado."));
  EXPECT_EQ(store->stage(), Stage::checking());
  EXPECT_TRUE(cloud.requests.isEmpty());
}

TEST_F(AccountStoreTest, RequestsCarryTheirHeadersUnderTheRelayPath) {
  // The doubled slash at the end must vanish: requests are expected at /remote/api/..., not at
  // /remote///api/...
  relay = cloud.relay("/remote//");
  cloud.route("POST", "/remote/api/auth/login",
              FakeResponse{200, R"({"ticket":"T1"})", {{"Set-Cookie", "sid=abc; Path=/"}}});
  store->login("a@x.com", "segredo");
  ASSERT_TRUE(settle());
  ASSERT_EQ(cloud.requests.size(), 1);
  // This reference points into the list of recorded requests, so it is used only before the next
  // request is appended.
  const FakeRequest& login = cloud.requests[0];
  EXPECT_EQ(login.headers.value("content-type"), "application/json");
  // Login has no session yet, so it carries no bearer token; the body alone identifies the
  // account.
  EXPECT_FALSE(login.headers.contains("authorization"));
  EXPECT_FALSE(login.headers.contains("cache-control"));
  EXPECT_EQ(QJsonDocument::fromJson(login.body).object(),
            (QJsonObject{{"email", "a@x.com"}, {"password", "segredo"}}));

  cloud.route("POST", "/remote/api/auth/verify",
              json(200, R"({"token":"tok-9","email":"a@x.com","org":"Q"})"));
  cloud.route("GET", "/remote/api/me", json(200, R"({"email":"a@x.com","org":"Q","role":"admin"})"));
  cloud.route("GET", "/remote/api/devices", json(200, "[]"));
  cloud.route("GET", "/remote/api/audit", json(200, "[]"));
  cloud.route("GET", "/remote/api/me/ai", json(200, R"({"aiAllowed":true})"));
  store->verify("123456", false);
  // Busy covers the verification and the refresh that follows it, so the requests for the account,
  // the machines and the log are all recorded by now.
  ASSERT_TRUE(settle());
  ASSERT_EQ(store->stage(), Stage::signedIn());
  // The relay is given here without the slashes of the setting and is still recognised as the same
  // server.
  EXPECT_EQ(askAI("tok-9", cloud.relay("/remote")), true);

  // Login set a cookie, so a client with a cookie jar would send it back on one of the later
  // requests. Login itself is left out of the header branches because it was checked above;
  // everything after verify must carry the new token and, having no body, no content type.
  for (const FakeRequest& r : cloud.requests) {
    SCOPED_TRACE(r.target.toStdString());
    EXPECT_FALSE(r.headers.contains("cookie"));  // no cookie jar
    if (r.target == "/remote/api/auth/verify") {
      EXPECT_FALSE(r.headers.contains("authorization"));
    } else if (r.target != "/remote/api/auth/login") {
      EXPECT_EQ(r.headers.value("authorization"), "Bearer tok-9");
      EXPECT_FALSE(r.headers.contains("content-type"));
    }
    // Only the AI question forbids caching, because a stored answer could outlive the permission.
    EXPECT_EQ(r.headers.contains("cache-control"), r.target == "/remote/api/me/ai");
  }
  // value(0) yields an empty request if none was recorded, so a missing one fails the comparison
  // instead of reading past the list.
  EXPECT_EQ(cloud.requestsTo("GET", "/remote/api/me/ai").value(0).headers.value("cache-control"), "no-store");
}

TEST_F(AccountStoreTest, RefusalsAndFailuresBecomeTexts) {
  struct Case {
    const char* name;
    FakeResponse response;
    QString text;
  };
  // Two families of failure. A refusal shows the server's reason with a capital first letter, but
  // only if every value in the reply is a string: {"error":"x","retry":3} falls back to the
  // general text. A success status whose body cannot be used counts as no connection.
  const Case cases[] = {
      {"lower-case reason", json(401, R"({"error":"senha incorreta"})"), "Senha incorreta"},
      {"html page", FakeResponse{502, "<html>bad gateway</html>", {}}, "O servidor recusou o pedido."},
      {"number beside error", json(400, R"({"error":"x","retry":3})"), "O servidor recusou o pedido."},
      {"empty body", FakeResponse{500, "", {}}, "O servidor recusou o pedido."},
      {"success without ticket", json(200, R"({"setup":true})"),
       QString::fromUtf8("Sem conexão com o servidor.")},
      {"success not JSON", FakeResponse{200, "ok", {}}, QString::fromUtf8("Sem conexão com o servidor.")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.route("POST", "/api/auth/login", c.response);
    store->login("a@x.com", "pw");
    // Busy must be on as soon as login returns. If it came on later, settle() could return before
    // the operation had begun.
    EXPECT_TRUE(store->busy());
    ASSERT_TRUE(settle());
    EXPECT_EQ(store->error(), c.text);
    EXPECT_EQ(store->stage(), Stage::checking());
  }
}

TEST_F(AccountStoreTest, NoConnectionAndTimeOut) {
  {
    // Listening on port 0 lets the system pick a free port. The server closes at the end of this
    // block, which leaves a port number where a connection is refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    relay = QStringLiteral("ws://127.0.0.1:%1").arg(closed.serverPort());
  }
  store->login("a@x.com", "pw");
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->error(), QString::fromUtf8("Sem conexão com o servidor."));

  relay = cloud.relay();
  // The limit is cut to 300 ms because the silent route never answers and only the time-out can
  // end the request; the default would hold the test for 15 seconds.
  makeStore(std::chrono::milliseconds(300));
  cloud.route("POST", "/api/auth/login", FakeResponse{.silent = true});
  store->login("a@x.com", "pw");
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->error(), QString::fromUtf8("Sem conexão com o servidor."));
}

TEST_F(AccountStoreTest, RedirectsStayOnTheirOrigin) {
  FakeCloud elsewhere;
  elsewhere.route("POST", "/api/auth/login", json(200, R"({"ticket":"stolen"})"));
  // Status 307 repeats the method and the body, so following it to another origin would hand the
  // password to that server. Both servers are on this machine, and the port alone makes them
  // different origins.
  cloud.route("POST", "/api/auth/login",
              FakeResponse{307, "", {{"Location", (elsewhere.origin() + "/api/auth/login").toUtf8()}}});
  store->login("a@x.com", "pw");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(elsewhere.requests.isEmpty());
  EXPECT_EQ(store->stage(), Stage::checking());
  // A redirect that is not followed is treated as a refusal without a reason.
  EXPECT_EQ(store->error(), "O servidor recusou o pedido.");

  // Same origin: followed.
  cloud.route("POST", "/api/auth/login", FakeResponse{307, "", {{"Location", "/v2/login"}}});
  // Routed for POST only, so reaching ticket T2 also shows that the method was kept across the
  // redirect.
  cloud.route("POST", "/v2/login", json(200, R"({"ticket":"T2"})"));
  store->login("a@x.com", "pw");
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->stage(), Stage::code("T2", std::nullopt, std::nullopt, false));
}

TEST_F(AccountStoreTest, SignInStepsBecomeCodeStages) {
  struct Case {
    const char* name;
    bool invite;
    QByteArray reply;
    Stage expected;
  };
  // Login passes the address on only when setup is true, while an invitation passes it on
  // regardless. canSkipSetup becomes the last argument of the code stage, and an absent one means
  // false. Unlike in an error reply, the unknown number in "extra" does not spoil the decoding.
  const Case cases[] = {
      {"setup with address", false, R"({"ticket":"a","setup":true,"uri":"otpauth://x","secret":"S"})",
       Stage::code("a", "otpauth://x", "S", false)},
      {"no setup, address ignored", false, R"({"ticket":"b","setup":false,"uri":"otpauth://x"})",
       Stage::code("b", std::nullopt, std::nullopt, false)},
      {"invitation always offers the address", true, R"({"ticket":"c","setup":false,"uri":"otpauth://x"})",
       Stage::code("c", "otpauth://x", std::nullopt, false)},
      {"skip allowed", false, R"({"ticket":"d","canSkipSetup":true,"extra":1})",
       Stage::code("d", std::nullopt, std::nullopt, true)},
      {"setup without address", false, R"({"ticket":"e","setup":true})",
       Stage::code("e", std::nullopt, std::nullopt, false)}};
  // One store runs through all cases, so from the second on each sign-in starts in the previous
  // case's code stage and must replace it completely.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.route(c.invite ? "POST" : "POST", c.invite ? "/api/auth/invite" : "/api/auth/login",
                json(200, c.reply));
    if (c.invite) {
      store->acceptInvite("a@x.com", "CONVITE", "pw");
    } else {
      store->login("a@x.com", "pw");
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(store->stage(), c.expected);
    EXPECT_EQ(store->error(), std::nullopt);
  }
  EXPECT_EQ(QJsonDocument::fromJson(cloud.requestsTo("POST", "/api/auth/invite").value(0).body).object(),
            (QJsonObject{{"email", "a@x.com"}, {"code", "CONVITE"}, {"password", "pw"}}));
}

TEST_F(AccountStoreTest, VerifyStoresTheTokenAndSignsIn) {
  store->verify("000000", false);  // not in a code stage: nothing at all
  EXPECT_FALSE(store->busy());
  cloud.route("POST", "/api/auth/login", json(200, R"({"ticket":"T","canSkipSetup":true})"));
  store->login("a@x.com", "pw");
  ASSERT_TRUE(settle());
  // Being allowed to skip does not skip by itself: nothing is verified until verify is called.
  EXPECT_TRUE(cloud.requestsTo("POST", "/api/auth/verify").isEmpty());

  // A reply without a token changes nothing.
  cloud.route("POST", "/api/auth/verify", json(200, R"({"email":"a@x.com"})"));
  // Each failed attempt below leaves the stage and its ticket in place, so the following verify
  // can go out without another login.
  store->verify("", true);
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->error(), QString::fromUtf8("Resposta inválida do servidor."));
  EXPECT_TRUE(store->stage().isCode());
  EXPECT_EQ(store->token(), std::nullopt);

  // A boolean beside the texts does not decode.
  cloud.route("POST", "/api/auth/verify", json(200, R"({"token":"t","email":"e","org":"o","novo":true})"));
  store->verify("", true);
  ASSERT_TRUE(settle());
  // The two bad replies differ in their text: one that decodes but lacks a token is an invalid
  // answer, while one that does not decode counts as no connection.
  EXPECT_EQ(store->error(), QString::fromUtf8("Sem conexão com o servidor."));

  // Success, with api/me failing: still signed in, role unchanged.
  cloud.route("POST", "/api/auth/verify", json(200, R"({"token":"tok-7","email":"a@x.com","org":"Quenta"})"));
  // The token, email and organisation come from the verify reply, so a failing api/me costs only
  // the role, which stays empty and gives no manager rights.
  cloud.route("GET", "/api/me", json(500, "{}"));
  cloud.route("GET", "/api/devices", json(200, kMachines));
  cloud.route("GET", "/api/audit", json(200, kAudit));
  store->verify("", true);
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->stage(), Stage::signedIn());
  EXPECT_EQ(store->token(), "tok-7");
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_EQ(keyring->items.value("tech-session"), "tok-7");
  EXPECT_EQ(store->email(), "a@x.com");
  EXPECT_EQ(store->org(), "Quenta");
  EXPECT_EQ(store->role(), "");
  EXPECT_FALSE(store->isManager());
  // busy stayed on until the refresh that follows sign-in had ended.
  EXPECT_EQ(store->machines().size(), 2);
  EXPECT_EQ(store->audit().size(), 1);
  // The last of three verifications. It still carries ticket T from the single login, with the
  // empty code and the skip flag.
  EXPECT_EQ(QJsonDocument::fromJson(cloud.requestsTo("POST", "/api/auth/verify").last().body).object(),
            (QJsonObject{{"ticket", "T"}, {"code", ""}, {"skipSetup", true}}));
}

TEST_F(AccountStoreTest, CancelDuringVerifyStillSignsIn) {
  cloud.route("POST", "/api/auth/login", json(200, R"({"ticket":"T"})"));
  store->login("a@x.com", "pw");
  ASSERT_TRUE(settle());
  FakeResponse held = json(200, R"({"token":"tok-8","email":"a@x.com","org":"Q"})");
  // The fake cloud keeps this answer back until releaseHeld, which leaves time to act while the
  // request is on its way.
  held.hold = true;
  cloud.route("POST", "/api/auth/verify", held);
  cloud.route("GET", "/api/me", json(200, R"({"email":"a@x.com","org":"Q","role":"tecnico"})"));
  cloud.route("GET", "/api/devices", json(200, "[]"));
  cloud.route("GET", "/api/audit", json(200, "[]"));
  store->verify("123456", false);
  // Cancelling has to wait until the server holds the request; otherwise the test would not prove
  // that verification was under way.
  ASSERT_TRUE(waitFor([this] { return cloud.heldCount() == 1; }));
  // Cancelling moves the stage at once but does not take the request back: when the answer comes,
  // its token is still accepted and the store ends up signed in.
  store->cancelCode();
  EXPECT_EQ(store->stage(), Stage::signedOut());
  cloud.releaseHeld();
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->stage(), Stage::signedIn());
  EXPECT_EQ(store->role(), "tecnico");
}

TEST_F(AccountStoreTest, RestoreAtStart) {
  // No stored token: signed out, nothing sent.
  store->restore();
  ASSERT_TRUE(waitFor([this] { return store->stage() == Stage::signedOut(); }));
  store->restore();  // not checking any more: nothing
  EXPECT_TRUE(cloud.requests.isEmpty());

  struct Case {
    const char* name;
    FakeResponse me;
  };
  // Each of these makes the stored token unusable, the silent server included: restore does not
  // keep a token for a later try when the cloud cannot be reached. The user sees no error in any
  // of the cases.
  const Case unusable[] = {
      {"null", json(200, "null")},
      {"expired", json(401, R"({"error":"token"})")},
      {"number beside the texts", json(200, R"({"email":"a","org":"o","role":"dono","n":1})")},
      {"unreachable", FakeResponse{.silent = true}}};
  for (const Case& c : unusable) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since restore does nothing once the stage has left checking. The
    // short limit is there for the silent server.
    makeStore(std::chrono::milliseconds(500));
    keyring->items["tech-session"] = "old";
    cloud.route("GET", "/api/me", c.me);
    store->restore();
    ASSERT_TRUE(waitFor([this] { return store->stage() == Stage::signedOut(); }));
    ASSERT_TRUE(keychain_sync::settle());
    EXPECT_FALSE(keyring->items.contains("tech-session"));
    EXPECT_EQ(store->token(), std::nullopt);
    EXPECT_EQ(store->error(), std::nullopt);
  }

  // The last store ended signed out, so signIn needs a new one to restore from.
  makeStore();
  signIn("admin", "tok-5");
  EXPECT_EQ(store->token(), "tok-5");
  EXPECT_EQ(store->email(), "dono@x.com");
  EXPECT_EQ(store->org(), "Quenta");
  EXPECT_TRUE(store->isManager());
  EXPECT_EQ(store->machines().value(0).name, QString::fromUtf8("Recepção"));
}

TEST_F(AccountStoreTest, LogoutClearsAtOnceAndTellsTheCloudWithTheOldToken) {
  signIn("dono", "tok-3");
  cloud.route("POST", "/api/auth/logout", FakeResponse{204, "", {}});
  QSignalSpy stageSpy(store.get(), &AccountStore::stageChanged);
  store->logout();
  // Checked without waiting: the local state is cleared inside logout itself and does not depend
  // on the cloud's answer.
  EXPECT_EQ(store->stage(), Stage::signedOut());
  // A single notification, so observers do not see stages in between.
  EXPECT_EQ(stageSpy.size(), 1);
  EXPECT_TRUE(store->machines().isEmpty() && store->audit().isEmpty() && store->team().isEmpty());
  EXPECT_EQ(store->role(), "");
  EXPECT_EQ(store->email(), "dono@x.com");  // kept until the next sign-in
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_FALSE(keyring->items.contains("tech-session"));
  ASSERT_TRUE(waitFor([this] { return !cloud.requestsTo("POST", "/api/auth/logout").isEmpty(); }));
  // The store has dropped its token by now, so the request must have taken a copy of the old one
  // with it.
  EXPECT_EQ(cloud.requestsTo("POST", "/api/auth/logout")[0].headers.value("authorization"), "Bearer tok-3");

  // Without a token there is nobody to tell.
  cloud.requests.clear();
  store->logout();
  QCoreApplication::processEvents();
  // A condition that is never true runs the event loop for the full 200 ms, which gives an
  // unwanted request the time to show up.
  waitFor([] { return false; }, 200);
  EXPECT_TRUE(cloud.requests.isEmpty());
}

TEST_F(AccountStoreTest, RefreshKeepsListsOnFailureAndSignsOutWhenExpired) {
  store->refresh();  // checking: nothing sent
  waitFor([] { return false; }, 100);
  EXPECT_TRUE(cloud.requests.isEmpty());

  signIn();
  // Machines arrive, the access log fails: machines new, audit old, nothing shown.
  cloud.route("GET", "/api/devices", json(200, R"([{"id":"1","name":"novo","online":true}])"));
  cloud.route("GET", "/api/audit", json(500, R"({"error":"falhou"})"));
  bool done = false;
  store->refresh(nullptr, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  // The lists are taken over one by one: the failed access log does not undo the machines that had
  // already arrived. A refresh keeps such a failure to itself and sets no error.
  EXPECT_EQ(store->machines().size(), 1);
  EXPECT_EQ(store->audit().size(), 1);
  EXPECT_EQ(store->error(), std::nullopt);

  // A list that does not decode changes nothing.
  cloud.route("GET", "/api/devices", json(200, R"([{"id":"1","name":"x","online":1}])"));
  done = false;
  store->refresh(nullptr, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(store->machines().value(0).name, "novo");

  // Expired on the access log: machines were set, then everything is signed out.
  cloud.route("GET", "/api/devices", json(200, kMachines));
  cloud.route("GET", "/api/audit", json(401, "{}"));
  done = false;
  store->refresh(nullptr, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(store->stage(), Stage::signedOut());
  // The machines had just been loaded with two entries, so an empty list shows that the 401 on the
  // log cleared them again.
  EXPECT_TRUE(store->machines().isEmpty());
  EXPECT_EQ(store->error(), QString::fromUtf8("Sua sessão expirou. Entre de novo."));
}

TEST_F(AccountStoreTest, AnswersForAnEndedSessionTouchNothing) {
  signIn("dono", "tok-old");
  // Held answers for the old session: machines, and a 401 for its team and log (the cloud has ended
  // that token by then).
  FakeResponse machines = json(200, R"([{"id":"9","name":"antiga","online":true}])");
  machines.hold = true;
  cloud.route("GET", "/api/devices", machines);
  FakeResponse team = json(200, kTeam);
  team.hold = true;
  cloud.route("GET", "/api/team", team);
  bool refreshed = false;
  bool teamDone = false;
  store->refresh(nullptr, [&] { refreshed = true; });
  store->refreshTeam(nullptr, [&] { teamDone = true; });
  // Both requests must be at the server before the sign-out, so that they really belong to the old
  // session.
  ASSERT_TRUE(waitFor([&] { return cloud.heldCount() == 2; }));

  // Meanwhile: sign-out, and another account signs in.
  store->logout();
  cloud.route("POST", "/api/auth/login", json(200, R"({"ticket":"T"})"));
  cloud.route("POST", "/api/auth/verify",
              json(200, R"({"token":"tok-new","email":"b@x.com","org":"Outra"})"));
  cloud.route("GET", "/api/me", json(200, R"({"email":"b@x.com","org":"Outra","role":"tecnico"})"));
  cloud.route("GET", "/api/devices", json(200, "[]"));
  cloud.route("GET", "/api/audit", json(200, "[]"));
  store->login("b@x.com", "pw");
  // Login must have ended before verify is called, because verify does nothing outside a code
  // stage.
  ASSERT_TRUE(settle());
  store->verify("123456", false);
  ASSERT_TRUE(settle());
  ASSERT_EQ(store->stage(), Stage::signedIn());

  cloud.releaseHeld();
  // The callbacks run even when their answers are thrown away, so a caller waiting for the end of
  // a refresh is not left hanging.
  ASSERT_TRUE(waitFor([&] { return refreshed && teamDone; }));
  // The old session's answer held one machine, "antiga". The new account has none, so any entry
  // here would have leaked across sessions.
  EXPECT_TRUE(store->machines().isEmpty());
  EXPECT_TRUE(store->team().isEmpty());
  EXPECT_EQ(store->token(), "tok-new");

  // A late 401 for the old session does not sign the new one out.
  FakeResponse expired = json(401, "{}");
  expired.hold = true;
  cloud.route("GET", "/api/devices", expired);
  refreshed = false;
  store->refresh(nullptr, [&] { refreshed = true; });
  ASSERT_TRUE(waitFor([&] { return cloud.heldCount() == 1; }));
  store->logout();
  cloud.route("POST", "/api/auth/verify", json(200, R"({"token":"tok-3rd","email":"c@x.com","org":"O"})"));
  // Replaced before the third sign-in, or that session's own refresh would meet the held 401
  // route.
  cloud.route("GET", "/api/devices", json(200, "[]"));
  store->login("c@x.com", "pw");
  ASSERT_TRUE(settle());
  store->verify("123456", false);
  ASSERT_TRUE(settle());
  cloud.releaseHeld();
  ASSERT_TRUE(waitFor([&] { return refreshed; }));
  EXPECT_EQ(store->stage(), Stage::signedIn());
  EXPECT_EQ(store->token(), "tok-3rd");
  EXPECT_EQ(store->error(), std::nullopt);
}

TEST_F(AccountStoreTest, SigningOutWinsOverAKeyringThatKeepsTheToken) {
  signIn("dono", "tok-9");
  cloud.route("POST", "/api/auth/logout", FakeResponse{204, "", {}});
  // A locked keyring refuses the removal, so the token outlives the sign-out. The mark is what
  // remembers that the user has signed out.
  keyring->locked = true;
  store->logout();
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_EQ(keyring->items.value("tech-session"), "tok-9");  // the locked keyring kept it
  EXPECT_TRUE(signedOutMark);
  ASSERT_TRUE(waitFor([this] { return !cloud.requestsTo("POST", "/api/auth/logout").isEmpty(); }));

  // The next start, with the keyring open again: the token goes unread and nobody is signed in.
  keyring->locked = false;
  keyring->log.clear();
  cloud.requests.clear();
  makeStore();
  store->restore();
  // Checked without waiting: with the mark set, restore decides at once and does not go through
  // the keyring first.
  EXPECT_EQ(store->stage(), Stage::signedOut());
  ASSERT_TRUE(keychain_sync::settle());
  // The log holds the removal alone, so the leftover token was not read, and this time the open
  // keyring lets it go.
  EXPECT_EQ(keyring->log, QStringList{"remove tech-session"});
  EXPECT_FALSE(keyring->items.contains("tech-session"));
  EXPECT_TRUE(cloud.requests.isEmpty());

  // Only a newer token that the keyring really took lifts the mark.
  cloud.route("POST", "/api/auth/login", json(200, R"({"ticket":"T"})"));
  cloud.route("POST", "/api/auth/verify", json(200, R"({"token":"tok-10","email":"a@x.com","org":"Q"})"));
  cloud.route("GET", "/api/me", json(200, R"({"email":"a@x.com","org":"Q","role":"dono"})"));
  cloud.route("GET", "/api/devices", json(200, "[]"));
  cloud.route("GET", "/api/audit", json(200, "[]"));
  // The locked round comes first. Sign-in works, but the token is not stored, so the mark stays
  // true and the old sign-out still holds at the next start. In the open round the token is stored
  // and the mark becomes false. The mark therefore equals `locked` in both.
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "open");
    keyring->locked = locked;
    store->login("a@x.com", "pw");
    ASSERT_TRUE(settle());
    store->verify("123456", false);
    ASSERT_TRUE(settle());
    ASSERT_EQ(store->stage(), Stage::signedIn());
    // The mark depends on how the keyring write turned out, so it can be judged only after that
    // write has finished.
    ASSERT_TRUE(keychain_sync::settle());
    EXPECT_EQ(signedOutMark, locked);
  }
}

TEST_F(AccountStoreTest, RenameRemoveAndTheirFailures) {
  signIn();
  // The remembered password of a machine is kept under "machine-" followed by its ID and is
  // removed together with the machine.
  keyring->items["machine-123456789012"] = "12345678";
  cloud.route("DELETE", "/api/devices/123456789012", FakeResponse{204, "", {}});
  cloud.route("GET", "/api/devices", json(200, R"([{"id":"210987654321","name":"Caixa","online":false}])"));
  store->remove("123456789012");
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_FALSE(keyring->items.contains("machine-123456789012"));
  ASSERT_TRUE(settle());
  // Down from two: the successful removal was followed by a new fetch of the list, which now holds
  // one machine.
  EXPECT_EQ(store->machines().size(), 1);
  EXPECT_EQ(store->error(), std::nullopt);

  cloud.route("PATCH", "/api/devices/210987654321", json(401, "{}"));
  store->rename("210987654321", "Caixa 2");
  ASSERT_TRUE(settle());
  // An operation that meets a 401 reports it in its own words and leaves the session alone; only a
  // refresh signs out.
  EXPECT_EQ(store->error(), QString::fromUtf8("Sessão expirada. Entre de novo."));
  EXPECT_EQ(store->stage(), Stage::signedIn());  // until the next refresh
  EXPECT_EQ(QJsonDocument::fromJson(cloud.requestsTo("PATCH", "/api/devices/210987654321")[0].body).object(),
            (QJsonObject{{"name", "Caixa 2"}}));

  // An ID cannot step out of its path segment.
  cloud.requests.clear();
  store->rename("../me", "x");
  ASSERT_TRUE(settle());
  ASSERT_EQ(cloud.requests.size(), 1);
  // The slash is sent as %2F, so "../me" remains one path segment and cannot turn a rename into a
  // request to /api/me.
  EXPECT_EQ(cloud.requests[0].target, "/api/devices/..%2Fme");

  // Unreachable: the remembered password is gone all the same.
  keyring->items["machine-210987654321"] = "87654321";
  relay = "ws://127.0.0.1:1";
  store->remove("210987654321");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_FALSE(keyring->items.contains("machine-210987654321"));
  EXPECT_EQ(store->error(), QString::fromUtf8("Sem conexão com o servidor."));
  // The cloud did not confirm the removal, so the machine stays in the list although its password
  // has been forgotten.
  EXPECT_EQ(store->machines().size(), 1);
}

TEST_F(AccountStoreTest, TeamOperationsByRole) {
  signIn("tecnico");
  QSignalSpy teamSpy(store.get(), &AccountStore::teamChanged);
  bool done = false;
  store->refreshTeam(nullptr, [&] { done = true; });
  // The callback runs although a technician's call sends nothing and changes nothing, so callers
  // need not treat that role separately.
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_TRUE(cloud.requests.isEmpty());
  EXPECT_EQ(teamSpy.size(), 0);

  makeStore();
  signIn("admin");
  // The spy is tied to one store, so it is created after makeStore has put the new one in place.
  QSignalSpy adminSpy(store.get(), &AccountStore::teamChanged);
  cloud.route("GET", "/api/team", json(200, kTeam));
  done = false;
  store->refreshTeam(nullptr, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  ASSERT_EQ(store->team().size(), 1);

  // null keeps the list but still tells the observers.
  cloud.route("GET", "/api/team", json(200, "null"));
  done = false;
  store->refreshTeam(nullptr, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(store->team().size(), 1);
  // One notification for the loaded list and one for the null reply, which left the single member
  // where it was.
  EXPECT_EQ(adminSpy.size(), 2);

  // An invitation answer without a code: nothing, no error, team reloaded.
  cloud.route("POST", "/api/team/invite", json(200, R"({"ok":"sim"})"));
  std::optional<std::optional<QString>> code;
  store->invite("b@x.com", "Quenta", "tecnico", nullptr, [&](std::optional<QString> c) { code = c; });
  ASSERT_TRUE(waitFor([&] { return code.has_value(); }));
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_EQ(store->error(), std::nullopt);
  // The reload after the invitation still meets the null route, yet it notifies, which makes
  // three.
  EXPECT_EQ(adminSpy.size(), 3);

  // Refused: the text, no code, no reload.
  cloud.route("POST", "/api/team/reset", json(403, R"({"error":"apenas o dono"})"));
  code.reset();
  store->resetAccess("b@x.com", nullptr, [&](std::optional<QString> c) { code = c; });
  ASSERT_TRUE(waitFor([&] { return code.has_value(); }));
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_EQ(store->error(), "Apenas o dono");
  EXPECT_EQ(adminSpy.size(), 3);

  cloud.route("POST", "/api/team/block", FakeResponse{204, "", {}});
  store->setBlocked("ana@x.com", true);
  ASSERT_TRUE(settle());
  EXPECT_EQ(store->error(), std::nullopt);
  // The four fetches are the two refreshes, the reload after the invitation and the reload after
  // blocking. The refused reset added none.
  EXPECT_EQ(cloud.requestsTo("GET", "/api/team").size(), 4);
  // The path says what is to be done, so the body names only the member.
  EXPECT_EQ(QJsonDocument::fromJson(cloud.requestsTo("POST", "/api/team/block")[0].body).object(),
            (QJsonObject{{"email", "ana@x.com"}}));
}

TEST_F(AccountStoreTest, AllowsAIWithEveryCondition) {
  // Even with the right address the answer is no while the store is not signed in.
  std::optional<bool> before = askAI("tok-1", cloud.relay());
  EXPECT_EQ(before, false);  // not signed in
  signIn("tecnico", "tok-1");
  cloud.route("GET", "/api/me/ai", json(200, R"({"aiAllowed":true})"));

  // `asks` tells whether the cloud may be asked at all: a wrong token or server must be turned
  // down locally, without sending a request.
  struct Case {
    const char* name;
    QString token;
    QString relay;
    bool expected;
    bool asks;
  };
  const QString r = cloud.relay();
  // Slashes around the address and the http form of ws are evened out before comparing. Blanks are
  // not, although the relay setting itself is trimmed. The token must match exactly and must not
  // be empty.
  const Case cases[] = {{"exact", "tok-1", r, true, true},
                        {"trailing slashes", "tok-1", r + "//", true, true},
                        {"leading slash", "tok-1", "/" + r, true, true},
                        {"http form", "tok-1", cloud.origin(), true, true},
                        {"empty token", "", r, false, false},
                        {"other token", "tok-0", r, false, false},
                        {"surrounding blanks", "tok-1", " " + r, false, false},
                        {"other server", "tok-1", "ws://127.0.0.1:1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.requests.clear();
    EXPECT_EQ(askAI(c.token, c.relay), c.expected);
    EXPECT_EQ(cloud.requests.size(), c.asks ? 1 : 0);
  }

  // Only status 200 with aiAllowed set to true is a yes. The bodies of the 403 and the 201 say
  // true and are refused all the same.
  const std::pair<const char*, FakeResponse> refusals[] = {
      {"not allowed", json(200, R"({"aiAllowed":false})")},
      {"null", json(200, "null")},
      {"missing key", json(200, R"({})")},
      {"forbidden", json(403, R"({"aiAllowed":true})")},
      {"created", json(201, R"({"aiAllowed":true})")},
      {"redirected", FakeResponse{302, "", {{"Location", "/api/me/ai2"}}}}};
  // The redirect target would answer yes, so following it would show up as true. Unlike login,
  // this question follows no redirect, not even within its own origin.
  cloud.route("GET", "/api/me/ai2", json(200, R"({"aiAllowed":true})"));
  for (const auto& [name, response] : refusals) {
    SCOPED_TRACE(name);
    cloud.route("GET", "/api/me/ai", response);
    EXPECT_EQ(askAI("tok-1", r), false);
  }
  // A refused question is only an answer: it leaves no error text and does not end the session.
  EXPECT_EQ(store->error(), std::nullopt);
  EXPECT_EQ(store->stage(), Stage::signedIn());
}

TEST_F(AccountStoreTest, AllowsAIRechecksAfterTheAnswer) {
  signIn("tecnico", "tok-1");
  FakeResponse held = json(200, R"({"aiAllowed":true})");
  held.hold = true;
  cloud.route("GET", "/api/me/ai", held);
  cloud.route("POST", "/api/auth/logout", FakeResponse{204, "", {}});

  // Signed out while the question was out.
  std::optional<bool> answer;
  store->allowsAI("tok-1", cloud.relay(), nullptr, [&](bool a) { answer = a; });
  ASSERT_TRUE(waitFor([this] { return cloud.heldCount() == 1; }));
  store->logout();
  cloud.releaseHeld();
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
  // The cloud said yes, but the session that asked had ended by then, so the conditions are
  // checked once more when the answer arrives.
  EXPECT_EQ(answer, false);

  // The relay setting moved while the question was out.
  makeStore();
  signIn("tecnico", "tok-1");
  cloud.route("GET", "/api/me/ai", held);
  answer.reset();
  store->allowsAI("tok-1", cloud.relay(), nullptr, [&](bool a) { answer = a; });
  ASSERT_TRUE(waitFor([this] { return cloud.heldCount() == 1; }));
  // The path alone differs, yet this counts as another server, and the yes from the former one is
  // dropped.
  relay = cloud.relay("/outro");
  cloud.releaseHeld();
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
  EXPECT_EQ(answer, false);

  // A caller that went away is not called back.
  relay = cloud.relay();
  // The object passed as the call's context. Once it is deleted the callback must not run, since
  // it could refer to things that went away with the object.
  auto* caller = new QObject;
  bool called = false;
  store->allowsAI("tok-1", cloud.relay(), caller, [&](bool) { called = true; });
  ASSERT_TRUE(waitFor([this] { return cloud.heldCount() == 1; }));
  delete caller;
  cloud.releaseHeld();
  // Uses up the full 200 ms after the release, so that a late callback would still be caught.
  waitFor([] { return false; }, 200);
  EXPECT_FALSE(called);
}

TEST_F(AccountStoreTest, EveryAssignmentNotifies) {
  QSignalSpy errorSpy(store.get(), &AccountStore::errorChanged);
  QSignalSpy busySpy(store.get(), &AccountStore::busyChanged);
  QSignalSpy changedSpy(store.get(), &AccountStore::changed);
  store->setError(std::nullopt);
  store->setError(std::nullopt);
  // Setting an empty error over an empty one still signals each time, and each also raises the
  // general changed signal. Observers cannot take a signal as proof that the value differs.
  EXPECT_EQ(errorSpy.size(), 2);
  EXPECT_EQ(changedSpy.size(), 2);
  cloud.route("POST", "/api/auth/login", json(200, R"({"ticket":"T"})"));
  store->login("a", "b");
  ASSERT_TRUE(settle());
  // One for on and one for off. The login adds a single error notification to the two above, which
  // makes three below.
  EXPECT_EQ(busySpy.size(), 2);
  EXPECT_EQ(errorSpy.size(), 3);
  // The published state is readable through Qt's property system too.
  EXPECT_EQ(store->property("busy").toBool(), false);
  EXPECT_EQ(store->property("stage").value<Stage>().ticket, "T");
}

}  // namespace
