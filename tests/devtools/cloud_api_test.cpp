// The cloud HTTP API of the development server, over real HTTP on loopback.

#include <gtest/gtest.h>

#include <chrono>

#include "devtools/server/totp.h"
#include "tests/support/devserver.h"

namespace vn::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Unix seconds are divided by 30 to get the TOTP step, so 1000000010 gives step 33333333, and the
// same code comes back until the next multiple of 30. The offset is added before the division: 30s
// yields the code of the following step.
std::string codeFor(const std::string& base32Secret, std::chrono::seconds offset = 0s) {
  auto secret = devserver::base32Decode(base32Secret);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + offset).time_since_epoch())
                 .count();
  return devserver::totpAt(*secret, now / 30);
}

// Googletest builds a new fixture object for each test, so each one starts with its own server,
// and accounts, lockouts or clock offsets left by one test cannot reach the next.
class CloudApi : public ::testing::Test {
 protected:
  ControlReply call(const std::string& method, const std::string& path, const json& body = nullptr,
                    const std::string& token = {}) {
    // A null body is sent as an empty string, because dumping it would send the text "null". An
    // empty token leaves the Authorization header out entirely, which is how the tests make an
    // anonymous request.
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return server.control(method, path, body.is_null() ? std::string() : body.dump(), headers);
  }
  // The error form of every refusal: a JSON object with a non-empty text under "error".
  static void expectError(const ControlReply& r, int status, const std::string& text = {}) {
    // The status is checked with EXPECT so that a wrong one still lets the body be examined. The
    // ASSERT lines below return from this helper alone; the calling test goes on.
    EXPECT_EQ(r.status, status) << r.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
    // object check below and prints the body instead of throwing.
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    ASSERT_TRUE(body["error"].is_string()) << r.body;
    EXPECT_FALSE(body["error"].get<std::string>().empty());
    // Without an expected text, the status and the shape of the answer are enough; the tests pass
    // a text where the exact wording matters.
    if (!text.empty()) {
      EXPECT_EQ(body["error"], text);
    }
  }
  // Signs in through login and verify, as the application and the command-line tool do.
  std::string signInWithCode(const DevAccount& a) {
    // The password step gives no session, just a ticket, which the verify call must send back
    // together with the code.
    auto login = call("POST", "api/auth/login", {{"email", a.email}, {"password", a.password}});
    EXPECT_EQ(login.status, 200) << login.body;
    auto verify =
        call("POST", "api/auth/verify",
             {{"ticket", login.json()["ticket"]}, {"code", codeFor(a.secret)}, {"skipSetup", false}});
    EXPECT_EQ(verify.status, 200) << verify.body;
    // ASSERT cannot be used in a function that returns a value, so a failed sign-in is recorded by
    // EXPECT and reported to the caller as an empty token. Callers must check for that before
    // using it.
    return verify.status == 200 ? verify.json()["token"].get<std::string>() : std::string();
  }

  DevServer server;
};

TEST_F(CloudApi, HealthProbeAnswersOk) {
  auto r = call("GET", "health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

TEST_F(CloudApi, FirstSignInSetsUpTheAuthenticator) {
  // The address is registered in mixed case and used in lower case below, so the sign-in works
  // only if the server treats both spellings as one account.
  DevAccount a = server.createAccount({.email = "Ana@Example.com", .totpConfirmed = false, .signIn = false});
  auto login = call("POST", "api/auth/login", {{"email", "ana@example.com"}, {"password", a.password}});
  ASSERT_EQ(login.status, 200) << login.body;
  json step = login.json();
  EXPECT_TRUE(step["ticket"].is_string());
  EXPECT_EQ(step["setup"], true);
  EXPECT_EQ(step["canSkipSetup"], false);
  // The secret offered for setup must be the one the account was created with, since the codes
  // below are computed from the account's copy.
  EXPECT_EQ(step["secret"], a.secret);
  EXPECT_TRUE(step["uri"].get<std::string>().starts_with("otpauth://totp/"));
  EXPECT_NE(step["uri"].get<std::string>().find("secret=" + a.secret), std::string::npos);

  // A wrong code keeps the ticket usable for the right one.
  std::string code = codeFor(a.secret);
  // A fixed wrong code could by chance be the current one, so the alternative is taken when the
  // real code is 000000.
  std::string wrong = code == "000000" ? "111111" : "000000";
  expectError(
      call("POST", "api/auth/verify", {{"ticket", step["ticket"]}, {"code", wrong}, {"skipSetup", false}}),
      401, "código inválido");
  auto verify =
      call("POST", "api/auth/verify", {{"ticket", step["ticket"]}, {"code", code}, {"skipSetup", false}});
  ASSERT_EQ(verify.status, 200) << verify.body;
  json session = verify.json();
  EXPECT_EQ(session["email"], "ana@example.com");
  EXPECT_EQ(session["org"], "Empresa Exemplo");
  ASSERT_TRUE(session["token"].is_string());

  auto me = call("GET", "api/me", nullptr, session["token"]);
  // Comparing the whole object also fails on an unexpected extra field, which separate checks of
  // the three values would let through.
  EXPECT_EQ(me.json(), (json{{"email", "ana@example.com"}, {"org", "Empresa Exemplo"}, {"role", "tecnico"}}));

  // Set up now: the next sign-in asks for a code only, and the code just used is spent.
  auto again = call("POST", "api/auth/login", {{"email", a.email}, {"password", a.password}}).json();
  EXPECT_EQ(again["setup"], false);
  EXPECT_FALSE(again.contains("uri"));
  // The password step succeeded and the ticket is new, so it is the reuse of the code that is
  // refused, with the same text as a wrong code.
  expectError(
      call("POST", "api/auth/verify", {{"ticket", again["ticket"]}, {"code", code}, {"skipSetup", false}}),
      401, "código inválido");
}

TEST_F(CloudApi, RefusalsCarryAnErrorText) {
  DevAccount a = server.createAccount({.email = "bia@example.com"});
  // A wrong password and an unknown address are expected to give the same status.
  expectError(call("POST", "api/auth/login", {{"email", a.email}, {"password", "errada"}}), 401);
  expectError(call("POST", "api/auth/login", {{"email", "ninguem@example.com"}, {"password", "x"}}), 401);
  // This goes to the server directly because the helper would turn the text into a valid JSON
  // string.
  expectError(server.control("POST", "api/auth/login", "não é json"), 400);
  expectError(call("POST", "api/auth/login", {{"email", 5}, {"password", "x"}}), 400);
  expectError(
      call("POST", "api/auth/verify", {{"ticket", "inventado"}, {"code", "123456"}, {"skipSetup", false}}),
      401);
  expectError(call("GET", "api/me"), 401);
  expectError(call("GET", "api/devices", nullptr, "token-inventado"), 401);
  // A valid token is sent here and in the next check, so that the 404 and the 405 come from the
  // path and the method and not from a missing sign-in.
  expectError(call("GET", "api/nada", nullptr, a.token), 404);
  expectError(call("DELETE", "api/me", nullptr, a.token), 405);
}

TEST_F(CloudApi, RepeatedWrongPasswordsLockTheAccountForAWhile) {
  DevAccount a = server.createAccount({.email = "caio@example.com"});
  // The replies to the five failures are not examined; what counts is their effect on the next
  // attempt.
  for (int i = 0; i < 5; ++i)
    call("POST", "api/auth/login", {{"email", a.email}, {"password", "errada"}});
  // The right password is refused too, which shows that the lock applies to the account whatever
  // password is sent.
  expectError(call("POST", "api/auth/login", {{"email", a.email}, {"password", a.password}}), 429);
  // Moving the server's clock forward by six minutes ends the lock without making the test wait.
  server.setClockOffset(6min);
  EXPECT_EQ(call("POST", "api/auth/login", {{"email", a.email}, {"password", a.password}}).status, 200);
}

TEST_F(CloudApi, OptionalAuthenticatorStepCanBeSkipped) {
  DevAccount optional =
      server.createAccount({.email = "opt@example.com", .canSkipSetup = true, .signIn = false});
  auto step =
      call("POST", "api/auth/login", {{"email", optional.email}, {"password", optional.password}}).json();
  EXPECT_EQ(step["canSkipSetup"], true);
  // Skipping sends an empty code, so the sign-in can succeed only through the skip flag.
  auto verify =
      call("POST", "api/auth/verify", {{"ticket", step["ticket"]}, {"code", ""}, {"skipSetup", true}});
  EXPECT_EQ(verify.status, 200) << verify.body;

  // The same request for an account without the permission gives 403: the ticket is good, but the
  // step may not be left out.
  DevAccount strict = server.createAccount({.email = "strict@example.com", .signIn = false});
  step = call("POST", "api/auth/login", {{"email", strict.email}, {"password", strict.password}}).json();
  expectError(
      call("POST", "api/auth/verify", {{"ticket", step["ticket"]}, {"code", ""}, {"skipSetup", true}}), 403);
}

TEST_F(CloudApi, ExpiredSessionAnswers401OnAccountPaths) {
  std::string token = signInWithCode(server.createAccount({.email = "dani@example.com", .signIn = false}));
  ASSERT_FALSE(token.empty());
  // The token is shown to work before the clock moves, so the refusals below can be put down to
  // its age.
  EXPECT_EQ(call("GET", "api/devices", nullptr, token).status, 200);
  // The offset is 744 hours, or 31 days, and applies to a session that was opened before it was
  // set.
  server.setClockOffset(std::chrono::hours(24 * 31));
  for (const char* path : {"api/devices", "api/me", "api/me/ai", "api/audit"})
    expectError(call("GET", path, nullptr, token), 401, "sessão expirada");
}

TEST_F(CloudApi, LogoutEndsTheSession) {
  std::string token = server.owner().token;
  EXPECT_EQ(call("POST", "api/auth/logout", nullptr, token).status, 204);
  // The token is sent again unchanged, so the session must have ended on the server and not just
  // in the client.
  expectError(call("GET", "api/me", nullptr, token), 401);
}

TEST_F(CloudApi, AiPermissionFollowsTheAccount) {
  DevAccount a = server.createAccount({.email = "edu@example.com"});
  auto r = call("GET", "api/me/ai", nullptr, a.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (json{{"aiAllowed", false}}));
  // With no-store, HTTP caches may not keep the answer, so a withdrawn permission cannot live on
  // in a stored copy.
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  server.setAiAllowed(a.email, true);
  // The same token now gets the new value without another sign-in, so the permission must be read
  // from the account at each request and not fixed when the session opens.
  EXPECT_EQ(call("GET", "api/me/ai", nullptr, a.token).json(), (json{{"aiAllowed", true}}));
}

TEST_F(CloudApi, InvitationResetAndBlocking) {
  const std::string owner = server.owner().token;
  // The owner invites a technician of another company.
  auto invite = call("POST", "api/team/invite",
                     {{"email", "fabi@cliente.com"}, {"org", "Cliente"}, {"role", "tecnico"}}, owner);
  ASSERT_EQ(invite.status, 200) << invite.body;
  std::string code = invite.json()["invite"];
  EXPECT_EQ(code.size(), 12u);

  auto team = call("GET", "api/team", nullptr, owner).json();
  // The list is searched because it also holds other members and its order is not part of the
  // check. The entry is compared whole, including the status of someone who has been invited but
  // has not yet accepted.
  EXPECT_TRUE(std::any_of(team.begin(), team.end(), [](const json& m) {
    return m == json{{"email", "fabi@cliente.com"},
                     {"org", "Cliente"},
                     {"role", "tecnico"},
                     {"status", "convidado"}};
  })) << team;

  expectError(call("POST", "api/auth/invite",
                   {{"email", "fabi@cliente.com"}, {"code", "ERRADO"}, {"password", "segredo123"}}),
              401);
  // The right code with a refused password must not use up the invitation, because the same code
  // is accepted further down.
  expectError(
      call("POST", "api/auth/invite", {{"email", "fabi@cliente.com"}, {"code", code}, {"password", "curta"}}),
      400);
  // The code may come grouped and in lower case, as a person types it.
  std::string typed = code.substr(0, 5) + " " + code.substr(5, 5) + " " + code.substr(10);
  // A code ABCDEFGHJKLM has been split into "ABCDE FGHJK LM" and becomes "abcde fghjk lm" here.
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : typed)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto accepted = call("POST", "api/auth/invite",
                       {{"email", "fabi@cliente.com"}, {"code", typed}, {"password", "segredo123"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  json step = accepted.json();
  EXPECT_EQ(step["setup"], true);
  // The fields are filled by position, so their order must match the struct. The last one, the
  // token, stays empty because the sign-in is not finished yet.
  DevAccount fabi{"fabi@cliente.com", "segredo123", "Cliente", "tecnico", step["secret"], step["uri"], ""};
  // Accepting an invitation leads to the same ticket and code step as a password login, so the
  // verify call completes it.
  auto verify = call("POST", "api/auth/verify",
                     {{"ticket", step["ticket"]}, {"code", codeFor(fabi.secret)}, {"skipSetup", false}});
  ASSERT_EQ(verify.status, 200) << verify.body;
  std::string fabiToken = verify.json()["token"];
  EXPECT_EQ(verify.json()["org"], "Cliente");
  // A code is good once.
  expectError(call("POST", "api/auth/invite",
                   {{"email", "fabi@cliente.com"}, {"code", code}, {"password", "outra1234"}}),
              401);

  // Technicians see no team; an admin sees only the own company and cannot reset.
  expectError(call("GET", "api/team", nullptr, fabiToken), 403);
  DevAccount admin = server.createAccount({.email = "gil@cliente.com", .role = "admin", .org = "Cliente"});
  team = call("GET", "api/team", nullptr, admin.token).json();
  for (auto& m : team)
    EXPECT_EQ(m["org"], "Cliente") << team;
  // The two are the invited technician and this admin; the owner, who belongs to another company,
  // must not appear.
  EXPECT_EQ(team.size(), 2u);
  expectError(call("POST", "api/team/reset", {{"email", "fabi@cliente.com"}}, admin.token), 403);
  expectError(call("POST", "api/team/invite", {{"email", "x@y.com"}, {"org", "Outra"}, {"role", "tecnico"}},
                   admin.token),
              403);
  // The role and the empty company make the request itself invalid, so 400 is expected, unlike the
  // well-formed request for another company above, which gives 403.
  expectError(
      call("POST", "api/team/invite", {{"email", "x@y.com"}, {"org", ""}, {"role", "dono"}}, admin.token),
      400);
  expectError(call("POST", "api/team/block", {{"email", "gil@cliente.com"}}, admin.token), 400);  // oneself

  // Blocking drops the sessions and the sign-in; unblocking restores the sign-in.
  EXPECT_EQ(call("POST", "api/team/block", {{"email", "fabi@cliente.com"}}, admin.token).status, 204);
  // This token was issued before the block, so blocking has to end open sessions as well as
  // prevent new ones.
  expectError(call("GET", "api/me", nullptr, fabiToken), 401);
  // The password is correct, and the answer is 403 and not the 401 of a wrong password.
  expectError(call("POST", "api/auth/login", {{"email", fabi.email}, {"password", fabi.password}}), 403);
  EXPECT_EQ(call("POST", "api/team/unblock", {{"email", "fabi@cliente.com"}}, admin.token).status, 204);
  EXPECT_EQ(call("POST", "api/auth/login", {{"email", fabi.email}, {"password", fabi.password}}).status, 200);

  // The owner's reset replaces password and authenticator with a fresh invitation.
  auto reset = call("POST", "api/team/reset", {{"email", "gil@cliente.com"}}, owner);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json()["invite"].get<std::string>().size(), 12u);
  // The reset must end the admin's open session and also make the old password useless, which the
  // next check covers.
  expectError(call("GET", "api/me", nullptr, admin.token), 401);
  expectError(call("POST", "api/auth/login", {{"email", admin.email}, {"password", admin.password}}), 401);
}

TEST_F(CloudApi, InvitationsExpireAfter24Hours) {
  auto invite = call("POST", "api/team/invite",
                     {{"email", "hugo@example.com"}, {"org", "Empresa Exemplo"}, {"role", "admin"}},
                     server.owner().token);
  ASSERT_EQ(invite.status, 200);
  server.setClockOffset(25h);
  // The code is right and the password is one accepted elsewhere in these tests, so the refusal
  // can come only from the age of the invitation, one hour past its limit.
  expectError(
      call("POST", "api/auth/invite",
           {{"email", "hugo@example.com"}, {"code", invite.json()["invite"]}, {"password", "segredo123"}}),
      401);
}

TEST_F(CloudApi, StateSurvivesARestart) {
  TempDir dir;
  std::string stateFile = dir.file("estado.json");
  std::string token;
  DevAccount a;
  {
    // The inner block ends this server before the second one opens the same state file; the
    // account and token are copied out because they are needed afterwards.
    DevServer first({.stateFile = stateFile});
    a = first.createAccount({.email = "ines@example.com", .aiAllowed = true});
    token = a.token;
  }
  // With seeding off, whatever account answers below must have come from the state file.
  DevServer second({.seedOwner = false, .stateFile = stateFile});
  // The session opened before the restart must still be valid, even though the token itself may
  // not be stored in readable form, as the end of the test checks.
  auto me = second.control("GET", "api/me/ai", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["aiAllowed"], true);
  EXPECT_EQ(
      second.control("POST", "api/auth/login", json{{"email", a.email}, {"password", a.password}}.dump())
          .status,
      200);
  // Secrets that the server never needs back are not in the file.
  std::string stored = readFile(stateFile);
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find(a.password), std::string::npos);
}

// The documented first run: the seeding flag prints what a person needs, and that is enough to sign in.
TEST(CloudApiSeed, SeededOwnerSignsInWithWhatWasPrinted) {
  // Declared before both servers, the folder outlives them and their state file.
  TempDir dir;
  DevServerOptions options{.seedOwner = false, .stateFile = dir.file("estado.json")};
  // The harness's own seeding is off, so the owner comes from this command-line flag alone, as it
  // would for a person starting the server by hand.
  options.extraArgs = {"--seed-owner", "Voce@Example.com"};
  std::string password, secret;
  {
    DevServer server(options);
    std::string out = server.process().stdoutText();
    // Takes the text after a label up to the end of its line: "senha:   abc" gives "abc". On a
    // last line without a newline the length becomes huge and substr cuts it at the end of the
    // text. A missing label fails the test and gives an empty string.
    auto field = [&](const std::string& label) {
      auto at = out.find(label);
      EXPECT_NE(at, std::string::npos) << out;
      if (at == std::string::npos) return std::string();
      auto begin = out.find_first_not_of(' ', at + label.size());
      return out.substr(begin, out.find('\n', begin) - begin);
    };
    // The flag was given in mixed case, so this shows that the address is put into lower case
    // before it is printed.
    EXPECT_EQ(field("e-mail:"), "voce@example.com");
    password = field("senha:");
    secret = field("segredo TOTP:");
    EXPECT_TRUE(field("otpauth:").starts_with("otpauth://totp/"));

    // From here on the sign-in uses only the printed password and secret, which shows that the
    // output is sufficient.
    auto login = server.control("POST", "api/auth/login",
                                json{{"email", "voce@example.com"}, {"password", password}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.json()["setup"], true);
    EXPECT_EQ(login.json()["secret"], secret);
    auto verify = server.control(
        "POST", "api/auth/verify",
        json{{"ticket", login.json()["ticket"]}, {"code", codeFor(secret)}, {"skipSetup", false}}.dump());
    ASSERT_EQ(verify.status, 200) << verify.body;
    std::string token = verify.json()["token"];
    auto me = server.control("GET", "api/me", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(me.json()["role"], "dono");
    auto ai = server.control("GET", "api/me/ai", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(ai.json()["aiAllowed"], true);
  }
  // A second run with the same state leaves the account alone and prints no secret.
  DevServer again(options);
  std::string out = again.process().stdoutText();
  EXPECT_NE(out.find("já existe"), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos);
}

TEST(CloudApiServers, TwoServersRunSideBySide) {
  DevServer one;
  DevServer two({.basePath = "/remote"});
  EXPECT_NE(one.port(), two.port());
  EXPECT_EQ(loopbackHttp(one.address(), "GET", "/health").body, "ok");
  EXPECT_EQ(loopbackHttp(two.address(), "GET", "/remote/health").body, "ok");
  // With a base path, routes exist only beneath it; the bare path is not kept as an alias.
  EXPECT_EQ(loopbackHttp(two.address(), "GET", "/health").status, 404);
  EXPECT_EQ(two.apiBase(), "http://127.0.0.1:" + std::to_string(two.port()) + "/remote");
  // Each has its own accounts.
  auto onOne =
      loopbackHttp(one.address(), "GET", "/api/me", "", {{"Authorization", "Bearer " + one.owner().token}});
  auto onTwo = loopbackHttp(two.address(), "GET", "/remote/api/me", "",
                            {{"Authorization", "Bearer " + one.owner().token}});
  EXPECT_EQ(onOne.status, 200);
  // The path exists on the second server, so 401 rather than 404 shows that it does not know the
  // first server's session.
  EXPECT_EQ(onTwo.status, 401);
}

}  // namespace
}  // namespace vn::testing
