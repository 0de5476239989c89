// The real varnelo program: exit status and streams, the cloud sign-in through the devtools server
// over a pipe, and the terminal's echo around the password.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/varnelo/cloud.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The exit code stays -1 when the program did not end in time. json() throws on output that is not
// JSON, which fails the test that asked.
struct Outcome {
  int exitCode = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

class ProgramTest : public ::testing::Test {
 protected:
  // Runs the built program to its end inside home_. Runs of one test share that directory, so the
  // account file that a login saves is there for the next call.
  Outcome varnelo(std::vector<std::string> args, const std::string& input = "",
                  std::map<std::string, std::string> extraEnv = {}) {
    testing::ProcessOptions options;
    options.args = {testing::buildPath("cmd/varnelo/varnelo")};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"HOME", home_.path()},
                   {"VARNELO_HOME", home_.file("cfg")},
                   {"TMPDIR", home_.path()},
                   {"VARNELO_APP_SOCKET", home_.file("app.sock")}};
    // Applied after the defaults, so a test can replace one of them as well as add to them.
    for (auto& [name, value] : extraEnv)
      options.env[name] = value;
    // Values set in the shell that runs the tests must not reach the program.
    options.unsetEnv = {"VARNELO_RELAY", "VARNELO_ACCESS_KEY", "VARNELO_ACTION_STAMP"};
    options.pipeStdin = true;
    testing::Process process(options);
    process.writeStdin(input);
    // Closing the pipe gives end of file to a program that asks for more lines than the test
    // supplied, instead of leaving it waiting until the 20 s limit.
    process.closeStdin();
    Outcome outcome;
    auto code = process.exitCode(20s);
    EXPECT_TRUE(code) << "varnelo did not end";
    process.drain();
    outcome.exitCode = code.value_or(-1);
    outcome.out = process.stdoutText();
    outcome.err = process.stderrText();
    return outcome;
  }

  testing::TempDir home_;
};

TEST_F(ProgramTest, StreamsAndExitStatus) {
  Outcome usage = varnelo({});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.out, "");
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(usage.err.rfind("varnelo 0.8.4 — Tembrix Remote pela linha de comando", 0), 0u);

  Outcome version = varnelo({"versao"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "{\n  \"ok\": true,\n  \"versao\": \"0.8.4\"\n}\n");

  Outcome noSession = varnelo({"status"});
  EXPECT_EQ(noSession.exitCode, 1);
  EXPECT_EQ(noSession.json()["ok"], false);
}

class CloudProgramTest : public ProgramTest {
 protected:
  // The added slash is deliberate: the saved relay is expected without it.
  std::map<std::string, std::string> relayEnv() { return {{"VARNELO_RELAY", server_.relayUrl() + "/"}}; }
  Outcome login(const std::string& input) { return varnelo({"login"}, input, relayEnv()); }

  testing::DevServer server_;
};

TEST_F(CloudProgramTest, SignInWithAnAuthenticatorCodeListMachinesAndSignOut) {
  auto account =
      server_.createAccount({.email = "tec@tembrix.test", .password = "senha-forte-1", .signIn = false});
  // One line for each prompt, in the order asked: e-mail, password, authenticator code.
  Outcome in = login(account.email + "\nsenha-forte-1\n" + server_.totpCode(account.email) + "\n");
  ASSERT_EQ(in.exitCode, 0) << in.out << in.err;
  EXPECT_EQ(in.json()["email"], account.email);
  EXPECT_EQ(in.json()["validade"], "30 dias");
  // The input is a pipe, which echoes nothing, so the line break after "Senha: " comes from the
  // program itself.
  EXPECT_EQ(in.err, "E-mail: Senha: \nCódigo do autenticador (6 números): ");

  Json saved = Json::parse(testing::readFile(home_.file("cfg/conta.json")));
  std::string token = saved["token"];
  ASSERT_FALSE(token.empty());
  // The token belongs in the account file and must not show up on either stream.
  EXPECT_EQ(in.out.find(token), std::string::npos);
  EXPECT_EQ(in.err.find(token), std::string::npos);
  EXPECT_EQ(saved["relay"], server_.relayUrl());

  // No relay in the environment this time: the program has to take it from the saved account.
  Outcome machines = varnelo({"maquinas"});
  EXPECT_EQ(machines.exitCode, 0) << machines.out;
  EXPECT_TRUE(machines.json()["maquinas"].is_array());
  EXPECT_EQ(machines.json()["empresa"], account.org);

  // The daemon's question, with the saved token.
  EXPECT_FALSE(allowsAI(defaultHttpTransport(), server_.relayUrl(), token));
  // The same token gets the other answer now, so the permission is looked up on the server and is
  // not fixed at sign-in.
  server_.setAiAllowed(account.email, true);
  EXPECT_TRUE(allowsAI(defaultHttpTransport(), server_.relayUrl(), token));

  Outcome out = varnelo({"logout"});
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.out, "{\n  \"ok\": true\n}\n");
  EXPECT_NE(access(home_.file("cfg/conta.json").c_str(), F_OK), 0);
  // The cloud forgot the token too.
  EXPECT_FALSE(allowsAI(defaultHttpTransport(), server_.relayUrl(), token));
  EXPECT_EQ(varnelo({"maquinas"}).json()["error"], "faça login primeiro: varnelo login");
}

TEST_F(CloudProgramTest, RefusedSignIns) {
  auto account = server_.createAccount({.email = "a@tembrix.test", .password = "certa-123", .signIn = false});

  Outcome wrongPassword = login(account.email + "\nerrada\n");
  EXPECT_EQ(wrongPassword.exitCode, 1);
  std::string passwordText = wrongPassword.json()["error"];
  EXPECT_FALSE(passwordText.empty());
  // A wrong password ends the sign-in before the code is asked for.
  EXPECT_EQ(wrongPassword.err.find("Código"), std::string::npos);

  std::string right = server_.totpCode(account.email);
  // A code that is surely not the right one: "000000", or "111111" when the right one happens to
  // be "000000".
  std::string wrong = right == "000000" ? "111111" : "000000";
  Outcome wrongCode = login(account.email + "\ncerta-123\n" + wrong + "\n");
  EXPECT_EQ(wrongCode.exitCode, 1);
  EXPECT_FALSE(wrongCode.json()["error"].get<std::string>().empty());
  EXPECT_NE(wrongCode.json()["error"], passwordText);
  EXPECT_NE(access(home_.file("cfg/conta.json").c_str(), F_OK), 0);

  // This account has not confirmed its authenticator and may not skip that step, so a correct
  // password still does not sign it in.
  auto fresh = server_.createAccount(
      {.email = "novo@tembrix.test", .password = "nova-123", .totpConfirmed = false, .signIn = false});
  Outcome setUp = login(fresh.email + "\nnova-123\n");
  EXPECT_EQ(setUp.json()["error"],
            "configure o autenticador no aplicativo antes de entrar pela linha de comando");

  // The same unconfirmed state, but skipping is allowed: two input lines are enough and no code
  // prompt appears.
  auto skipper = server_.createAccount({.email = "pula@tembrix.test",
                                        .password = "pula-123",
                                        .totpConfirmed = false,
                                        .canSkipSetup = true,
                                        .signIn = false});
  Outcome skipped = login(skipper.email + "\npula-123\n");
  EXPECT_EQ(skipped.exitCode, 0) << skipped.out;
  EXPECT_EQ(skipped.err.find("Código"), std::string::npos);
}

TEST_F(CloudProgramTest, AnUnreachableCloudIsReported) {
  // Read while the server still runs; after the stop, the port is one where nothing answers.
  int port = server_.port();
  server_.stop();
  Outcome r = varnelo({"login"}, "a\nb\n", {{"VARNELO_RELAY", "ws://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("servidor indisponível: ", 0), 0u);
}

// The password prompt on a real terminal (a pseudo-terminal): echo off while reading, back on
// afterwards, also when the user presses Ctrl-C at the prompt.
class TerminalTest : public ::testing::Test {
 protected:
  // The test holds the master side, as the user's keyboard and screen; the program gets the slave
  // side.
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    // A reaped child sets pid_ back to -1. The check matters because kill with -1 would signal
    // every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Spawns "varnelo login" with the slave side as its three standard streams and an environment
  // built from nothing.
  void start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave_, 0);
    posix_spawn_file_actions_adddup2(&actions, slave_, 1);
    posix_spawn_file_actions_adddup2(&actions, slave_, 2);
    std::string program = testing::buildPath("cmd/varnelo/varnelo");
    std::string home = "VARNELO_HOME=" + dir_.path();
    // A relay nobody listens on: the sign-in fails quickly once both lines are in.
    std::vector<std::string> envText = {home, "VARNELO_RELAY=ws://127.0.0.1:9", "HOME=" + dir_.path(),
                                        "PATH=/usr/bin:/bin"};
    // These pointers lead into the strings of envText, which must stay unchanged until the spawn;
    // the null pointer ends the list.
    std::vector<char*> env;
    for (auto& e : envText)
      env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {program.data(), const_cast<char*>("login"), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  bool echoOn() {
    // The settings belong to the terminal, not to a descriptor, so the test sees here what the
    // program has set through its own.
    termios settings{};
    EXPECT_EQ(tcgetattr(slave_, &settings), 0);
    return (settings.c_lflag & ECHO) != 0;
  }

  // Reads the terminal until `needle` has appeared (bounded by `limit`).
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Searches everything read so far, so a prompt split over two reads is still found, and text
      // that came earlier matches at once.
      if (seen_.find(needle) != std::string::npos) return true;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[512];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) seen_.append(buffer, n);
      }
    }
    return false;
  }

  // Waits (bounded) for the echo flag to reach `on`: the program changes it right after its prompt.
  bool echoBecomes(bool on) {
    // At most 200 looks 10 ms apart, about 2 seconds.
    for (int i = 0; i < 200; ++i) {
      if (echoOn() == on) return true;
      usleep(10000);
    }
    return false;
  }

  // Returns the raw wait status, to be read with WIFEXITED and its kin, or -1 after about 1000
  // rounds of 20 ms.
  int waitExit() {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      waitForOutput("\x01never", 20ms);  // keep draining the terminal meanwhile
    }
    return -1;
  }

  testing::TempDir dir_;
  int master_ = -1;
  // Stays open in the test after the spawn, so that echoOn() can still ask once the program has
  // ended.
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

TEST_F(TerminalTest, EchoIsOffOnlyForThePassword) {
  ASSERT_TRUE(echoOn());
  start();
  ASSERT_TRUE(waitForOutput("E-mail: "));
  EXPECT_TRUE(echoOn());
  ASSERT_EQ(write(master_, "a@b.c\n", 6), 6);
  ASSERT_TRUE(waitForOutput("Senha: "));
  // Must come before the typing: a password written while the echo is still on would land in seen_
  // and break the check below.
  EXPECT_TRUE(echoBecomes(false));
  ASSERT_EQ(write(master_, "segredo\n", 8), 8);
  int status = 0;
  // Up to 100 rounds of 50 ms; the text searched for does not occur, so each round reads the
  // terminal for its full time.
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    waitForOutput("\x01never", 50ms);
  }
  ASSERT_EQ(pid_, -1) << seen_;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(echoOn());
  EXPECT_EQ(seen_.find("segredo"), std::string::npos) << seen_;
  EXPECT_NE(seen_.find("a@b.c"), std::string::npos);  // the e-mail is echoed
}

TEST_F(TerminalTest, CtrlCAtThePasswordPromptRestoresTheEcho) {
  start();
  ASSERT_TRUE(waitForOutput("E-mail: "));
  ASSERT_EQ(write(master_, "a@b.c\n", 6), 6);
  ASSERT_TRUE(waitForOutput("Senha: "));
  ASSERT_TRUE(echoBecomes(false));
  // Sent directly, because this terminal is not the program's controlling terminal and a typed
  // Ctrl-C would signal nobody.
  kill(pid_, SIGINT);
  int status = waitExit();
  ASSERT_NE(status, -1);
  // The program has to end by the signal itself, not by a normal exit, so that its parent can tell
  // it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace vn::varnelo
