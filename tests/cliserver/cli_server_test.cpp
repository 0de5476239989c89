// The application's command-line socket: where it lives, who it serves, how it reads a request,
// how it picks a session and answers, and how it stops; ending with the real `varnelo` tool.

#include "sessionwindow/cli_server.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/cli/request.h"
#include "internal/cli/socket.h"
#include "tests/support/another_user.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using vn::cli::Json;

// Creates the application object on the first call and leaves it alive until the process ends. The
// arguments are static because QCoreApplication keeps referring to argc and argv for its whole
// life, so plain locals would dangle.
void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "cliserver_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// Runs the main thread's event loop until `condition` holds, at most `limit`.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the deadline, so one that already holds returns true even with
  // no time left. False means the limit passed first.
  QDeadlineTimer deadline(limit.count());
  QTimer tick;
  // The timer wakes the loop every 5 ms. WaitForMoreEvents sleeps until an event comes, so without
  // the timer a condition changed by another thread, or an expired deadline, could go unnoticed.
  tick.start(5);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs blocking client work on another thread while the main thread serves the bridge.
template <typename F>
auto whilePumping(F work) {
  auto future = std::async(std::launch::async, std::move(work));
  // A timeout here fails the test but does not stop the work: get() below then blocks with the
  // event loop at rest. The work therefore needs a limit of its own, such as the 5 s used by
  // exchange() and ask().
  EXPECT_TRUE(pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
  return future.get();
}

// A session steered by its public flags. It writes questions and answers to a log shared with the
// other sessions of a Registry, so that their order across sessions can be checked, and it keeps
// the commands it receives for itself.
class FakeSession : public CLISession {
 public:
  // The log is borrowed and has to outlive the session. Registry declares its log before its
  // sessions, so the sessions are destroyed first.
  FakeSession(std::string id, std::vector<std::string>* log) : id_(std::move(id)), log_(log) {}

  bool live = true;
  bool allowed = true;
  bool holdPermission = false;  // keeps the permission question unanswered
  bool holdCommands = false;    // keeps commands unanswered
  std::vector<Json> commands;
  // Callbacks of commands that arrived while holdCommands was set. A test can call one later to
  // play a late answer.
  std::vector<std::function<void(Json)>> heldCommands;
  // Set while the question is open. It dies with the session without being called, which is how a
  // test leaves a question unanswered for good.
  std::function<void(bool)> heldPermission;

  bool isLiveForCLI() const override { return live; }
  std::string computerID() const override { return id_; }
  void allowsCLI(std::function<void(bool)> done) override {
    log_->push_back("ask " + id_);
    if (holdPermission) {
      heldPermission = std::move(done);
      return;
    }
    // The cloud answers on a later turn of the event loop.
    QTimer::singleShot(1, [this, done, log = log_, id = id_, answer = allowed] {
      // The body works from copies of the log pointer, the ID and the answer. The timer has no
      // receiver object, so it also fires after the session is gone, and a change to `allowed`
      // after the question does not alter its answer.
      log->push_back("answer " + id);
      done(answer);
    });
  }
  Json cliStatus() const override { return statusOf(id_); }
  void cliCommand(const Json& request, std::function<void(Json)> done) override {
    // Recorded before the hold check, so a test can see that a command arrived even while its
    // answer is held back.
    commands.push_back(request);
    if (holdCommands) {
      heldCommands.push_back(std::move(done));
      return;
    }
    // The answer carries the session's own ID, which lets a test tell which of several sessions
    // took the command.
    done(Json{{"ok", true}, {"de", id_}});
  }

  // Static, so that the expected answers can be built without a session and agree with cliStatus()
  // by construction.
  static Json statusOf(const std::string& id) {
    return Json{
        {"id", id},  {"computador", "PC " + id}, {"state", "ao vivo"}, {"width", 1920}, {"height", 1080},
        {"fps", 15}, {"platform", "linux"},      {"monitores", 1},     {"monitor", 1}};
  }

 private:
  std::string id_;
  std::vector<std::string>* log_;
};

// The list of open sessions and the setting, as the server sees them. The registry holds the
// shared pointers and hands out weak ones, so erasing an entry stands for closing a window.
struct Registry {
  bool enabled = true;
  int reads = 0;  // how often a request reached the choice of session
  std::vector<std::string> log;
  std::vector<std::shared_ptr<FakeSession>> sessions;

  // The reference stays valid when more sessions are added, because a growing vector moves the
  // shared pointers and not the sessions they point to.
  FakeSession& add(const std::string& id) {
    sessions.push_back(std::make_shared<FakeSession>(id, &log));
    return *sessions.back();
  }
  // Both callbacks capture `this`, so the registry must stay where it is and outlive the server
  // built from the view. The list is made anew at each call and thus shows sessions added or
  // erased since.
  CLIRegistry view() {
    return CLIRegistry{[this] {
                         std::vector<std::weak_ptr<CLISession>> list(sessions.begin(), sessions.end());
                         return list;
                       },
                       [this] {
                         ++reads;
                         return enabled;
                       }};
  }
};

// Sends a request straight into the server, without a socket, and turns the event loop until the
// callback has run. With no answer in time the test fails and a null value comes back.
Json dispatchNow(CLIServer& server, const Json& request) {
  std::optional<Json> answer;
  server.dispatch(request, [&](Json a) { answer = std::move(a); });
  EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
  return answer.value_or(Json());
}

const char kOff[] =
    "o acesso da linha de comando está desligado nos Ajustes do Tembrix Remote (Linha de comando)";
// This text appears in two roles: as the error of a command that could go to several sessions, and
// as the hint in a successful status that lists them.
const char kSeveral[] = "há mais de uma sessão aberta: escolha com --sessao <ID>";
const char kDenied[] = "O controle por IA exige autorização ativa da sua conta na nuvem.";

// Runs a table of cases, each with a new registry and server, so the counts of commands and
// questions start at zero. Answers are compared whole, which also catches a field too many.
TEST(CLIDispatch, AnswersAsTheSettingSessionsAndPermissionsSay) {
  ensureApp();
  struct SessionSetup {
    std::string id;
    bool live = true;
    bool allowed = true;
  };
  struct Case {
    const char* name;
    bool enabled;
    std::vector<SessionSetup> sessions;
    Json request;
    Json expected;
    std::vector<std::string> commandedIds;  // sessions that received the request
    int permissionQuestions = 0;
  };
  const Json one = FakeSession::statusOf("111111111111");
  // With one permitted session, its fields stand at the top level and again as the single entry of
  // "sessoes". With two, as in `both`, the top level has just the list and the hint.
  Json oneAnswer = one;
  oneAnswer["ok"] = true;
  oneAnswer["sessoes"] = Json::array({one});
  const Json both = {{"ok", true},
                     {"sessoes", Json::array({one, FakeSession::statusOf("222222222222")})},
                     {"dica", kSeveral}};
  const Json offAnswer = {{"ok", false}, {"desligado", true}, {"error", kOff}};
  const Json denied = {{"ok", false}, {"desligado", true}, {"error", kDenied}};
  const Json none = {{"ok", false}, {"sem_sessao", true}, {"error", "nenhuma sessão aberta no app"}};
  const Json click = {{"cmd", "click"}, {"x", 5}, {"y", 6}};
  Json clickSecond = click;
  // Matching goes by digits: this text reduces to 222222222222 and picks the second session. In
  // the table, "999-999-999-999" is likewise reported as 999999999999, and "abc" leaves no digits
  // and so selects as if no session were named.
  clickSecond["sessao"] = "222-222 222.222";
  const SessionSetup a{"111111111111"}, b{"222222222222"};

  // In the session braces the second value is `live` and the third is `allowed`, so {a.id, false}
  // is a window that is not live and {a.id, true, false} is a live one whose permission is
  // refused. A missing last number means that no permission question is expected.
  const Case cases[] = {
      {"setting off, no session", false, {}, {{"cmd", "status"}}, offAnswer, {}},
      {"setting off, a session", false, {a}, click, offAnswer, {}},
      {"no session", true, {}, {{"cmd", "status"}}, none, {}},
      {"session not live", true, {{a.id, false}}, {{"cmd", "status"}}, none, {}},
      {"sessao names no session",
       true,
       {a},
       {{"cmd", "status"}, {"sessao", "999-999-999-999"}},
       {{"ok", false}, {"sem_sessao", true}, {"error", "nenhuma sessão aberta no app com o ID 999999999999"}},
       {}},
      {"one session, permission refused", true, {{a.id, true, false}}, {{"cmd", "status"}}, denied, {}, 1},
      {"one session permitted", true, {a}, {{"cmd", "status"}}, oneAnswer, {}, 1},
      {"sessao without digits selects all",
       true,
       {a},
       {{"cmd", "status"}, {"sessao", "abc"}},
       oneAnswer,
       {},
       1},
      {"two permitted", true, {a, b}, {{"cmd", "status"}}, both, {}, 2},
      {"two, one refused", true, {a, {b.id, true, false}}, {{"cmd", "status"}}, oneAnswer, {}, 2},
      {"two, sessao picks one", true, {a, b}, {{"cmd", "status"}, {"sessao", a.id}}, oneAnswer, {}, 1},
      {"command, one session", true, {a}, click, {{"ok", true}, {"de", a.id}}, {a.id}},
      {"command, refused sessions still get it",
       true,
       {{a.id, true, false}},
       click,
       {{"ok", true}, {"de", a.id}},
       {a.id}},
      {"command, two sessions", true, {a, b}, click, {{"ok", false}, {"error", kSeveral}}, {}},
      {"command, sessao picks one", true, {a, b}, clickSecond, {{"ok", true}, {"de", b.id}}, {b.id}},
      {"command, two windows on one ID",
       true,
       {a, a},
       {{"cmd", "key"}, {"sessao", a.id}},
       {{"ok", false}, {"error", kSeveral}},
       {}},
      {"command, other one not live", true, {{b.id, false}, a}, click, {{"ok", true}, {"de", a.id}}, {a.id}},
  };
  for (const auto& c : cases) {
    Registry registry;
    registry.enabled = c.enabled;
    for (const auto& wanted : c.sessions) {
      FakeSession& session = registry.add(wanted.id);
      session.live = wanted.live;
      session.allowed = wanted.allowed;
    }
    CLIServer server(registry.view());
    EXPECT_EQ(dispatchNow(server, c.request), c.expected) << c.name;
    std::vector<std::string> commanded;
    // IDs are gathered in registry order. An empty list is a real expectation too: with two
    // windows on one ID, neither may receive the command.
    for (const auto& session : registry.sessions)
      for (const auto& request : session->commands) {
        EXPECT_EQ(request, c.request) << c.name;  // the whole request, unchanged
        commanded.push_back(session->computerID());
      }
    EXPECT_EQ(commanded, c.commandedIds) << c.name;
    // The bridge asks the permission only for status; a session checks its own commands.
    EXPECT_EQ(std::count_if(registry.log.begin(), registry.log.end(),
                            [](const std::string& line) { return line.rfind("ask ", 0) == 0; }),
              c.permissionQuestions)
        << c.name;
  }
}

// The middle session refuses, yet the third is still asked. Answers come 1 ms after their
// question, so asking all three at once would put three "ask" lines ahead of the first answer in
// the log.
TEST(CLIDispatch, AsksThePermissionOfOneSessionAfterTheOther) {
  ensureApp();
  Registry registry;
  registry.add("111111111111");
  registry.add("222222222222").allowed = false;
  registry.add("333333333333");
  CLIServer server(registry.view());
  Json answer = dispatchNow(server, {{"cmd", "status"}});
  EXPECT_EQ(answer["sessoes"].size(), 2u);
  EXPECT_EQ(registry.log,
            (std::vector<std::string>{"ask 111111111111", "answer 111111111111", "ask 222222222222",
                                      "answer 222222222222", "ask 333333333333", "answer 333333333333"}));
}

TEST(CLIDispatch, ASessionClosedWhileAskedCountsAsRefused) {
  ensureApp();
  Registry registry;
  registry.add("111111111111").holdPermission = true;
  registry.add("222222222222");
  CLIServer server(registry.view());
  std::optional<Json> answer;
  server.dispatch({{"cmd", "status"}}, [&](Json a) { answer = std::move(a); });
  // The window may close only once its question is out, otherwise the session would simply be
  // missing from the list and the case under test would not arise.
  ASSERT_TRUE(pumpUntil([&] { return registry.sessions[0]->heldPermission != nullptr; }));
  registry.sessions.erase(registry.sessions.begin());  // the window closes, its question unanswered
  ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
  // One session remains, so the answer has the shape for a single session and gives no hint about
  // the other.
  Json expected = FakeSession::statusOf("222222222222");
  expected["ok"] = true;
  expected["sessoes"] = Json::array({FakeSession::statusOf("222222222222")});
  EXPECT_EQ(*answer, expected);
}

// --- the socket ---

class CLISocketTest : public ::testing::Test {
 protected:
  // Home, temporary folder and socket path all lie in a folder made for the test. They go into
  // env_, which startServer() passes to the server, and not into the environment of the test
  // process.
  CLISocketTest() {
    ensureApp();
    env_.uid = getuid();
    env_.set("HOME", dir_.file("home"));
    env_.set("TMPDIR", dir_.path());
    env_.set("VARNELO_APP_SOCKET", dir_.file("app.sock"));
    mkdir(dir_.file("home").c_str(), 0700);
    registry_.add("111111111111");
  }

  // The server comes back whether or not it could bind, so callers check listening() first. It
  // must go before the fixture does, since its view points into registry_.
  std::unique_ptr<CLIServer> startServer(CLIServerOptions options = {}) {
    auto server = std::make_unique<CLIServer>(registry_.view(), env_, options);
    server->start();
    return server;
  }

  // One connection: `bytes` sent (then the writing side shut when asked), everything read until
  // the server closes.
  std::string exchange(const std::string& path, const std::string& bytes, bool shutWrite = false) {
    // The client blocks on its socket while the answer is made on the main thread's event loop, so
    // it has to run on another thread. Its inputs are captured by value.
    return whilePumping([path, bytes, shutWrite] {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The address starts zeroed and the copy stops one byte short, so the path always ends in a
      // null byte.
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::string("<no connection>");
      }
      // The server may stop reading an oversized request early; what it did not take is lost.
      std::string_view rest(bytes);
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error. Without
        // it, SIGPIPE would end the test process in the oversized case.
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // Shuts just the sending half: the server sees the end of the request while its answer can
      // still be read.
      if (shutWrite) shutdown(fd, SHUT_WR);
      std::string text;
      char buffer[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s apply to each wait and not to the whole exchange. The marker lands in the text,
        // so a server that neither answers nor closes cannot pass for one that closes in silence.
        if (poll(&p, 1, 5000) <= 0) {
          text += "<timeout>";
          break;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      close(fd);
      return text;
    });
  }

  // Uses the client code in vn::cli and not a raw socket, on a second thread for the same reason
  // as exchange().
  std::optional<Json> ask(const std::string& path, const Json& request) {
    return whilePumping([path, request] { return vn::cli::askAt(path, 5s, request); });
  }

  vn::testing::TempDir dir_;
  vn::cli::Env env_;
  Registry registry_;
};

bool isSocket(const std::string& path) {
  // lstat looks at the entry itself, so a symbolic link that leads to a socket does not count as
  // one.
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  // The value for a missing file lies outside the 07777 mask and so cannot equal a real mode.
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xffff;
}

TEST_F(CLISocketTest, SocketPathFollowsTheToolsRule) {
  const std::string kDefaultTail = "/Library/Application Support/Tembrix Remote/cli.sock";
  // A home folder whose default socket path has `length` bytes.
  auto homeFor = [&](std::size_t length) {
    std::string home = dir_.path() + "/";
    // The fixed tail takes 52 bytes, so a 100-byte socket path needs a 48-byte home. The
    // subtraction is unsigned: the temporary folder with its slash must fit in those 48 bytes, or
    // the count wraps around.
    home += std::string(length - kDefaultTail.size() - home.size(), 'h');
    // The result is ignored because the same length is asked for several times and the folder then
    // already exists.
    mkdir(home.c_str(), 0700);
    return home;
  };
  auto envPathOf = [&](std::size_t length) {
    std::string path = dir_.path() + "/";
    return path + std::string(length - path.size(), 's');
  };
  const std::string fallback = dir_.path() + "/varnelo-" + std::to_string(getuid()) + "/varnelo-app-" +
                               std::to_string(getuid()) + ".sock";
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // VARNELO_APP_SOCKET; nothing: unset
    std::size_t homeLength;               // of the default path
    std::string expected;                 // empty: no socket at all
  };
  // The rows sit on both sides of two limits. A default path of 100 bytes is used and one of 101
  // gives way to the temporary folder; a path from the variable works at 103 bytes, while at 104
  // there is no socket at all and no fallback. An empty variable counts as unset.
  const Case cases[] = {
      {"unset, default of 100 bytes", std::nullopt, 100, homeFor(100) + kDefaultTail},
      {"empty, default of 101 bytes", std::string(), 101, fallback},
      {"set, 103 bytes", envPathOf(103), 100, envPathOf(103)},
      {"set, 104 bytes", envPathOf(104), 100, ""},
  };
  for (const auto& c : cases) {
    env_.vars.erase("VARNELO_APP_SOCKET");
    if (c.variable) env_.set("VARNELO_APP_SOCKET", *c.variable);
    std::string home = homeFor(c.homeLength);
    env_.set("HOME", home);
    auto server = startServer();
    if (c.expected.empty()) {
      EXPECT_FALSE(server->listening()) << c.name;
      EXPECT_FALSE(isSocket(*c.variable)) << c.name;
      continue;
    }
    ASSERT_TRUE(server->listening()) << c.name;
    EXPECT_EQ(server->path(), c.expected) << c.name;
    EXPECT_TRUE(isSocket(c.expected)) << c.name;
    EXPECT_EQ(modeOf(c.expected), 0600u) << c.name;
    std::string folder = c.expected.substr(0, c.expected.rfind('/'));
    // A path from the variable lies directly in the test's own folder, whose mode is not the
    // server's doing, so just the folders below it are checked.
    if (folder != dir_.path()) {
      EXPECT_EQ(modeOf(folder), 0700u) << c.name;
    }
    // The fallback leaves the home folder untouched.
    EXPECT_EQ(access((home + "/Library").c_str(), F_OK) == 0, c.expected != fallback) << c.name;
    auto reply = ask(c.expected, {{"cmd", "status"}});
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ((*reply)["ok"], true) << c.name;
    server->stop();
    EXPECT_FALSE(isSocket(c.expected)) << c.name;
  }
}

TEST_F(CLISocketTest, ReadsOneLineFramedRequestWithinItsBounds) {
  CLIServerOptions options;
  // A short limit keeps the silent case quick: there the client sends no line feed and leaves its
  // writing side open, so the request counts as complete when this time runs out.
  options.readLimit = 300ms;
  auto server = startServer(options);
  ASSERT_TRUE(server->listening());
  const std::string statusLine = "{\"cmd\":\"status\"}\n";
  Json statusAnswer = FakeSession::statusOf("111111111111");
  statusAnswer["ok"] = true;
  statusAnswer["sessoes"] = Json::array({FakeSession::statusOf("111111111111")});
  // The answer is compared byte for byte, so the compact form and the single closing line feed are
  // part of the contract.
  const std::string answered = vn::cli::compactJson(statusAnswer) + "\n";
  // Just under the bound, a valid request that is still read whole.
  const std::string large = "{\"cmd\":\"status\",\"text\":\"" + std::string(1'000'000, 'a') + "\"}\n";
  // Reading stops a little past a mebibyte (the last read may bring up to 64 KiB more).
  const std::string oversized = "{\"cmd\":\"status\",\"text\":\"" + std::string(2'000'000, 'a') + "\"}";
  struct Case {
    const char* name;
    std::string bytes;
    bool shutWrite;
    std::string expected;
  };
  // An empty expectation means that the server closed the connection without sending a byte. That
  // is the result for input that is not exactly one JSON object, such as a second value on the
  // same line.
  const Case cases[] = {
      {"one line", statusLine, false, answered},
      {"no newline, writer shut", "{\"cmd\":\"status\"}", true, answered},
      {"no newline, silence", "{\"cmd\":\"status\"}", false, answered},
      {"large", large, false, answered},
      {"array", "[1,2]\n", false, ""},
      {"bare string", "\"status\"\n", false, ""},
      {"not JSON", "status please\n", false, ""},
      {"two values", "{\"cmd\":\"status\"} {}\n", false, ""},
      {"nothing at all", "", false, ""},
      {"over a mebibyte without a line feed", oversized, true, ""},
  };
  // One server takes all the rows in turn, so a malformed or oversized request must not keep it
  // from serving the next.
  for (const auto& c : cases)
    EXPECT_EQ(exchange(server->path(), c.bytes, c.shutWrite), c.expected) << c.name;
}

TEST_F(CLISocketTest, AFileAlreadyAtThePathIsReplacedOnlyWhenItIsAStaleSocket) {
  const std::string path = env_.get("VARNELO_APP_SOCKET");
  std::vector<std::string> logged;
  vn::log::setSinkForTesting([&](const std::string& line) { logged.push_back(line); });

  // A socket file whose server has gone: connects are refused.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Bound but never listened on, and then closed: the file stays behind and connecting to it is
    // refused, just as after a server that died.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  auto replacing = startServer();
  EXPECT_TRUE(replacing->listening());
  EXPECT_TRUE(ask(path, {{"cmd", "status"}}).has_value());
  // Frees the path for the next part. The empty log after it shows that replacing a stale socket
  // is not reported as a problem.
  replacing.reset();
  EXPECT_TRUE(logged.empty());

  // A running instance keeps its socket.
  auto other = vn::cli::SocketServer::listen(path, [](const Json&) {
    return Json{{"ok", true}, {"de", "outro"}};
  });
  ASSERT_TRUE(other);
  auto second = startServer();
  EXPECT_FALSE(second->listening());
  auto reply = ask(path, {{"cmd", "status"}});
  ASSERT_TRUE(reply);
  // The two servers answer differently, so this value proves that the path still leads to the
  // first one.
  EXPECT_EQ((*reply)["de"], "outro");
  second.reset();
  EXPECT_TRUE(isSocket(path));  // stopping the bridge that never bound leaves it alone
  (*other)->stop();

  // Any other file is left as it is.
  vn::testing::writeFile(path, "dados");
  auto third = startServer();
  EXPECT_FALSE(third->listening());
  EXPECT_EQ(vn::testing::readFile(path), "dados");
  // The sink refers to the local vector, so it is taken out before that vector goes.
  vn::log::setSinkForTesting({});
  // One line for the running instance and one for the plain file.
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged)
    EXPECT_NE(line.find("linha de comando desligada"), std::string::npos) << line;
}

TEST_F(CLISocketTest, StopAfterAnotherInstanceTookThePathLeavesItsSocket) {
  auto server = startServer();
  ASSERT_TRUE(server->listening());
  const std::string path = server->path();
  // Removes just the name. The server goes on listening on its old socket, which lets a second one
  // bind the same path.
  unlink(path.c_str());
  auto other = vn::cli::SocketServer::listen(path, [](const Json&) { return Json{{"ok", true}}; });
  ASSERT_TRUE(other);
  // Stop may delete the file only if it is still the socket this server made. Deleting by name
  // alone would cut off the other instance.
  server->stop();
  EXPECT_TRUE(isSocket(path));
  EXPECT_TRUE(ask(path, {{"cmd", "status"}}).has_value());
}

TEST_F(CLISocketTest, StopClosesAtOnceWhileACommandIsStillRunning) {
  registry_.sessions[0]->holdCommands = true;
  auto server = startServer();
  ASSERT_TRUE(server->listening());
  const std::string path = server->path();
  auto client = std::async(std::launch::async, [path] {
    return vn::cli::askAt(path, 10s, Json{{"cmd", "click"}, {"x", 1}, {"y", 1}});
  });
  // Waits until the command has reached the session, so that stop really meets a request in
  // progress.
  ASSERT_TRUE(pumpUntil([&] { return !registry_.sessions[0]->heldCommands.empty(); }));
  // The session answers only on the main thread, which is the one stopping: stop must not wait.
  server->stop();
  EXPECT_FALSE(server->listening());
  // The client would wait 10 s by itself. Being done within 5 shows that the closed connection
  // released it and not its own limit.
  ASSERT_EQ(client.wait_for(5s), std::future_status::ready);
  auto reply = client.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, vn::cli::failure("a sessão não respondeu: a conexão foi fechada sem resposta"));
  EXPECT_FALSE(isSocket(path));
  registry_.sessions[0]->heldCommands[0](Json{{"ok", true}});  // a late answer goes nowhere
  // Destroyed after the late answer, so that the held callback runs against a server that is
  // stopped but still exists.
  server.reset();

  // Start after stop binds anew.
  registry_.sessions[0]->holdCommands = false;
  auto again = startServer();
  ASSERT_TRUE(again->listening());
  auto answer = ask(path, {{"cmd", "move"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["de"], "111111111111");
}

TEST_F(CLISocketTest, AcceptsOnAThreadNamedVarneloCli) {
  auto threadNames = [] {
    std::vector<std::string> names;
    // Linux lists the threads of a process here, one folder each, with the thread's name and a
    // line feed in `comm`.
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string comm = vn::testing::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
      names.push_back(comm.substr(0, comm.find('\n')));
    }
    closedir(tasks);
    return names;
  };
  auto count = [&] {
    auto names = threadNames();
    return std::count(names.begin(), names.end(), "varnelo-cli");
  };
  EXPECT_EQ(count(), 0);
  auto server = startServer();
  ASSERT_TRUE(server->listening());
  // The name may appear a moment after start() returns, hence the wait. After stop() the count is
  // taken at once, so the thread must be gone by the time stop() returns.
  EXPECT_TRUE(pumpUntil([&] { return count() == 1; }));
  server->stop();
  EXPECT_EQ(count(), 0);
}

TEST_F(CLISocketTest, PeersOfAnotherUserGetNothing) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto server = startServer();
  ASSERT_TRUE(server->listening());
  // Let the other user reach the socket at all, so that only the peer check stands in the way.
  chmod(dir_.path().c_str(), 0755);
  chmod(server->path().c_str(), 0666);
  // The counter rises when the server reads the setting. If it stays the same, the foreign request
  // was turned away before any session was considered.
  int readsBefore = registry_.reads;
  const auto status = vn::testing::askStatusAsAnotherUser(
      server->path(), [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
  ASSERT_TRUE(status) << "the client as another user did not finish";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(registry_.reads, readsBefore);
  // The owner is still served.
  EXPECT_TRUE(ask(server->path(), {{"cmd", "status"}}).has_value());
}

TEST_F(CLISocketTest, TheVarneloToolReachesTheSessionOpenInTheApp) {
  auto server = startServer();
  ASSERT_TRUE(server->listening());
  auto runTool = [&](std::vector<std::string> words) {
    vn::testing::ProcessOptions options;
    options.args = {vn::testing::buildPath("cmd/varnelo/varnelo")};
    options.args.insert(options.args.end(), words.begin(), words.end());
    options.env = {{"HOME", dir_.file("home")},
                   {"TMPDIR", dir_.path()},
                   {"VARNELO_HOME", dir_.file("cfg")},
                   {"VARNELO_APP_SOCKET", server->path()},
                   {"VARNELO_ACTION_STAMP", dir_.file("stamp")}};
    vn::testing::Process tool(options);
    std::optional<int> exit;
    // The exit code is polled without waiting because the tool's request is answered by this same
    // thread. A blocking wait would leave both sides waiting for each other.
    EXPECT_TRUE(pumpUntil([&] { return (exit = tool.exitCode(0ms)).has_value(); }, 20s));
    tool.drain();
    // With exceptions off, output that is not JSON yields a discarded value, so bad output shows
    // up in the checks that follow and does not throw here.
    return std::make_pair(exit.value_or(-1), Json::parse(tool.stdoutText(), nullptr, false));
  };

  auto [statusExit, status] = runTool({"status"});
  EXPECT_EQ(statusExit, 0);
  EXPECT_EQ(status["origem"], "app");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["id"], "111111111111");
  EXPECT_EQ(status["sessoes"].size(), 1u);

  auto [clickExit, click] = runTool({"clicar", "10", "20"});
  EXPECT_EQ(clickExit, 0);
  EXPECT_EQ(click["origem"], "app");
  EXPECT_EQ(click["de"], "111111111111");
  // The tool turns the Portuguese word and its arguments into the bridge's own form: "clicar 10
  // 20" arrives as cmd "click" with x as the number 10.
  ASSERT_EQ(registry_.sessions[0]->commands.size(), 1u);
  EXPECT_EQ(registry_.sessions[0]->commands[0]["cmd"], "click");
  EXPECT_EQ(registry_.sessions[0]->commands[0]["x"], 10);

  // The same server is still running, so the refusal shows that the setting is read for each
  // request and not once at start.
  registry_.enabled = false;
  auto [offExit, off] = runTool({"status"});
  EXPECT_NE(offExit, 0);
  EXPECT_EQ(off["desligado"], true);
  EXPECT_EQ(off["origem"], "app");
}

}  // namespace
