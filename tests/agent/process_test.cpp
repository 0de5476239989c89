// The real varnelo-agent, started the way the desktop application and a person start it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/agent/connect_proxy.h"
#include "tests/agent/http_raw.h"
#include "tests/agent/test_viewer.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/test_ca.h"
#include "tests/support/xvfb.h"

namespace vn::agent {
namespace {

using namespace std::chrono_literals;
using vn::testing::DevServer;
using vn::testing::httpRequest;
using vn::testing::Process;
using vn::testing::ProcessOptions;
using vn::testing::rawHttp;
using vn::testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string agentPath() {
  return vn::testing::buildPath("cmd/agent/varnelo-agent");
}

// Started on first use and shared by these tests; the viewer test relies on the size of 800 by
// 600.
vn::testing::Xvfb& display() {
  static vn::testing::Xvfb server(800, 600);
  return server;
}

// Runs the built agent as a child process, with its identity file, home and runtime folder all
// inside one temporary folder. Panel requests go over HTTP with the token that embedded() hands to
// the child. The child is a local of its test, so it is destroyed before the fixture's folder.
class AgentProcess : public ::testing::Test {
 protected:
  ProcessOptions options(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions o;
    o.args = {agentPath()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"VARNELO_IDENTITY_FILE", dir.file("identity.json")},
             {"DISPLAY", display().display()},
             {"HOME", dir.path()},
             {"XDG_RUNTIME_DIR", dir.path()}};
    for (auto& [k, v] : env)
      o.env[k] = v;
    // Whatever proxy or token is set where the tests run must not leak into the child. embedded()
    // and the proxy test set some of these names in env, and rely on env winning over this
    // removal.
    o.unsetEnv = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "VARNELO_CONTROL_TOKEN"};
    return o;
  }

  // Starts an embedded agent as the desktop application does and reads its listen line.
  std::unique_ptr<Process> embedded(int& port, std::map<std::string, std::string> env = {}) {
    env["VARNELO_CONTROL_TOKEN"] = kToken;
    auto o = options({"-embedded"}, env);
    // The embedded agent ends when its standard input closes, so the test has to hold the other
    // end of the pipe for as long as the agent should run.
    o.pipeStdin = true;
    auto agent = std::make_unique<Process>(o);
    auto line = agent->waitForLine("VARNELO_LISTEN ", 10s);
    // These checks are not fatal ones, because gtest allows those just in functions that return
    // void. When no line comes, the empty text fails the match and port becomes 0.
    EXPECT_TRUE(line.has_value()) << agent->stderrText();
    std::smatch m;
    std::string text = line.value_or("");
    EXPECT_TRUE(std::regex_match(text, m, std::regex(R"(VARNELO_LISTEN 127\.0\.0\.1:(\d+))"))) << text;
    port = m.empty() ? 0 : std::stoi(m[1]);
    return agent;
  }

  vn::testing::RawAnswer api(int port, const std::string& method, const std::string& path,
                             const std::string& body = "") {
    return rawHttp(port, httpRequest(port, method, path, body, "X-Varnelo-Token: " + kToken + "\r\n"));
  }

  nlohmann::json status(int port) { return nlohmann::json::parse(api(port, "GET", "/api/status").body); }

  // Asks the status route every 50 ms until the word appears or the limit passes. It sees the
  // state at those moments alone, so wait for one that lasts, not for one that may come and go
  // between two looks.
  bool waitForState(int port, const std::string& word, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (status(port).value("action", "") == word) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir;
};

// Exit code 2 stands for a command line that cannot be read, 1 for a start that is refused and 0
// for an orderly end. -update-watchdog wins over -embedded, so that row needs no token, and a
// control token of 31 characters is still too short.
TEST_F(AgentProcess, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exitCode;
    std::string logged;
  } cases[] = {
      {{"-update-watchdog", "-embedded"}, {}, 0, ""},
      {{"--help"}, {}, 0, "-update-watchdog"},
      {{"-bogus"}, {}, 2, "-embedded"},
      {{"-listen"}, {}, 2, "-listen"},
      {{"-embedded"}, {}, 1, "VARNELO_CONTROL_TOKEN ausente ou curto"},
      {{"-embedded"},
       {{"VARNELO_CONTROL_TOKEN", kToken.substr(0, 31)}},
       1,
       "VARNELO_CONTROL_TOKEN ausente ou curto"},
      {{"-no-browser", "-relay", "ws://relay.example:80"}, {}, 1, "use wss:// para conexão pela internet"},
      {{"-no-browser", "-listen", "0.0.0.0:bad"}, {}, 0, ""},  // falls back to a free loopback port
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    auto o = options(c.args, c.env);
    // Just the row with the unusable listen address matches; the relay row also has three
    // arguments but a different second one. This agent keeps running, so run() would wait its 20 s
    // for an exit that does not come.
    if (c.args.size() == 3 && c.args[1] == "-listen") {
      // The stand-alone agent runs until told to quit: ask it through its panel.
      Process agent(o);
      ASSERT_TRUE(agent.waitForOutput("Varnelo agente em http://127.0.0.1:", 10s)) << agent.stderrText();
      continue;
    }
    auto result = vn::testing::run(o, 20s);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.logged), std::string::npos) << result.err;
    if (c.args[0] == "-update-watchdog") {
      EXPECT_FALSE(std::filesystem::exists(dir.file("identity.json")));  // ended before reading it
    }
  }
}

TEST_F(AgentProcess, EmbeddedAsTheApplicationStartsIt) {
  int port = 0;
  auto agent = embedded(port, {{"VARNELO_CONTROL_TOKEN", kToken}});
  ASSERT_GT(port, 0);
  EXPECT_NE(port, 47823);

  // The token is gone from the process's environment, bytes and all.
  std::ifstream environ("/proc/" + std::to_string(agent->pid()) + "/environ", std::ios::binary);
  // The environ entry in /proc shows the memory where the environment was laid out when the
  // program started. Removing the variable with unsetenv alone would drop the pointer and leave
  // the text readable there, so the agent has to overwrite it. The entries are separated by zero
  // bytes, hence the binary read, and the extra parentheses keep this line from being taken for a
  // function declaration.
  std::string block((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_EQ(block.find(kToken), std::string::npos);
  EXPECT_NE(block.find("VARNELO_IDENTITY_FILE="), std::string::npos);  // the rest is still there

  auto answer = api(port, "GET", "/api/status");
  ASSERT_EQ(answer.status, 200);
  auto s = nlohmann::json::parse(answer.body);
  EXPECT_EQ(s["action"], "parado");
  EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), std::regex("[0-9]{12}")));
  EXPECT_EQ(rawHttp(port, httpRequest(port, "GET", "/api/status")).status, 403);
  // Standard output carries exactly the one line.
  EXPECT_EQ(agent->stdoutText(), "VARNELO_LISTEN 127.0.0.1:" + std::to_string(port) + "\n");

  // A request still open does not hold the end up beyond the shutdown limit.
  std::thread slow([port] {
    (void)rawHttp(port, "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 50\r\n\r\n{", false,
                  8s);
  });
  std::this_thread::sleep_for(100ms);
  auto closedAt = std::chrono::steady_clock::now();
  agent->closeStdin();
  auto code = agent->exitCode(6s);
  slow.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // Taken after the join, so the 4 s cover the slow client too: its own limit is 8 s, and it gets
  // here in time only if the agent's end closes its connection.
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 4s);
}

TEST_F(AgentProcess, StandAloneOpensThePanelWithoutTheKeyOnACommandLine) {
  // A stand-in for xdg-open that notes what it was given and what it inherited.
  std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  std::string note = dir.file("xdg-open.txt");
  // The script lists its own open descriptors through /proc/$$/fd, $$ being the shell's process
  // number, which shows what the agent passed on. It writes to a .tmp name and renames that at the
  // end, so once the note exists it is complete and the polling loop below cannot read half of it.
  vn::testing::writeFile(bin + "/xdg-open",
                         "#!/bin/sh\n"
                         "{ echo \"args:$*\"; ls -l /proc/$$/fd; } > " +
                             note + ".tmp\nmv " + note + ".tmp " + note + "\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);

  // Another program holds the default port's stand-in: the agent takes a free one instead.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field was left at 0, so the kernel picks a free port and getsockname tells which. The
  // socket stays open to the end of the test, since the agent must find the port occupied when it
  // starts.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  int takenPort = ntohs(addr.sin_port);

  auto o = options({"-listen", "127.0.0.1:" + std::to_string(takenPort)},
                   {{"PATH", bin + ":" + std::string(std::getenv("PATH"))}});
  Process agent(o);
  ASSERT_TRUE(agent.waitForOutput("Varnelo agente em http://127.0.0.1:", 10s)) << agent.stderrText();
  std::smatch m;
  std::string err = agent.stderrText();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Varnelo agente em http://127\.0\.0\.1:(\d+))")));
  int port = std::stoi(m[1]);
  EXPECT_NE(port, takenPort);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(note) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(note));
  std::string seen = vn::testing::readFile(note);
  std::smatch arg;
  ASSERT_TRUE(std::regex_search(seen, arg, std::regex("args:(\\S+)")));
  std::string page = arg[1];
  // The command line carries just the path of a page under XDG_RUNTIME_DIR. Other users can
  // commonly read command lines, so the key goes into the file, and the modes checked below, 0600
  // for the page and 0700 for its folder, keep it to the owner.
  EXPECT_TRUE(std::regex_match(page, std::regex(dir.path() + "/varnelo/painel-[0-9]+\\.html"))) << page;
  EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;  // no listener or connection inherited
  EXPECT_EQ(seen.find("pipe:"), std::string::npos) << seen;
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/varnelo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The page sends the browser on to the panel with the key, which opens the interface.
  std::string html = vn::testing::readFile(page);
  std::smatch key;
  // The key stands behind the #, and browsers do not send that part of an address to the server.
  // It is 48 hex digits that the agent made itself, since no token was given to it here.
  ASSERT_TRUE(std::regex_search(
      html, key, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port) + "/#k=([0-9a-f]{48})")));
  EXPECT_EQ(err.find(key[1].str()), std::string::npos);  // never logged
  auto answer =
      rawHttp(port, httpRequest(port, "GET", "/api/status", "", "X-Varnelo-Token: " + key[1].str() + "\r\n"));
  EXPECT_EQ(answer.status, 200);

  // The panel's close button ends the program in order.
  auto exit =
      rawHttp(port, httpRequest(port, "POST", "/api/exit", "", "X-Varnelo-Token: " + key[1].str() + "\r\n"));
  EXPECT_EQ(exit.status, 204);
  auto code = agent.exitCode(6s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists(page));  // its key goes with the agent
  ::close(taken);
}

// -session must win although -no-browser=false asks for a browser. The script leaves a file if it
// is run; since its absence can only be shown by waiting, the test sleeps well past the opener's
// delay.
TEST_F(AgentProcess, SessionSwitchSuppressesTheBrowserEvenWithNoBrowserFalse) {
  std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  std::string note = dir.file("opened");
  vn::testing::writeFile(bin + "/xdg-open", "#!/bin/sh\ntouch " + note + "\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  auto o = options({"-session", "-no-browser=false", "-listen", "127.0.0.1:0"},
                   {{"PATH", bin + ":" + std::string(std::getenv("PATH"))}});
  Process agent(o);
  ASSERT_TRUE(agent.waitForOutput("Varnelo agente em", 10s));
  std::this_thread::sleep_for(1s);  // the opener would have run 350 ms after start
  EXPECT_FALSE(std::filesystem::exists(note));
}

TEST_F(AgentProcess, SharesThroughTheDevtoolsRelay) {
  DevServer server;
  int port = 0;
  auto agent = embedded(port);
  std::string id = status(port)["id"];

  // Trailing slashes on the relay address, the state words through the status route.
  auto started =
      api(port, "POST", "/api/start",
          nlohmann::json{{"relay", server.relayUrl() + "//"}, {"accessKey", server.accessKey()}}.dump());
  // A 204 says only that the start was accepted; the connection is made afterwards, which is why
  // the state is polled. The two extra slashes do not keep the agent from reaching the relay, yet
  // the status gives the address as it was typed.
  ASSERT_EQ(started.status, 204) << started.body;
  ASSERT_TRUE(waitForState(port, "pronto")) << status(port).dump();
  EXPECT_TRUE(server.waitForMachine(id));
  EXPECT_EQ(status(port)["relay"], server.relayUrl() + "//");

  // A new password while sharing re-registers.
  std::string before = status(port)["code"];
  ASSERT_EQ(api(port, "POST", "/api/new-password").status, 204);
  EXPECT_NE(status(port)["code"], before);
  EXPECT_TRUE(waitForState(port, "pronto"));
  nlohmann::json saved = nlohmann::json::parse(vn::testing::readFile(dir.file("identity.json")));
  EXPECT_EQ(saved["password"], status(port)["code"]);

  ASSERT_EQ(api(port, "POST", "/api/stop").status, 204);
  EXPECT_EQ(status(port)["action"], "parado");
  EXPECT_TRUE(server.waitForMachine(id, false));

  // A wrong relay access key is a final refusal.
  ASSERT_EQ(api(port, "POST", "/api/start",
                nlohmann::json{{"relay", server.relayUrl()}, {"accessKey", "errada"}}.dump())
                .status,
            204);
  // Here desconectado means the agent has given up; a relay whose certificate fails leaves it in
  // conectando, trying again.
  ASSERT_TRUE(waitForState(port, "desconectado")) << status(port).dump();
  EXPECT_EQ(status(port)["error"], "Acesso ao servidor negado");

  agent->closeStdin();
  EXPECT_EQ(agent->exitCode(6s).value_or(-1), 0);
}

// Follows a whole session in order: sharing must be up before the viewer pairs, the right password
// leads to pedido, and the person at the panel still has to allow the request. The screen message
// and the frames are read after that approval.
TEST_F(AgentProcess, AViewerApprovedThroughThePanelWatchesTheDisplay) {
  DevServer server;
  int port = 0;
  auto agent = embedded(port);
  std::string id = status(port)["id"];
  std::string password = status(port)["code"];
  ASSERT_EQ(api(port, "POST", "/api/start",
                nlohmann::json{{"relay", server.relayUrl()}, {"accessKey", server.accessKey()}}.dump())
                .status,
            204);
  ASSERT_TRUE(waitForState(port, "pronto")) << status(port).dump();

  vn::testing::TestViewer viewer(server, id);
  ASSERT_EQ(viewer.pair(password), "auth_ok");
  ASSERT_TRUE(waitForState(port, "pedido"));
  ASSERT_EQ(api(port, "POST", "/api/approve", R"({"allow":true})").status, 204);
  auto screen = viewer.nextControl("screen");
  ASSERT_TRUE(screen) << agent->stderrText();
  EXPECT_EQ(screen->Width, 800);
  EXPECT_EQ(screen->Height, 600);
  auto jpeg = viewer.nextFrame();
  ASSERT_TRUE(jpeg);
  auto frame = vn::testing::decodeJpeg(*jpeg);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 800);
  EXPECT_EQ(frame->height, 600);
  auto shown = status(port);
  EXPECT_EQ(shown["action"], "em sessão");
  EXPECT_EQ(shown["width"], 800);
  EXPECT_EQ(shown["height"], 600);

  // A file from the viewer lands in the received-files folder and the status names it.
  wire::Message begin;
  begin.Type = "file";
  begin.Action = "begin";
  begin.Name = "notas.txt";
  // Counted in bytes: á takes two in UTF-8, so olá! makes 5.
  begin.Size = 5;
  viewer.sendControl(begin);
  auto ready = viewer.nextControl("file");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Action, "ready");
  viewer.sendRaw(viewer.seal(secure::kKindFile, "olá!"));
  wire::Message end;
  end.Type = "file";
  end.Action = "end";
  viewer.sendControl(end);
  std::optional<wire::Message> reply;
  // Other file messages may come before done and are skipped. The loop also ends when no further
  // message arrives, so the check after it tells the two ways out apart.
  while ((reply = viewer.nextControl("file")) && reply->Action != "done") {
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(vn::testing::readFile(dir.path() + "/Downloads/Tembrix Remote/notas.txt"), "olá!");
  EXPECT_EQ(status(port)["text"], "notas.txt");

  // The panel ends the session: the agent's `kick` makes the relay tell the viewer it ended.
  ASSERT_EQ(api(port, "POST", "/api/end-session").status, 204);
  EXPECT_TRUE(waitForState(port, "pronto"));
  std::optional<wire::Message> heard;
  while ((heard = viewer.nextClear(5s)) && heard->Type != "ended") {
  }
  EXPECT_TRUE(heard);
  agent->closeStdin();
  EXPECT_EQ(agent->exitCode(6s).value_or(-1), 0);
}

TEST_F(AgentProcess, SharesOverTlsThroughTheEnvironmentsProxy) {
  // The relay has a name only the proxy knows; the agent must tunnel to it, check its certificate
  // against the test CA and name it in the TLS handshake.
  vn::testing::TestCa ca(dir.path());
  auto certificate = ca.issue("relay", {.names = {"relay.tembrix.test"}});
  vn::testing::DevServerOptions serverOptions;
  serverOptions.tlsCertFile = certificate.certFile;
  serverOptions.tlsKeyFile = certificate.keyFile;
  serverOptions.host = "relay.tembrix.test";
  DevServer server(serverOptions);
  vn::testing::ConnectProxy proxy;

  int port = 0;
  auto agent = embedded(port, {{"SSL_CERT_FILE", ca.caFile()}, {"HTTPS_PROXY", proxy.url()}});
  ASSERT_EQ(server.relayUrl().rfind("wss://relay.tembrix.test:", 0), 0u);
  auto started = api(port, "POST", "/api/start",
                     nlohmann::json{{"relay", server.relayUrl()}, {"accessKey", server.accessKey()}}.dump());
  ASSERT_EQ(started.status, 204) << started.body;
  ASSERT_TRUE(waitForState(port, "pronto")) << status(port).dump() << agent->stderrText();
  auto targets = proxy.targets();
  ASSERT_FALSE(targets.empty());
  // The proxy is asked for the name, not for a resolved address: looking it up is left to the
  // proxy, the one side that knows it.
  EXPECT_EQ(targets[0], "relay.tembrix.test:" + std::to_string(server.port()));
  agent->closeStdin();
  EXPECT_EQ(agent->exitCode(6s).value_or(-1), 0);
}

TEST_F(AgentProcess, RefusesARelayWhoseCertificateItCannotTrust) {
  vn::testing::TestCa ca(dir.path());
  auto certificate = ca.issue("relay");
  vn::testing::DevServerOptions serverOptions;
  serverOptions.tlsCertFile = certificate.certFile;
  serverOptions.tlsKeyFile = certificate.keyFile;
  serverOptions.host = "localhost";
  DevServer server(serverOptions);

  int port = 0;
  auto agent = embedded(port);  // no SSL_CERT_FILE: the test CA is not trusted
  auto started = api(port, "POST", "/api/start",
                     nlohmann::json{{"relay", server.relayUrl()}, {"accessKey", server.accessKey()}}.dump());
  ASSERT_EQ(started.status, 204);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  nlohmann::json s;
  // The start is accepted with 204 and the certificate fails later, in the background. value()
  // supplies an empty text because the status leaves out the error key while there is nothing to
  // report.
  do {
    std::this_thread::sleep_for(50ms);
    s = status(port);
  } while (s.value("error", "").empty() && std::chrono::steady_clock::now() < deadline);
  // Still conectando: a failed certificate check counts as a relay out of reach, which is tried
  // again, and not as the final refusal a wrong access key gets.
  EXPECT_EQ(s["action"], "conectando");
  EXPECT_EQ(s["error"], "Servidor indisponível. Tentando de novo…");
  // The agent logs before it publishes the error, but its standard error reaches this process
  // through a pipe and a reader thread: wait for the line rather than assume it is already here.
  EXPECT_TRUE(agent->waitForOutput("relay: ", 10s)) << agent->stderrText();
}

}  // namespace
}  // namespace vn::agent
