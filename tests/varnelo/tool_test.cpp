// The tool run in-process: output form, exit status, routing between a stand-in daemon and a
// stand-in application socket (real Unix sockets), the action stamp and the stable-image wait.

#include "cmd/varnelo/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/varnelo/account.h"
#include "internal/cli/paths.h"
#include "internal/cli/socket.h"
#include "tests/support/tempdir.h"
#include "tests/varnelo/http_stub.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;
using cli::Json;

struct RunOutput {
  int exitCode = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

// A stand-in server that answers each command from a table and records what it received.
class StandIn {
 public:
  StandIn(const std::string& path, std::map<std::string, Json> answers) : answers_(std::move(answers)) {
    auto server = cli::SocketServer::listen(path, [this](const Json& request) -> std::optional<Json> {
      // The handler runs on the server's side while the test thread reads the record, hence the
      // lock around both.
      std::lock_guard lock(mutex_);
      received_.push_back(request);
      auto it = answers_.find(request.value("cmd", ""));
      // A command missing from the table is recorded too and gets a failure, so a test sees
      // unexpected requests in commands().
      if (it == answers_.end()) return Json{{"ok", false}, {"error", "comando desconhecido"}};
      return it->second;
    });
    EXPECT_TRUE(server);
    if (server) server_ = std::move(*server);
  }
  std::vector<Json> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void stop() {
    if (server_) server_->stop();
  }
  std::vector<std::string> commands() {
    std::vector<std::string> names;
    // Goes through received(), which takes the lock and returns a copy; locking here as well would
    // deadlock, since std::mutex is not recursive.
    for (const auto& request : received())
      names.push_back(request.value("cmd", ""));
    return names;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Json> answers_;
  std::vector<Json> received_;
  // Declared last, so it is destroyed first, while the mutex, table and record that its handler
  // uses still exist.
  std::unique_ptr<cli::SocketServer> server_;
};

class ToolTest : public ::testing::Test {
 protected:
  // The environment holds only what is set here, with its paths inside dir_, so the tests do not
  // touch the user's own configuration.
  ToolTest() {
    env_.uid = getuid();
    env_.set("HOME", dir_.path());
    env_.set("TMPDIR", dir_.path());
    env_.set("VARNELO_HOME", dir_.file("cfg"));
    env_.set("VARNELO_APP_SOCKET", dir_.file("app.sock"));
    env_.set("VARNELO_ACTION_STAMP", dir_.file("stamp"));
    mkdir(dir_.file("cfg").c_str(), 0700);
  }

  // Runs one command in this process, with a pipe as its input and string streams as its output.
  RunOutput run(std::vector<std::string> args, const std::string& input = "") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Written in full before the tool starts reading, so the input must fit the pipe's buffer; a
    // larger one would block here for good.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    std::ostringstream out, err;
    Io io;
    io.inputFd = fds[0];
    io.out = &out;
    io.err = &err;
    // Taken anew at each call, so a test can change env_ or save a session between two runs.
    io.env = env_;
    io.cwd = dir_.path();
    // The file exists only in tests that write it; without it, conectar has no daemon to start.
    io.executable = dir_.file("fake-daemon.sh");
    io.http = http_;
    RunOutput result;
    result.exitCode = runTool(args, io);
    close(fds[0]);
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  // Derived from the same environment the tool receives, so both arrive at the same path.
  std::string daemonSocket() const { return cli::socketPath(env_); }
  std::string appSocket() const { return dir_.file("app.sock"); }

  testing::TempDir dir_;
  cli::Env env_;
  HttpTransport http_ = defaultHttpTransport();
};

// The answer for commands that either the daemon or the application could serve. Commands that
// only the daemon serves get the shorter text checked further down.
const std::string kNoSessionAnywhere =
    "nenhuma sessão aberta: conecte pelo app Tembrix Remote do computador (a CLI usa a sessão da janela, sem "
    "login) ou use varnelo conectar <ID>";

// A status answer that makes the daemon count as holding a live session; tests with another ID use
// it to show what happens on a mismatch.
const Json kLiveDaemon = {{"ok", true}, {"state", "ao vivo"}, {"id", "123456789012"}};

TEST_F(ToolTest, VersionIsPrintedInTheOutputForm) {
  for (const char* word : {"versao", "version", "--version"}) {
    RunOutput r = run({word});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\n  \"ok\": true,\n  \"versao\": \"0.8.4\"\n}\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ToolTest, UsageErrorsGoToStandardErrorWithStatus2) {
  // No command, an unknown one, an unknown option, and a click with only one of its two
  // coordinates.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"nada"}, {"rolar", "--3"}, {"clicar", "1"}}) {
    RunOutput r = run(args);
    EXPECT_EQ(r.exitCode, 2);
    // Standard output stays empty, so a script that parses it does not get usage text in place of
    // JSON.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("varnelo 0.8.4 — Tembrix Remote pela linha de comando\n", 0), 0u);
  }
}

TEST_F(ToolTest, BadValuesAreOneFailureAnswerWithStatus1) {
  RunOutput r = run({"rolar", "abc"});
  EXPECT_EQ(r.exitCode, 1);
  // Object keys print in alphabetical order, which puts "error" before "ok".
  EXPECT_EQ(r.out, "{\n  \"error\": \"número inválido: \\\"abc\\\"\",\n  \"ok\": false\n}\n");
  EXPECT_EQ(run({"login", "--sessao", "123"}).json()["error"], "--sessao precisa do ID de 12 números");
  // After the second plus sign there is no key name, and the message quotes that empty name.
  EXPECT_EQ(run({"tecla", "ctrl++"}).json()["error"], "tecla desconhecida: \"\"");
}

TEST_F(ToolTest, WithoutAnyServerSessionCommandsSayThereIsNoSession) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"clicar", "10", "10"},
                                                                {"status"},
                                                                {"tela"},
                                                                {"tela", "--esperar"},
                                                                {"clipboard"},
                                                                {"tecla", "enter"}}) {
    RunOutput r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.json(), cli::failure(kNoSessionAnywhere)) << args[0];
  }
  // The file has to exist, so that enviar fails for the missing session and not for a missing
  // file.
  testing::writeFile(dir_.file("f.txt"), "x");
  for (const auto& args : std::vector<std::vector<std::string>>{{"enviar", "f.txt"},
                                                                {"baixar", "/r"},
                                                                {"arquivos"},
                                                                {"chat"},
                                                                {"monitor", "1"},
                                                                {"desconectar"}}) {
    RunOutput r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.json(), cli::failure("nenhuma sessão aberta: use varnelo conectar <ID>")) << args[0];
  }
  // When an ID was asked for, the message names it, even though no daemon or application runs at
  // all.
  EXPECT_EQ(run({"status", "--sessao", "123456789012"}).json(),
            cli::failure("nenhuma sessão aberta com o ID 123456789012"));
}

TEST_F(ToolTest, ALiveDaemonServesRoutedCommandsAndTheStampFollowsSuccess) {
  StandIn daemon(daemonSocket(), {{"status", kLiveDaemon},
                                  {"click", {{"ok", true}}},
                                  {"move", {{"ok", false}, {"error", "coordenada fora da tela (10x10)"}}},
                                  {"chat", {{"ok", true}, {"mensagens", {{{"texto", "<b>&</b>"}}}}}}});
  // These two times bracket the click. The stamp is checked against both after rounding down to
  // milliseconds, so equal values are accepted.
  auto before = std::chrono::system_clock::now();
  RunOutput click = run({"clicar", "5", "6", "--duplo"});
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(click.exitCode, 0);
  EXPECT_EQ(click.json(), Json({{"ok", true}, {"origem", "cli"}}));
  // The words of the command line arrive translated: clicar becomes click, --duplo becomes double,
  // and the button defaults to left.
  EXPECT_EQ(daemon.received().back(),
            Json::parse(R"({"cmd":"click","x":5,"y":6,"button":"left","double":true})"));
  // A routed command first asks for the status to find out who serves it, and only then sends the
  // action.
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"status", "click"}));

  int64_t stamp = std::stoll(testing::readFile(dir_.file("stamp")));
  EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_LE(stamp, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count());

  RunOutput move = run({"mover", "50", "50"});
  EXPECT_EQ(move.exitCode, 1);
  EXPECT_EQ(move.json()["origem"], "cli");
  EXPECT_EQ(std::stoll(testing::readFile(dir_.file("stamp"))), stamp);  // a failure leaves it

  // Daemon-only commands go straight to the daemon, without origem; markup prints as it is.
  RunOutput chat = run({"chat", "oi"});
  EXPECT_EQ(chat.exitCode, 0);
  EXPECT_NE(chat.out.find("\"texto\": \"<b>&</b>\""), std::string::npos) << chat.out;
  // Only one place can serve chat, so the answer does not say where it came from.
  EXPECT_FALSE(chat.json().contains("origem"));
}

TEST_F(ToolTest, TheApplicationServesWhenNoDaemonSessionMatches) {
  // This daemon is live, but with ID 123456789012, so a request for 999999999999 has to pass it
  // by.
  StandIn daemon(daemonSocket(), {{"status", kLiveDaemon}});
  StandIn app(appSocket(), {{"status", {{"ok", true}, {"sessoes", Json::array({{{"id", "999999999999"}}})}}},
                            {"key", {{"ok", true}, {"teclas", {"Enter"}}}}});
  // The blanks in the ID are dropped: both requests below carry the plain 12 digits.
  RunOutput r = run({"tecla", "enter", "--sessao", "999 999 999 999"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.json()["origem"], "app");
  auto received = app.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], Json::parse(R"({"cmd":"status","sessao":"999999999999"})"));
  EXPECT_EQ(received[1], Json::parse(R"({"cmd":"key","keys":["Enter"],"sessao":"999999999999"})"));
  // Success through the application writes the stamp just as success through the daemon does.
  EXPECT_TRUE(testing::readFile(dir_.file("stamp")).size() > 0);
}

TEST_F(ToolTest, TheApplicationsRefusalIsTheAnswer) {
  const Json off = {
      {"ok", false},
      {"desligado", true},
      {"error",
       "o acesso da linha de comando está desligado nos Ajustes do Tembrix Remote (Linha de comando)"}};
  // The table has no click on purpose: the refusal comes with the status answer, and the command
  // must stop there.
  StandIn app(appSocket(), {{"status", off}});
  RunOutput r = run({"clicar", "1", "1"});
  EXPECT_EQ(r.exitCode, 1);
  Json expected = off;
  expected["origem"] = "app";
  EXPECT_EQ(r.json(), expected);
  // One status and nothing more: the click was not sent to an application that had refused.
  EXPECT_EQ(app.commands(), std::vector<std::string>{"status"});
}

TEST_F(ToolTest, AFinishedDaemonSessionExplainsItselfWhenNothingElseServes) {
  // Both sides are reachable and neither can serve. The application only says that it has no
  // session, so the daemon's reason, which explains the failure, is the one shown.
  StandIn daemon(daemonSocket(),
                 {{"status", {{"ok", false}, {"state", "falhou"}, {"error", "conexão recusada"}}},
                  {"click", {{"ok", false}, {"state", "falhou"}, {"error", "conexão recusada"}}}});
  StandIn app(appSocket(),
              {{"status", {{"ok", false}, {"sem_sessao", true}, {"error", "nenhuma sessão aberta no app"}}}});
  RunOutput r = run({"clicar", "1", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.json()["error"], "conexão recusada");
  EXPECT_EQ(r.json()["origem"], "cli");
}

TEST_F(ToolTest, ConnectChecksItsInputsBeforeAnythingElse) {
  // A malformed ID is reported first, although there is no sign-in yet either.
  EXPECT_EQ(run({"conectar", "123"}).json()["error"], "ID inválido: são 12 números");
  // Four groups of three digits join into one valid ID, so the missing sign-in is the next thing
  // to fail.
  EXPECT_EQ(run({"conectar", "123", "456", "789", "012"}).json()["error"],
            "faça login primeiro: varnelo login");
  // With a saved account the command gets as far as the password, where 4 digits instead of 8 are
  // refused.
  ASSERT_TRUE(saveSession(env_, {"ws://127.0.0.1:1", "tok", "a@b.c", "Org"}));
  EXPECT_EQ(run({"conectar", "123456789012"}, "1234\n").json()["error"], "senha inválida: são 8 números");
  {
    StandIn daemon(daemonSocket(), {{"status", kLiveDaemon}});
    EXPECT_EQ(run({"conectar", "111111111111"}, "12345678\n").json()["error"],
              "já existe uma sessão aberta (ID 123456789012): use varnelo desconectar antes");
  }
  {
    // A daemon that answers without a state (it refuses for lack of AI permission) still holds a
    // live session: nothing is started over it.
    StandIn refusing(daemonSocket(),
                     {{"status", {{"ok", false}, {"id", "123456789012"}, {"error", "sem IA"}}}});
    EXPECT_EQ(run({"conectar", "111111111111"}, "12345678\n").json()["error"],
              "já existe uma sessão aberta (ID 123456789012): use varnelo desconectar antes");
    EXPECT_EQ(refusing.commands(), std::vector<std::string>{"status"});
  }
  // A session that failed is told to go away first, and the new daemon starts only once it has.
  StandIn failed(daemonSocket(),
                 {{"status", {{"ok", false}, {"state", "falhou"}}}, {"disconnect", {{"ok", true}}}});
  // Plays a daemon that is slow to go: it waits up to 5 s for the status and the disconnect,
  // answers for another 500 ms, then closes its socket.
  std::thread goes([&] {
    for (int i = 0; i < 500 && failed.commands().size() < 2; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    failed.stop();
  });
  // The result is not checked: there is no program to start here, and the test is about the
  // requests that come before the start.
  run({"conectar", "111111111111"}, "1234-5678\n");
  goes.join();
  std::vector<std::string> seen = failed.commands();
  // The third request shows that the tool asked again while the old daemon was still answering.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "status");
  EXPECT_EQ(seen[1], "disconnect");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "disconnect"), 1) << "the later looks only ask";
}

TEST_F(ToolTest, ScreenshotWaitsForAStillImageThenTakesTheNewestFrame) {
  StandIn daemon(daemonSocket(),
                 {{"status", kLiveDaemon},
                  {"frame_info", {{"ok", true}, {"hash", "00000000000000aa"}, {"idade_ms", 30}}},
                  {"screenshot", {{"ok", true}, {"path", "/x.jpg"}, {"width", 8}, {"height", 6}}}});
  RunOutput r = run({"tela", "-o", "shot.jpg", "--esperar=100"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  Json answer = r.json();
  EXPECT_EQ(answer["estavel"], true);
  EXPECT_GE(answer["esperou_ms"].get<int>(), 100);
  EXPECT_EQ(answer["origem"], "cli");
  Json last = daemon.received().back();
  // The relative file name is resolved against the tool's working directory, and "agora" is set
  // because the wait has already been done.
  EXPECT_EQ(last, Json({{"cmd", "screenshot"}, {"path", dir_.file("shot.jpg")}, {"agora", true}}));
}

TEST_F(ToolTest, LoginOverAPipe) {
  std::vector<std::string> bodies;
  testing::HttpStub cloud([&](const testing::StubRequest& request) {
    // Filled on the server thread and read by the test only after run() has returned.
    bodies.push_back(request.target + " " + request.body);
    if (request.target == "/api/auth/login")
      return testing::HttpStub::response(200, "OK", R"({"ticket":"T","setup":false})");
    // The token's key has a capital letter here, and the sign-in must still find it.
    return testing::HttpStub::response(200, "OK", R"({"Token":"secret-token","email":"a@b.c","org":"Acme"})");
  });
  env_.set("VARNELO_RELAY", "ws" + cloud.base().substr(4) + "/");
  // The blanks around the e-mail and the password must not reach the server; the bodies checked
  // below have neither.
  RunOutput r = run({"login"}, "  a@b.c \n pw \n123456\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(
      r.out,
      "{\n  \"email\": \"a@b.c\",\n  \"ok\": true,\n  \"org\": \"Acme\",\n  \"validade\": \"30 dias\"\n}\n");
  EXPECT_EQ(r.err, "E-mail: Senha: \nCódigo do autenticador (6 números): ");
  ASSERT_EQ(bodies.size(), 2u);
  // The target contains no blank, so the first one in the entry separates it from the JSON body.
  EXPECT_EQ(Json::parse(bodies[0].substr(bodies[0].find(' ') + 1)),
            Json({{"email", "a@b.c"}, {"password", "pw"}}));
  EXPECT_EQ(Json::parse(bodies[1].substr(bodies[1].find(' ') + 1)),
            Json({{"code", "123456"}, {"skipSetup", false}, {"ticket", "T"}}));
  auto saved = loadSession(env_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->token, "secret-token");
  // Saved without the slash that the environment value had.
  EXPECT_EQ(saved->relay, "ws" + cloud.base().substr(4));
  EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
}

TEST_F(ToolTest, LoginRefusalsAndSkippableSetUp) {
  // The responder holds a reference to this string, so each assignment below sets what the next
  // login meets; no request is in progress while it changes.
  std::string loginAnswer;
  testing::HttpStub cloud([&](const testing::StubRequest& request) {
    if (request.target == "/api/auth/login") return loginAnswer;
    return testing::HttpStub::response(200, "OK", R"({"token":"t","email":"e","org":"o"})");
  });
  env_.set("VARNELO_RELAY", "ws" + cloud.base().substr(4));

  loginAnswer = testing::HttpStub::response(200, "OK", R"({"ticket":"T","setup":true,"canSkipSetup":false})");
  RunOutput mustSetUp = run({"login"}, "a\nb\n");
  EXPECT_EQ(mustSetUp.json()["error"],
            "configure o autenticador no aplicativo antes de entrar pela linha de comando");
  EXPECT_EQ(mustSetUp.err.find("Código"), std::string::npos);
  // The sign-in stopped after the password step: the second request was not made.
  EXPECT_EQ(cloud.requests().size(), 1u);

  loginAnswer = testing::HttpStub::response(200, "OK", R"({"ticket":"T","setup":true,"canSkipSetup":true})");
  RunOutput skipped = run({"login"}, "a\nb\n");
  EXPECT_EQ(skipped.exitCode, 0);
  // Skipping is a real second request, with an empty code and the flag set, and it carries the
  // ticket from the first.
  EXPECT_EQ(Json::parse(cloud.requests().back().body),
            Json({{"code", ""}, {"skipSetup", true}, {"ticket", "T"}}));

  loginAnswer = testing::HttpStub::response(401, "Unauthorized", R"({"error":"e-mail ou senha incorretos"})");
  EXPECT_EQ(run({"login"}, "a\nb\n").json(), cli::failure("e-mail ou senha incorretos"));
  // With no body to take a message from, the status line serves as the error text.
  loginAnswer = testing::HttpStub::response(502, "Bad Gateway", "");
  EXPECT_EQ(run({"login"}, "a\nb\n").json(), cli::failure("502 Bad Gateway"));
}

TEST_F(ToolTest, LogoutAlwaysSucceedsLocallyAndMachinesNeedASignIn) {
  // Without a saved account there is nothing to revoke, and logout still reports success.
  EXPECT_EQ(run({"logout"}).out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(run({"maquinas"}).json()["error"], "faça login primeiro: varnelo login");

  testing::HttpStub cloud([](const testing::StubRequest& request) {
    if (request.target == "/api/devices")
      return testing::HttpStub::response(200, "OK",
                                         R"([{"id":"123456789012","name":"<PC>","online":true,"n":1.0}])");
    // Answers the logout request; an empty 204 is enough for it.
    return testing::HttpStub::response(204, "No Content", "");
  });
  ASSERT_TRUE(saveSession(env_, {"ws" + cloud.base().substr(4), "tok", "a@b.c", "Acme"}));
  RunOutput list = run({"list"});
  EXPECT_EQ(list.exitCode, 0);
  // The server's fields pass through unchanged except for form: keys are sorted, and the number
  // 1.0 prints as 1.
  EXPECT_EQ(
      list.out,
      "{\n  \"empresa\": \"Acme\",\n  \"maquinas\": [\n    {\n      \"id\": \"123456789012\",\n"
      "      \"n\": 1,\n      \"name\": \"<PC>\",\n      \"online\": true\n    }\n  ],\n  \"ok\": true\n}\n");
  EXPECT_EQ(run({"logout"}).exitCode, 0);
  // hasHeader compares the raw text, so the capitals must match too.
  EXPECT_TRUE(cloud.requests().back().hasHeader("Authorization: Bearer tok"));
  EXPECT_EQ(cloud.requests().back().target, "/api/auth/logout");
  EXPECT_FALSE(loadSession(env_));
}

// The stable-image wait on an injected clock: the query answers from a script of frames.
class StableWaitTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::system_clock;

  // Runs waitStable in a thread and advances the fake clock 50 ms per poll until it returns.
  StableOutcome runWait(const std::function<Json(std::chrono::milliseconds elapsed)>& frameAt,
                        std::optional<Clock::time_point> action, std::chrono::milliseconds still = 400ms) {
    // The frame scripts count from here on the fake clock, so their results do not depend on how
    // fast the test machine is.
    const auto start = clock_.wallNow();
    std::atomic<int> polls{0};
    auto future = std::async(std::launch::async, [&] {
      auto query = [&] {
        // Counts before answering, which tells the loop below that another query has taken place.
        ++polls;
        return frameAt(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow() - start));
      };
      // The limit of 8 s and the 50 ms between queries are fixed here; tests vary only the still
      // time and the moment of the action.
      return waitStable(query, clock_, still, 8s, 50ms, action);
    });
    // Move the clock only once the waiter has polled and gone back to sleep.
    int advancedAfter = 0;
    // This limit runs on the real clock and catches a wait that has stopped following the fake
    // one.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (future.wait_for(1ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the wait did not follow the clock";
        clock_.advance(10s);  // the 8 s limit then ends it
      } else if (polls > advancedAfter && clock_.waitForSleepers(1, 20ms)) {
        // Ties each advance to a new poll. A sleeper just released can still be counted as asleep
        // for a moment, and a second advance for the same poll would skip a step and falsify the
        // time waited.
        advancedAfter = polls;
        clock_.advance(50ms);
      }
    }
    return future.get();
  }

  FakeClock clock_;
};

// A frame_info answer: the hash tells whether the image changed, the age how long ago the frame
// arrived.
Json frame(const std::string& hash, int ageMs) {
  return {{"ok", true}, {"hash", hash}, {"idade_ms", ageMs}};
}

TEST_F(StableWaitTest, AStillScreenWithoutARecentActionSettlesAfterTheStillTime) {
  auto outcome = runWait([](auto) { return frame("a", 10); }, std::nullopt);
  EXPECT_TRUE(outcome.still);
  // The hash is first seen at 0 ms and is still the same at the poll at 400 ms, the default still
  // time.
  EXPECT_EQ(outcome.waited, 400ms);
}

TEST_F(StableWaitTest, NothingIsAcceptedBefore900MsAfterAnAction) {
  // The action lies 100 ms before the wait begins, so 900 ms after it is 800 ms into the wait,
  // well past the 400 ms still time.
  auto action = clock_.wallNow() - 100ms;
  auto outcome = runWait([](auto) { return frame("a", 0); }, action);
  EXPECT_TRUE(outcome.still);
  EXPECT_EQ(outcome.waited, 800ms);  // 900 ms after the action
}

TEST_F(StableWaitTest, AFrameOlderThanTheActionCountsOnlyAfter2500Ms) {
  // At elapsed time t the frame's age is t + 100, which puts its arrival at 100 ms before the
  // action on each poll. The image has been still long before 2500 ms, but it may not show the
  // action's effect.
  auto action = clock_.wallNow();
  // The frame keeps arriving from before the action: its age grows with the clock.
  auto outcome =
      runWait([](auto elapsed) { return frame("a", static_cast<int>(elapsed.count()) + 100); }, action);
  EXPECT_TRUE(outcome.still);
  EXPECT_EQ(outcome.waited, 2500ms);
}

TEST_F(StableWaitTest, AChangingScreenGivesUpAfter8Seconds) {
  auto outcome =
      runWait([](auto elapsed) { return frame(std::to_string(elapsed.count()), 0); }, std::nullopt);
  EXPECT_FALSE(outcome.still);
  // Each step of 50 ms gives a new hash, so the still time starts over until 160 steps reach the
  // limit.
  EXPECT_EQ(outcome.waited, 8000ms);
  // Running out of time is not a failure: the caller gets still as false and can go on with the
  // latest image.
  EXPECT_FALSE(outcome.failure);
}

TEST_F(StableWaitTest, AFailedQueryEndsTheWaitWithItsAnswer) {
  auto outcome = runWait(
      [](auto elapsed) {
        // The polls at 0, 50, 100 and 150 ms succeed and the one at 200 ms fails, before 400 ms of
        // stillness could end the wait.
        return elapsed < 200ms ? frame("a", 0) : cli::failure("nenhuma imagem recebida ainda");
      },
      std::nullopt);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ((*outcome.failure)["error"], "nenhuma imagem recebida ainda");
}

}  // namespace
}  // namespace vn::varnelo

namespace vn::varnelo {
namespace {

// conectar with a stand-in for the daemon: a script takes the daemon's place as the program to
// start, and a socket server answers the launcher's status polls from a script of states.
class LauncherTest : public ToolTest {
 protected:
  // Supplies what conectar needs before it can start a program: a saved account and an access key.
  // The search path lets the script find cat.
  LauncherTest() {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("VARNELO_ACCESS_KEY", "chave");
    EXPECT_TRUE(saveSession(env_, {"ws://127.0.0.1:1/remote", "tok", "a@b.c", "Org"}));
  }

  // The stand-in daemon program: records its arguments and the start-up record, then exits.
  void writeProgram(const std::string& body = "") {
    std::string path = dir_.file("fake-daemon.sh");
    // The args file is created first and doubles as the sign that the program has started; cat
    // then reads until the launcher closes its end. The body runs after both.
    testing::writeFile(
        path,
        "#!/bin/sh\necho \"$@\" > \"$VARNELO_HOME/args\"\ncat > \"$VARNELO_HOME/record\"\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }

  // Like a real daemon, the stand-in's socket appears only once the program has been started.
  void serveStates(std::vector<Json> states) {
    states_ = std::move(states);
    // Started after states_ is filled, so the thread finds the whole script. It waits up to 10 s
    // for the args file, then listens.
    starter_ = std::thread([this] {
      const std::string started = dir_.file("cfg/args");
      for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
      auto server =
          cli::SocketServer::listen(daemonSocket(), [this](const Json& request) -> std::optional<Json> {
            std::lock_guard lock(mutex_);
            commands_.push_back(request.value("cmd", ""));
            if (request.value("cmd", "") != "status") return Json{{"ok", true}};
            // The last state repeats: with two states the polls get 0, 1, 1 and so on. The list
            // must not be empty, since size() - 1 would wrap around.
            Json state = states_[std::min(polls_, states_.size() - 1)];
            ++polls_;
            return state;
          });
      EXPECT_TRUE(server);
      // The lock is for serving(), which the test thread may call while this thread stores the
      // server.
      std::lock_guard lock(mutex_);
      if (server) server_ = std::move(*server);
    });
  }
  // Takes the stand-in away, so that the next launch finds no daemon.
  void restart() {
    stop();
    server_.reset();
    unlink(dir_.file("cfg/args").c_str());
    // Lets the next script begin with its first state; the list of commands is kept.
    polls_ = 0;
  }
  // Joins the thread while the members it uses still exist; a std::thread destroyed while joinable
  // would end the test program.
  ~LauncherTest() override { stop(); }

  RunOutput connect() { return run({"conectar", "123 456 789 012"}, "1234-5678\n"); }

  void stop() {
    // The join comes first: after it nothing else assigns server_, so it can be read here without
    // the lock.
    if (starter_.joinable()) starter_.join();
    if (server_) server_->stop();
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  bool serving() {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
  }

  std::thread starter_;
  std::mutex mutex_;
  std::vector<Json> states_;
  std::size_t polls_ = 0;
  std::vector<std::string> commands_;
  std::unique_ptr<cli::SocketServer> server_;
};

TEST_F(LauncherTest, StartsTheDaemonWithItsRecordAndWaitsUntilLive) {
  writeProgram();
  // The first state keeps the launcher polling and the second ends the wait with success.
  serveStates({{{"ok", true}, {"state", "verificando"}},
               {{"ok", true}, {"state", "ao vivo"}, {"id", "123456789012"}, {"width", 8}}});
  RunOutput r = connect();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.json()["dica"],
            "use varnelo tela para ver a tela; coordenadas de clique são em pixels dessa imagem");
  EXPECT_EQ(r.json()["state"], "ao vivo");
  EXPECT_EQ(r.err, "");  // a pipe gets no prompt
  // The argument list holds only the ID. Key, password and token travel on standard input, because
  // arguments can be seen in the process list.
  EXPECT_EQ(testing::readFile(dir_.file("cfg/args")), "__sessao 123456789012\n");
  // One line of JSON, with the password reduced to its 8 digits from "1234-5678".
  EXPECT_EQ(testing::readFile(dir_.file("cfg/record")),
            "{\"key\":\"chave\",\"password\":\"12345678\",\"relay\":\"ws://127.0.0.1:1/"
            "remote\",\"token\":\"tok\"}\n");
  struct stat info {};
  ASSERT_EQ(stat(dir_.file("cfg/sessao.log").c_str(), &info), 0);
  // The session log may be read and written by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LauncherTest, FinalStatesEndTheWaitAsFailures) {
  writeProgram();
  serveStates({{{"ok", false}, {"state", "falhou"}, {"error", "conexão recusada"}}});
  RunOutput failed = connect();
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.json()["error"], "conexão recusada");

  restart();
  serveStates(
      {{{"ok", true}, {"state", "encerrado"}, {"error", "o computador remoto encerrou o compartilhamento"}}});
  RunOutput ended = connect();
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_EQ(ended.json()["ok"], false);
  EXPECT_EQ(ended.json()["state"], "encerrado");
}

TEST_F(LauncherTest, ADaemonThatDiesWithoutASocketIsReportedAtOnce) {
  writeProgram("exit 1");
  auto started = std::chrono::steady_clock::now();
  RunOutput r = connect();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("não foi possível iniciar a sessão: ", 0), 0u)
      << r.out;
  // Far below the 75 s limit, which shows that the launcher noticed the exit and did not wait the
  // limit out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(LauncherTest, GivesUpAfter75SecondsAndDisconnectsTheDaemon) {
  writeProgram();
  serveStates({{{"ok", true}, {"state", "verificando"}}});
  // The setup is written out because run() offers no way to pass a clock.
  auto clock = std::make_shared<FakeClock>();
  std::ostringstream out, err;
  Io io;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "12345678\n", 9), 9);
  close(fds[1]);
  io.inputFd = fds[0];
  io.out = &out;
  io.err = &err;
  io.env = env_;
  io.cwd = dir_.path();
  io.executable = dir_.file("fake-daemon.sh");
  io.clock = clock;
  auto future = std::async(std::launch::async, [&] { return runTool({"conectar", "123456789012"}, io); });
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (future.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp)
    if (clock->waitForSleepers(1, 20ms) && serving()) clock->advance(400ms);
  // Reached with work left only after 30 s of real time: big jumps then push the tool past its
  // limit, so the test fails instead of hanging.
  while (future.wait_for(10ms) != std::future_status::ready)
    clock->advance(100s);
  EXPECT_EQ(future.get(), 1);
  close(fds[0]);
  EXPECT_EQ(Json::parse(out.str())["error"],
            "o computador remoto não respondeu a tempo (ninguém clicou em Permitir?)");
  // The daemon is told to go, so an attempt given up on does not leave a session behind.
  EXPECT_EQ(commands().back(), "disconnect");
  // 75 s / 0.4 s gives about 187 polls; 180 leaves some room.
  EXPECT_GE(polls_, 180u);  // one poll every 400 ms for 75 s
}

}  // namespace
}  // namespace vn::varnelo
