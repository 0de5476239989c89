/*
 * Checks both ends of the local socket protocol, in which a connection carries one JSON request
 * line and at most one JSON answer before it closes. The client is tested against a raw scripted
 * server, so that it meets silence, garbage and early closes; the server is tested with raw
 * descriptors as well as with the real client. The client keeps two outcomes apart: nothing when
 * no acceptable server was reached, and a failure object when one was reached but did not answer
 * properly. Later tests cover stopping, connection limits, delayed replies and socket files
 * already on the path.
 */
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/request.h"
#include "internal/cli/socket.h"
#include "tests/support/another_user.h"
#include "tests/support/tempdir.h"

namespace vn::cli {
namespace {

using namespace std::chrono_literals;

// Binding creates the socket file, and closing the descriptor does not remove it; the tests use
// that to leave stale sockets behind. The caller owns the descriptor.
int listenAt(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated, though an
  // overlong one would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  return fd;
}

// Returns -1 when nobody accepts; otherwise the caller owns the descriptor and closes it.
int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (at most `limit`); returns what arrived.
std::string readToEnd(int fd, std::chrono::milliseconds limit = 3s) {
  std::string text;
  // One deadline covers the whole read, so a peer that trickles bytes cannot stretch the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The marker makes a connection that stays open differ from one closed without an answer: a
    // test expecting "" then fails.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return text + "<timeout>";
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, n);
  }
}

// A one-connection server that behaves as the test says: answers, stays silent, closes, floods.
class RawServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once
  // without waiting for the thread. path_ has to be declared before listenFd_, whose initialiser
  // uses it.
  RawServer(std::string path, std::function<void(int fd)> behaviour)
      : path_(std::move(path)), listenFd_(listenAt(path_)) {
    thread_ = std::thread([this, behaviour] {
      pollfd p{listenFd_, POLLIN, 0};
      // Without this bound, a test whose client never connects would hang in the destructor's
      // join.
      if (poll(&p, 1, 5000) <= 0) return;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      // Take the request first, as a real server does.
      char buffer[4096];
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 2000) > 0)
        request_ = std::string(buffer, std::max<ssize_t>(0, read(fd, buffer, sizeof buffer)));
      behaviour(fd);
      close(fd);
    });
  }
  // The join comes first because the thread still uses the listening descriptor.
  ~RawServer() {
    thread_.join();
    close(listenFd_);
  }
  // Ask for this only after the client has its answer: the thread stores the request before it
  // runs the behaviour that answers.
  const std::string& request() const { return request_; }

 private:
  std::string path_;
  int listenFd_;
  std::thread thread_;
  std::string request_;
};

// MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE, which
// would end the whole test program.
void sendText(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

const Json kStatus = Request{.cmd = "status"}.toJson();

TEST(AskAt, ReadsOneAnswerAndSendsOneCompactLine) {
  testing::TempDir dir;
  std::string path = dir.file("s.sock");
  Json answer;
  {
    RawServer server(path, [](int fd) {
      // In pieces, spread over lines, followed by trailing bytes that are not read.
      sendText(fd, "{\"ok\": true,\n");
      std::this_thread::sleep_for(20ms);
      sendText(fd, "  \"state\": \"ao vivo\"}\ntrailing");
    });
    auto reply = askAt(path, 2s, Request{.cmd = "type", .text = "<a&b>"}.toJson());
    ASSERT_TRUE(reply);
    answer = *reply;
    // The request arrives as a single line with its markup characters escaped and a newline at the
    // end.
    EXPECT_EQ(server.request(), "{\"cmd\":\"type\",\"text\":\"\\u003ca\\u0026b\\u003e\"}\n");
  }
  EXPECT_EQ(answer, Json::parse(R"({"ok":true,"state":"ao vivo"})"));
}

// These servers were reached, so the caller gets a failure object with a reason and not an empty
// result. The silent one sleeps 600 ms, twice the 300 ms limit of the call.
TEST(AskAt, ServersThatDoNotAnswerProperlyGiveTheNoAnswerText) {
  struct Case {
    const char* name;
    std::function<void(int)> behaviour;
    std::string expected;
  };
  const std::string prefix = "a sessão não respondeu: ";
  const Case cases[] = {
      {"closes", [](int) {}, prefix + "a conexão foi fechada sem resposta"},
      {"null", [](int fd) { sendText(fd, "null\n"); }, prefix + "resposta vazia"},
      {"null without newline", [](int fd) { sendText(fd, "null"); }, prefix + "resposta vazia"},
      {"array", [](int fd) { sendText(fd, "[1,2]\n"); }, prefix + "a resposta não é um objeto JSON"},
      {"garbage", [](int fd) { sendText(fd, "{\"ok\": tru}\n"); }, prefix + "resposta inválida"},
      {"half an object", [](int fd) { sendText(fd, "{\"ok\": true"); }, prefix + "resposta inválida"},
      {"silent", [](int) { std::this_thread::sleep_for(600ms); }, prefix + "tempo esgotado"},
      {"too much",
       [](int fd) {
         std::string big = "{\"x\":\"" + std::string(8192, 'a') + "\"}\n";
         // The result is not checked, because the client may hang up at its 4096-byte limit before
         // all of it has been taken.
         send(fd, big.data(), big.size(), MSG_NOSIGNAL);
       },
       prefix + "resposta grande demais"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = dir.file("s.sock");
    RawServer server(path, c.behaviour);
    AskOptions options;
    options.maxAnswerBytes = 4096;
    auto started = std::chrono::steady_clock::now();
    auto reply = askAt(path, 300ms, kStatus, options);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, failure(c.expected)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
  }
}

TEST(AskAt, RepairsInvalidUtf8InAnswers) {
  testing::TempDir dir;
  std::string path = dir.file("s.sock");
  // E3 opens a three-byte sequence that "o" cannot continue, so only that byte is replaced and the
  // "o" is kept.
  RawServer server(path, [](int fd) { sendText(fd, "{\"ok\":false,\"error\":\"n\xe3o\"}\n"); });
  auto reply = askAt(path, 2s, kStatus);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], "n\uFFFDo");
}

// An empty result tells the caller that there is no server of ours here, which is different from a
// server that answers badly.
TEST(AskAt, UnreachableServersGiveNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(askAt(dir.file("missing.sock"), 1s, kStatus));
  testing::writeFile(dir.file("plain"), "not a socket");
  EXPECT_FALSE(askAt(dir.file("plain"), 1s, kStatus));

  // A stale socket file whose server is gone.
  int fd = listenAt(dir.file("stale.sock"));
  close(fd);
  EXPECT_FALSE(askAt(dir.file("stale.sock"), 1s, kStatus));

  // A socket owned by someone else is not our server, even if it would answer.
  std::string live = dir.file("live.sock");
  auto server = SocketServer::listen(live, [](const Json&) { return Json{{"ok", true}}; });
  ASSERT_TRUE(server);
  AskOptions stranger;
  // Expecting the next user id makes our own live socket look like a stranger's, with no second
  // account needed. The same call without the option succeeds, so the owner check alone explains
  // the refusal.
  stranger.expectedUid = getuid() + 1;
  EXPECT_FALSE(askAt(live, 1s, kStatus, stranger));
  EXPECT_TRUE(askAt(live, 1s, kStatus));
}

// dir_ must be declared before path_, whose initialiser uses it. Servers are locals of the test
// bodies, so they are gone before the folder is.
class ServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.file("sessao.sock");
};

TEST_F(ServerTest, AnswersOneRequestPerConnectionInCompactForm) {
  std::atomic<int> calls{0};
  auto server = SocketServer::listen(path_, [&](const Json& request) -> std::optional<Json> {
    ++calls;
    return Json{{"ok", true}, {"eco", request["text"]}};
  });
  ASSERT_TRUE(server) << server.error().text;
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner may connect, whatever the umask of the process.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  int fd = connectTo(path_);
  ASSERT_GE(fd, 0);
  sendText(fd, "{\"cmd\":\"chat\",\"text\":\"<oi>\"}\n");
  // readToEnd() returns without its timeout marker only if the server closes the connection after
  // this one answer.
  EXPECT_EQ(readToEnd(fd), "{\"eco\":\"\\u003coi\\u003e\",\"ok\":true}\n");
  close(fd);

  // Several clients at once, each with its own connection.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      auto reply = askAt(path_, 2s, Request{.cmd = "chat", .text = std::to_string(i)}.toJson());
      // Each client checks for its own number, so answers delivered to the wrong connection would
      // be noticed.
      if (reply && (*reply)["eco"] == std::to_string(i)) ++good;
    });
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(good, 8);
  // One raw connection and eight clients, each handled exactly once.
  EXPECT_EQ(calls, 9);
}

// End of input completes a request just as a newline does. Only the writing side is shut, so the
// answer can still come back.
TEST_F(ServerTest, RequestWithoutNewlineIsAnsweredAfterTheWriterShutsDown) {
  auto server = SocketServer::listen(path_, [](const Json&) { return Json{{"ok", true}}; });
  ASSERT_TRUE(server);
  int fd = connectTo(path_);
  sendText(fd, "{\"cmd\":\"status\"}");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(readToEnd(fd), "{\"ok\":true}\n");
  close(fd);
}

// An empty read means the server closed without a word; a connection left open would yield the
// timeout marker instead. The handler must not see anything that is not a JSON object of
// acceptable size.
TEST_F(ServerTest, BadRequestsAreClosedWithoutAnswer) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.readLimit = 300ms;
  auto server = SocketServer::listen(
      path_,
      [&](const Json& request) -> std::optional<Json> {
        ++calls;
        // A handler that returns nothing has its connection closed without an answer.
        if (request.value("cmd", "") == "drop") return std::nullopt;
        return Json{{"ok", true}};
      },
      options);
  ASSERT_TRUE(server);
  // The text alone is 1 MiB, so with the surrounding JSON the line is over the size the server
  // takes by default.
  const std::string oversized = "{\"cmd\":\"x\",\"text\":\"" + std::string(1u << 20, 'a') + "\"}\n";
  const std::string cases[] = {"[1,2]\n", "\"status\"\n", "not json\n", "{\"cmd\":\"drop\"}\n", oversized,
                               ""};
  for (const auto& request : cases) {
    int fd = connectTo(path_);
    ASSERT_GE(fd, 0);
    // The result is ignored because the server may close while the oversized request is still
    // being sent.
    if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The empty case stays silent: the read limit closes it.
    EXPECT_EQ(readToEnd(fd), "") << request.substr(0, 20);
    close(fd);
  }
  EXPECT_EQ(calls, 1);  // only the well-formed "drop"
}

// By default a new server takes over a path in use. The first one must then notice that the file
// is no longer its own and leave it, or its stop would cut off the second.
TEST_F(ServerTest, ALaterServerOnThePathKeepsItsSocketWhenTheFirstStops) {
  auto first = SocketServer::listen(path_, [](const Json&) { return Json{{"ok", true}, {"n", 1}}; });
  ASSERT_TRUE(first);
  auto second = SocketServer::listen(path_, [](const Json&) { return Json{{"ok", true}, {"n", 2}}; });
  ASSERT_TRUE(second);
  (*first)->stop();
  auto reply = askAt(path_, 2s, kStatus);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["n"], 2);
  (*second)->stop();
  // The second server still owns the file, so its stop removes it.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreTurnedAway) {
  ServerOptions options;
  options.maxConnections = 2;
  // Long enough that the silent clients keep their two places while the third one asks.
  options.readLimit = 2s;
  auto server = SocketServer::listen(
      path_,
      [](const Json&) {
        return Json{{"ok", true}};
      },
      options);
  ASSERT_TRUE(server);
  int silent1 = connectTo(path_), silent2 = connectTo(path_);
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  std::this_thread::sleep_for(100ms);  // both are being served (waiting for their request)
  // The client over the limit gets a quick negative result and does not wait for a free place.
  auto turnedAway = askAt(path_, 1s, kStatus);
  ASSERT_TRUE(turnedAway);
  EXPECT_EQ((*turnedAway)["ok"], false);
  close(silent1);
  close(silent2);
  // Once they are gone the server answers again.
  bool answered = false;
  // The server notices the closed clients in its own time, so the first asks may still be turned
  // away.
  for (int i = 0; i < 50 && !answered; ++i) {
    auto reply = askAt(path_, 1s, kStatus);
    answered = reply && (*reply)["ok"] == true;
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(ServerTest, StopInterruptsSilentClients) {
  auto server = SocketServer::listen(path_, [](const Json&) { return Json{{"ok", true}}; });
  ASSERT_TRUE(server);
  int fd = connectTo(path_);
  ASSERT_GE(fd, 0);
  // Gives the server time to accept the client, so that stop() has to break off a read already
  // under way.
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  (*server)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  close(fd);
}

// The handler is held on a condition variable so that stop() begins while an answer is still being
// made. The test then checks, in this order, that new clients are refused, that stop() is still
// waiting, and that the old client gets its answer.
TEST_F(ServerTest, StopLetsAnAnswerInFlightReachItsClientAndRefusesNewOnes) {
  std::mutex mutex;
  std::condition_variable changed;
  bool handling = false, released = false;
  auto server = SocketServer::listen(path_, [&](const Json&) -> std::optional<Json> {
    std::unique_lock lock(mutex);
    handling = true;
    changed.notify_all();
    // The wait releases the mutex, which the test needs to set the flag. Its 5 s limit lets the
    // handler end even if the test fails before releasing it.
    changed.wait_for(lock, 5s, [&] { return released; });
    return Json{{"ok", true}, {"last", true}};
  });
  ASSERT_TRUE(server);
  int fd = connectTo(path_);
  ASSERT_GE(fd, 0);
  sendText(fd, "{\"cmd\":\"disconnect\"}\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 3s, [&] { return handling; }));
  }

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (*server)->stop();
    stopped = true;
  });
  // While stopping, the server takes no new request, and it waits for the one being answered.
  bool refused = false;
  // The stopper thread may not have got far yet, so an early ask can still connect. It then
  // returns a failure object, which has a value, and the loop tries again until there is no server
  // to reach.
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !askAt(path_, 1s, kStatus).has_value();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // The handler has not been released, so a finished stop() here would mean the answer was
  // abandoned.
  EXPECT_FALSE(stopped);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(readToEnd(fd), "{\"last\":true,\"ok\":true}\n");
  close(fd);
  stopper.join();
  EXPECT_TRUE(stopped);
}

// A client that has only shut its writing side is still waiting for an answer and must not count
// as gone. The handler therefore asks twice: once after the half close or before it, and again
// after the full close.
TEST_F(ServerTest, AHandlerSeesItsClientGoneOnlyOnceTheClientHasClosed) {
  std::mutex mutex;
  std::condition_variable changed;
  bool handling = false, clientClosed = false;
  // Empty means not recorded yet, which the waits below must tell apart from a recorded false.
  std::optional<bool> goneWhileHalfClosed, goneAfterClose;
  auto server = SocketServer::listen(
      path_, ConnectionHandler([&](const Json&, const ClientConnection& client) -> std::optional<Json> {
        std::unique_lock lock(mutex);
        goneWhileHalfClosed = client.gone();
        handling = true;
        changed.notify_all();
        changed.wait_for(lock, 5s, [&] { return clientClosed; });
        bool gone = false;
        // The close may take a moment to show, so the handler asks up to 100 times, 10 ms apart,
        // about one second in all.
        for (int i = 0; i < 100 && !gone; ++i) {
          gone = client.gone();
          if (!gone) changed.wait_for(lock, 10ms);
        }
        goneAfterClose = gone;
        changed.notify_all();
        return Json{{"ok", true}};
      }));
  ASSERT_TRUE(server);
  int fd = connectTo(path_);
  ASSERT_GE(fd, 0);
  sendText(fd, "{\"cmd\":\"click\"}\n");
  shutdown(fd, SHUT_WR);  // still waiting for the answer
  // The handler sets its flags under this mutex, and each wait below gives it up so that the
  // handler can go on.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 3s, [&] { return handling; }));
  close(fd);
  clientClosed = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, 3s, [&] { return goneAfterClose.has_value(); }));
  EXPECT_EQ(goneWhileHalfClosed, false);
  EXPECT_EQ(goneAfterClose, true);
}

// Here the handler returns at once and the answer comes later through a shared Reply. It can be
// called, called with nothing, or dropped; the last two close the connection without an answer.
TEST_F(ServerTest, ALaterReplyIsSentOnceFromAnyThreadAndStopDoesNotWaitForIt) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Reply>> pending;  // guarded by mutex
  auto server =
      SocketServer::listen(path_, AsyncRequestHandler([&](Json request, std::shared_ptr<Reply> reply) {
                             if (request["cmd"] == "drop") return;  // every copy dropped
                             std::lock_guard lock(mutex);
                             pending.push_back(std::move(reply));
                             changed.notify_all();
                           }));
  ASSERT_TRUE(server);
  // Entries are never taken out of `pending`, so waiting for n also means that the reply at index
  // n - 1 is there.
  auto waitPending = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 3s, [&] { return pending.size() >= n; });
  };

  auto later = std::async(std::launch::async, [&] { return askAt(path_, 3s, Request{.cmd = "a"}.toJson()); });
  ASSERT_TRUE(waitPending(1));
  // A separate thread, neither the handler's nor the test's, delivers the answer.
  std::thread([&] {
    std::lock_guard lock(mutex);
    (*pending[0])(Json{{"ok", true}, {"n", 1}});
    (*pending[0])(Json{{"ok", true}, {"n", 2}});  // only the first counts
  }).join();
  EXPECT_EQ(later.get(), (Json{{"ok", true}, {"n", 1}}));

  // The client cannot tell a dropped reply from one given as nothing or cut off by stop(): it sees
  // a close without an answer each time.
  const Json unanswered = failure("a sessão não respondeu: a conexão foi fechada sem resposta");
  EXPECT_EQ(askAt(path_, 3s, Request{.cmd = "drop"}.toJson()), unanswered);
  auto nothing =
      std::async(std::launch::async, [&] { return askAt(path_, 3s, Request{.cmd = "b"}.toJson()); });
  ASSERT_TRUE(waitPending(2));
  {
    std::lock_guard lock(mutex);
    (*pending[1])(std::nullopt);
  }
  EXPECT_EQ(nothing.get(), unanswered);

  // Stop does not wait for a reply still to come, and that reply then goes nowhere.
  auto cut = std::async(std::launch::async, [&] { return askAt(path_, 10s, Request{.cmd = "c"}.toJson()); });
  ASSERT_TRUE(waitPending(3));
  (*server)->stop();
  // Well under the 10 s limit of the ask itself, so an end within 3 s comes from stop() closing
  // the connection.
  ASSERT_EQ(cut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(cut.get(), unanswered);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(pending[2]->clientGone());
  (*pending[2])(Json{{"ok", true}});
}

// With this option a socket file that nobody serves is replaced, but a live server or a file of
// another kind makes listen() fail and stays as it was.
TEST_F(ServerTest, OnlyAStaleSocketGivesWayWhenAskedToKeepOthers) {
  ServerOptions keep;
  keep.existingFile = ExistingFile::ReplaceStaleSocket;
  auto answer = [](const Json&) { return Json{{"ok", true}}; };
  // Stale: bound once, never listening any more.
  close(listenAt(path_));
  auto first = SocketServer::listen(path_, answer, keep);
  ASSERT_TRUE(first) << first.error().text;
  // Live: the first one still accepts.
  EXPECT_FALSE(SocketServer::listen(path_, answer, keep));
  EXPECT_TRUE(askAt(path_, 2s, kStatus));
  (*first)->stop();
  // The stop removed the socket, so the path is free for a plain file, whose content must survive
  // the refusal.
  testing::writeFile(path_, "x");
  EXPECT_FALSE(SocketServer::listen(path_, answer, keep));
  EXPECT_EQ(testing::readFile(path_), "x");
}

TEST_F(ServerTest, PathsTooLongForASocketAreRefused) {
  // The file name alone has 120 bytes, more than sun_path holds on Linux (108) or macOS (104).
  // Cutting it would bind a different path.
  std::string longPath = dir_.path() + "/" + std::string(120, 's');
  auto server = SocketServer::listen(longPath, [](const Json&) { return Json{{"ok", true}}; });
  EXPECT_FALSE(server);
}

TEST_F(ServerTest, PeersOfAnotherUserAreNotServed) {
  // Only root can switch to another user id for the client process.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::atomic<int> calls{0};
  auto server = SocketServer::listen(path_, [&](const Json&) -> std::optional<Json> {
    ++calls;
    return Json{{"ok", true}};
  });
  ASSERT_TRUE(server);
  // Let the other user reach the socket at all, so that only the peer check stands in the way.
  chmod(dir_.path().c_str(), 0755);
  // The server made the socket with mode 0600, which would stop the other user at connect, before
  // the peer check is reached.
  chmod(path_.c_str(), 0666);
  const auto status = vn::testing::askStatusAsAnotherUser(path_);
  ASSERT_TRUE(status) << "the client as another user did not finish";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The request must be turned away before the handler runs, not merely left without an answer.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vn::cli
