// The session daemon in-process: its life on a fake clock (idle limit, linger, socket ownership)
// with a stand-in relay connection, and the small rules it applies to typed text, frames, names
// and durations.

#include "cmd/varnelo/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/cli/socket.h"
#include "internal/encoding/base64.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/wire/message.h"
#include "tests/support/tempdir.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;
using cli::Json;

// A relay connection that stays silent until closed, and records what is written.
class SilentRelay final : public net::WebSocket {
 public:
  Status sendText(std::string_view text) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(text);
    return success();
  }
  Status sendBinary(std::string_view) override { return success(); }
  // Ignores the timeout and blocks until close() is called, then returns a default WsRead. The
  // daemon's reader therefore stays parked here for as long as the session is connecting.
  net::WsRead read(std::optional<std::chrono::milliseconds>) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_; });
    return {};
  }
  void close() override {
    std::lock_guard lock(mutex_);
    // The flag stays set, so a read that starts after the close returns at once instead of waiting
    // for a signal that has already passed.
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::string> sent_;
};

// The relay and the agent of a live session in one stand-in connection: answers the join, pairs
// for real, announces a 1600x900 screen, and notes every sealed input with the fake clock's time.
class LiveRelay final : public net::WebSocket {
 public:
  struct Input {
    // Taken from the fake clock that the daemon also sleeps on, so differences between inputs are
    // exact.
    Clock::time_point at;
    wire::Message message;
  };

  LiveRelay(std::string machineId, std::string password, std::shared_ptr<FakeClock> clock)
      : machineId_(std::move(machineId)), password_(std::move(password)), clock_(std::move(clock)) {}

  // Plays the agent's half of the pairing. A join creates the party and queues "joined" followed
  // by the agent's pake; the viewer's pake then either fails with auth_failed or yields auth_ok,
  // pake_ok and a sealed screen message. Replies go into the inbox and are delivered by read(),
  // and mutex_ is held throughout because push() does not lock.
  Status sendText(std::string_view text) override {
    auto m = wire::decode(text);
    std::lock_guard lock(mutex_);
    if (m && m->Type == "join") {
      party_.emplace(secure::NewParty(machineId_, password_, secure::NewSessionID()));
      wire::Message pake;
      pake.Type = "pake";
      pake.Sid = encoding::base64Encode(party_->sid);
      pake.Pub = encoding::base64Encode(party_->Y);
      push(false, R"({"type":"joined"})");
      push(false, wire::encode(pake));
    } else if (m && m->Type == "pake" && party_) {
      auto pub = encoding::base64Decode(m->Pub);
      auto confirm = encoding::base64Decode(m->Confirm);
      std::optional<secure::Keys> keys;
      if (pub && confirm) {
        auto finished = party_->Finish(*pub, party_->Y, *pub);
        // Keys are kept just when both fields decode, Finish succeeds and the viewer's
        // confirmation matches, so a wrong password ends in auth_failed and no channel is made.
        if (finished && finished->CheckViewer(*confirm)) keys.emplace(*finished);
      }
      if (!keys) {
        push(false, R"({"type":"auth_failed"})");
        return success();
      }
      wire::Message ok;
      ok.Type = "pake_ok";
      ok.Confirm = encoding::base64Encode(keys->ConfirmAgent());
      push(false, R"({"type":"auth_ok"})");
      push(false, wire::encode(ok));
      // Built from the agent's side: its own direction and key come first, the viewer's second.
      channel_.emplace(secure::newChannel(secure::kAgentDir, secure::kViewerDir, keys->a2v, keys->v2a));
      wire::Message screen;
      screen.Type = "screen";
      screen.Platform = "linux";
      screen.Width = 1600;
      screen.Height = 900;
      screen.Monitors = 1;
      // Queued as a binary message after pake_ok, because the viewer needs that confirmation
      // before it can trust and open sealed data.
      push(true, channel_->Seal(secure::kKindControl, wire::encode(screen)));
    }
    return success();
  }
  Status sendBinary(std::string_view bytes) override {
    // Read before taking the lock, so waiting for the mutex cannot move the recorded time.
    const auto at = clock_->now();
    std::lock_guard lock(mutex_);
    // Frames that arrive before pairing, do not open or are not control messages are dropped while
    // still reporting success, so the daemon sees a healthy connection.
    if (!channel_) return success();
    auto opened = channel_->Open(bytes);
    if (!opened || opened->kind != secure::kKindControl) return success();
    auto m = wire::decode(opened->payload);
    if (m && m->Type == "input") inputs_.push_back({at, *m});
    return success();
  }
  net::WsRead read(std::optional<std::chrono::milliseconds>) override {
    std::unique_lock lock(mutex_);
    // Queued messages are handed out even after a close; an empty result comes once the inbox is
    // drained. The timeout is ignored.
    changed_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (inbox_.empty()) return {};
    net::WsRead next;
    next.kind = net::WsRead::Kind::Message;
    next.message = std::move(inbox_.front());
    inbox_.pop_front();
    return next;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Returns a copy made under the lock, so a test can inspect it while the daemon is still
  // sending.
  std::vector<Input> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  // The caller must hold mutex_. Locking here as well would deadlock, as std::mutex is not
  // recursive.
  void push(bool binary, std::string data) {
    net::WsMessage message;
    message.binary = binary;
    message.data = std::move(data);
    inbox_.push_back(std::move(message));
    changed_.notify_all();
  }

  const std::string machineId_, password_;
  const std::shared_ptr<FakeClock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::deque<net::WsMessage> inbox_;
  // Empty until a join arrives, so a pake sent before it is ignored.
  std::optional<secure::Party> party_;
  // Empty until pairing succeeds; sendBinary uses that to tell whether frames can be opened yet.
  std::optional<secure::Channel> channel_;
  std::vector<Input> inputs_;
};

// Supplies a daemon configuration whose clock, permission check and dialer are under the test's
// control, and captures the log. Tests run the daemon on its own thread, wait until it sleeps on
// the fake clock, and then move time by hand. The callbacks point back into the fixture, so a
// daemon must not outlive it; the tests keep theirs as local variables.
class DaemonLife : public ::testing::Test {
 protected:
  DaemonLife() {
    log::setSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
  }
  // The sink refers to this fixture's members, so it is removed before they are destroyed.
  ~DaemonLife() override { log::setSinkForTesting({}); }

  DaemonConfig config(bool relayAnswers = true) {
    DaemonConfig c;
    // This ID and the password below must match those given to LiveRelay, or its pairing fails.
    c.machineId = "123456789012";
    c.secrets = {"ws://127.0.0.1:1", "tok", "chave", "12345678"};
    c.socketPath = dir_.file("sessao.sock");
    c.clock = clock_;
    c.allowsAI = [this] {
      ++permissionQuestions_;
      return allowed_.load();
    };
    c.dial = [this, relayAnswers](
                 const std::string& url,
                 const net::WebSocketOptions& options) -> Result<std::unique_ptr<net::WebSocket>> {
      {
        std::lock_guard lock(dialMutex_);
        dialed_ = url;
      }
      EXPECT_EQ(options.connectTimeout, 45s);
      // 16 shifted left by 20 is 16777216 bytes, or 16 MiB.
      EXPECT_EQ(options.maxMessageBytes, 16u << 20);
      if (!relayAnswers) return Error{"connection refused"};
      return std::unique_ptr<net::WebSocket>(new SilentRelay());
    };
    return c;
  }

  // The dial happens on the daemon's thread, so this polls in real time for up to 100 times 20 ms,
  // about two seconds, and returns an empty string if no dial was seen. It takes dialMutex_, so
  // the caller must not hold it.
  std::string dialed() {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(dialMutex_);
        if (!dialed_.empty()) return dialed_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  bool logged(const std::string& text) {
    std::lock_guard lock(logMutex_);
    for (const auto& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::optional<Json> ask(const Json& request) { return cli::askAt(dir_.file("sessao.sock"), 2s, request); }
  bool socketExists() { return access(dir_.file("sessao.sock").c_str(), F_OK) == 0; }

  testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Atomic because the test changes or reads these while the daemon's threads call the permission
  // check.
  std::atomic<bool> allowed_{true};
  std::atomic<int> permissionQuestions_{0};
  std::mutex dialMutex_;
  std::string dialed_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(DaemonLife, StatusPollsDoNotKeepAnIdleDaemonAlive) {
  Daemon daemon(config());
  auto life = std::async(std::launch::async, [&] { return daemon.run(); });
  // Time may be moved only once the watchdog sleeps on the clock; an earlier advance could pass
  // before its sleep began and shift every later count.
  ASSERT_TRUE(clock_->waitForSleepers(1));  // the watchdog
  EXPECT_EQ(dialed(), "ws://127.0.0.1:1/viewer?mode=ai");

  // Ten minutes in, a command moves the idle clock; status polls every 30 s do not.
  int checks = 0;
  auto step = [&] {
    ASSERT_TRUE(ask(Json{{"cmd", "status"}}));
    clock_->advance(30s);
    ++checks;
  };
  // 20 steps of 30 s bring the clock to ten minutes. Waiting for the sleeper again after each step
  // makes sure the watchdog has done its check before time moves on.
  for (int i = 0; i < 20; ++i) {
    step();
    ASSERT_TRUE(clock_->waitForSleepers(1));
  }
  // The name is not a known command, yet it still resets the idle time.
  ASSERT_TRUE(ask(Json{{"cmd", "tecla_inexistente"}}));  // any command but status counts
  // 20 minutes after that command: not more than the limit yet.
  for (int i = 0; i < 40; ++i) {
    step();
    ASSERT_TRUE(clock_->waitForSleepers(1));
    ASSERT_FALSE(daemon.cancelled()) << "ended after " << checks << " checks";
  }
  step();  // 20 min 30 s without a command
  ASSERT_EQ(life.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(life.get(), 0);
  // 41 steps of 30 s are 1230 s, printed as 20m30s.
  EXPECT_TRUE(logged("sem comandos há 20m30s: encerrando"));
  EXPECT_FALSE(socketExists());
}

TEST_F(DaemonLife, AFinishedSessionLingers20SecondsForItsStatus) {
  Daemon daemon(config(/*relayAnswers=*/false));
  auto life = std::async(std::launch::async, [&] { return daemon.run(); });
  // The failed dial ends the session at once, so a second sleeper joins the watchdog: the wait
  // that keeps the socket answering for a while.
  ASSERT_TRUE(clock_->waitForSleepers(2));  // watchdog and linger
  auto answer = ask(Json{{"cmd", "status"}});
  ASSERT_TRUE(answer);
  // The reply carries the general text, not the dialer's "connection refused".
  EXPECT_EQ(
      *answer,
      (Json{{"ok", false}, {"id", "123456789012"}, {"state", "falhou"}, {"error", "servidor indisponível"}}));
  int questions = permissionQuestions_;
  ask(Json{{"cmd", "status"}});
  EXPECT_EQ(permissionQuestions_, questions) << "a finished session does not ask the cloud";

  clock_->advance(19s);
  // Waits 100 ms of real time to give a daemon that ended too early the chance to show it; 19 s on
  // the clock must not be enough.
  EXPECT_NE(life.wait_for(100ms), std::future_status::ready);
  EXPECT_TRUE(ask(Json{{"cmd", "status"}}));
  // This completes the 20 s, and the status requests in between have not extended them.
  clock_->advance(1s);
  ASSERT_EQ(life.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(life.get(), 0);
  EXPECT_FALSE(socketExists());
  EXPECT_TRUE(logged("estado: falhou servidor indisponível"));
}

TEST_F(DaemonLife, NoPermissionFailsBeforeTheRelayAndDisconnectEndsAtOnce) {
  allowed_ = false;
  Daemon daemon(config());
  auto life = std::async(std::launch::async, [&] { return daemon.run(); });
  ASSERT_TRUE(clock_->waitForSleepers(2));
  // Held until the test ends, so dialed_ is read directly; calling dialed() here would lock the
  // same mutex twice.
  std::lock_guard lock(dialMutex_);
  EXPECT_EQ(dialed_, "") << "no join without the cloud's permission";
  EXPECT_EQ(daemon.state(), "falhou");
  // The clock is not advanced after this, so the daemon has to leave the linger because of the
  // command and not because the time ran out.
  auto bye = ask(Json{{"cmd", "disconnect"}});
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, (Json{{"ok", true}}));
  ASSERT_EQ(life.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(daemon.state(), "falhou") << "a final state stays";
}

TEST_F(DaemonLife, CommandsBeforeLiveShowTheStateAndDamagedRequestsGetNoAnswer) {
  Daemon daemon(config());
  auto life = std::async(std::launch::async, [&] { return daemon.run(); });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  auto click = ask(Json{{"cmd", "click"}, {"x", 3}, {"y", 4}});
  ASSERT_TRUE(click);
  EXPECT_EQ(*click, (Json{{"ok", false},
                          {"id", "123456789012"},
                          {"state", "conectando"},
                          {"error", "a sessão não está ativa (conectando)"}}));
  // An x given as a string does not fit the request. What comes back is the text for a session
  // that did not respond, not the "not active" reply given to the well-formed click above.
  auto wrongType = ask(Json{{"cmd", "click"}, {"x", "3"}});
  ASSERT_TRUE(wrongType);
  EXPECT_EQ((*wrongType)["error"].get<std::string>().rfind("a sessão não respondeu: ", 0), 0u);

  // Still allowed while connecting; refused once the cloud withdraws the permission. The
  // requests of one process share one confirmation for a few seconds, so the refusal shows once
  // that has run out. The refusal carries no state but still names the machine.
  EXPECT_EQ((*ask(Json{{"cmd", "status"}}))["state"], "conectando");
  allowed_ = false;
  // The permission is already withdrawn, but the earlier confirmation is still shared because the
  // clock has not moved.
  EXPECT_EQ((*ask(Json{{"cmd", "status"}}))["state"], "conectando");
  clock_->advance(16s);
  EXPECT_EQ(*ask(Json{{"cmd", "status"}}),
            (Json{{"ok", false},
                  {"id", "123456789012"},
                  {"error", "o controle por IA exige autorização ativa da sua conta na nuvem"}}));
  daemon.cancel();
  ASSERT_EQ(life.wait_for(5s), std::future_status::ready);
}

TEST_F(DaemonLife, ASecondDaemonNeverTakesTheSocketOfOneThatAnswers) {
  Daemon first(config());
  auto firstLife = std::async(std::launch::async, [&] { return first.run(); });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  struct stat before {};
  ASSERT_EQ(stat(dir_.file("sessao.sock").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  // Uses the same socket path and clock as the first daemon. Its run() is called on the test's own
  // thread, since it has to return by itself without any time passing.
  Daemon second(config());
  EXPECT_EQ(second.run(), 1) << "a live daemon keeps its socket";
  struct stat after {};
  ASSERT_EQ(stat(dir_.file("sessao.sock").c_str(), &after), 0);
  // An unchanged inode shows that the socket file was not removed and created again.
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_TRUE(ask(Json{{"cmd", "status"}})) << "the first daemon still answers";
  first.cancel();
  ASSERT_EQ(firstLife.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(socketExists());

  // A socket file left by a daemon that died answers nobody and is taken over.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  // Zero-initialised, so the path copied below without its terminator still ends in a null byte.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir_.file("sessao.sock");
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing a bound Unix socket leaves its file behind, and nobody listens on it, which is just
  // what a daemon that died leaves.
  close(stale);
  Daemon third(config());
  auto thirdLife = std::async(std::launch::async, [&] { return third.run(); });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  EXPECT_TRUE(ask(Json{{"cmd", "status"}}));
  third.cancel();
  ASSERT_EQ(thirdLife.wait_for(5s), std::future_status::ready);
}

// The pauses of a click, timed on the daemon's own clock: through a real relay only the order can
// be checked, since the transport may bunch messages up or spread them out.
TEST_F(DaemonLife, AClickPausesFortyThenThirtyFiveMilliseconds) {
  DaemonConfig c = config();
  // Set on the daemon's thread and read by the test. The connection belongs to the daemon, so the
  // pointer may be used only while the daemon keeps it, which is why the inputs are fetched before
  // the cancel.
  std::atomic<LiveRelay*> relay{nullptr};
  c.dial = [&](const std::string&, const net::WebSocketOptions&) -> Result<std::unique_ptr<net::WebSocket>> {
    auto live = std::make_unique<LiveRelay>("123456789012", "12345678", clock_);
    relay = live.get();
    return std::unique_ptr<net::WebSocket>(std::move(live));
  };
  Daemon daemon(std::move(c));
  auto life = std::async(std::launch::async, [&] { return daemon.run(); });
  // Pairing runs on real threads, so this polls for up to 500 times 10 ms of real time; the fake
  // clock stands still meanwhile.
  for (int i = 0; i < 500 && daemon.state() != "ao vivo"; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(daemon.state(), "ao vivo");
  ASSERT_TRUE(clock_->waitForSleepers(1));  // the watchdog

  cli::Request request;
  request.cmd = "click";
  request.x = 10;
  request.y = 20;
  request.button = "left";
  // Calls the daemon directly instead of going through the socket, on another thread because it
  // blocks until the fake clock has covered its pauses.
  auto click = std::async(std::launch::async, [&] { return daemon.handle(request); });
  // A millisecond at a time, each once the click sleeps beside the watchdog.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (click.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    // Two sleepers mean that the watchdog and the click are both waiting, so no millisecond passes
    // unseen between two pauses. If that does not happen within 20 ms, the loop checks whether the
    // click has finished. The 10 s limit is real time and keeps a stuck click from hanging the
    // test.
    if (clock_->waitForSleepers(2, 20ms)) clock_->advance(1ms);
  }
  ASSERT_EQ(click.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(click.get(), (Json{{"ok", true}}));

  auto inputs = relay.load()->inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].message.Action, "move");
  EXPECT_EQ(inputs[1].message.Action, "down");
  EXPECT_EQ(inputs[2].message.Action, "up");
  // The pointer rests 40 ms on the target before the press, and the button is then held for 35 ms.
  // With the steps of 1 ms above, both differences must be exact.
  EXPECT_EQ(inputs[1].at - inputs[0].at, 40ms);
  EXPECT_EQ(inputs[2].at - inputs[1].at, 35ms);

  daemon.cancel();
  ASSERT_EQ(life.wait_for(5s), std::future_status::ready);
}

TEST(DaemonRules, TypedPiecesKeepWithinSixteenCharactersAnd24Bytes) {
  struct Case {
    std::string line;
    std::vector<std::string> pieces;
  };
  // Whichever limit is hit first ends a piece, and a character is not split: 40 letters give 16,
  // 16 and 8, while four-byte emoji stop at six, which is 24 bytes. An empty line gives no piece
  // at all.
  std::vector<Case> cases = {
      {"", {}},
      {"ab", {"ab"}},
      {std::string(40, 'x'), {std::string(16, 'x'), std::string(16, 'x'), std::string(8, 'x')}},
      // Twelve two-byte letters fill 24 bytes before 16 characters.
      {"çççççççççççççç", {"çççççççççççç", "çç"}},
      {"a€€€€€€€€", {"a€€€€€€€", "€"}},  // 1 + 7*3 = 22 bytes; one more would make 25
      {"😀😀😀😀😀😀😀", {"😀😀😀😀😀😀", "😀"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typedPieces(c.line), c.pieces) << c.line;
  // Carriage return and line feed count as one each, and accented letters count once although they
  // take two bytes.
  EXPECT_EQ(codePoints("ab\r\ncd"), 6u);
  EXPECT_EQ(codePoints("ação"), 4u);
}

TEST(DaemonRules, FrameSumIsFnv1a64) {
  // FNV-1a folds in one byte at a time, so empty input returns the standard 64-bit starting value
  // unchanged.
  EXPECT_EQ(hex16(frameSum("")), "cbf29ce484222325");
  EXPECT_EQ(hex16(frameSum("a")), "af63dc4c8601ec8c");
  EXPECT_EQ(hex16(frameSum("foobar")), "85944171f73967e8");
}

TEST(DaemonRules, RemoteBaseNames) {
  EXPECT_EQ(remoteBaseName("/home/ana/relatorio.pdf"), "relatorio.pdf");
  EXPECT_EQ(remoteBaseName("C:\\Users\\ana\\nota.txt"), "nota.txt");
  EXPECT_EQ(remoteBaseName("solto.txt"), "solto.txt");
  // Names that end in a separator, or whose last part is "." or "..", denote a directory and give
  // no file name, so the caller gets nullopt instead of a usable name.
  for (std::string bad : {"", "/", "/home/ana/", "/home/.", "/home/..", "..", "."})
    EXPECT_EQ(remoteBaseName(bad), std::nullopt) << bad;
}

TEST(DaemonRules, IdleTimeIsPrintedInWholeSeconds) {
  EXPECT_EQ(roundedDuration(1230s), "20m30s");
  // 45.6 s rounds to the nearest second, not down.
  EXPECT_EQ(roundedDuration(45s + 600ms), "46s");
  // Once there are hours, the zero minutes are still printed.
  EXPECT_EQ(roundedDuration(3605s), "1h0m5s");
}

TEST(DaemonRules, StartupRecordKeysIgnoreCase) {
  auto record =
      parseStartupRecord(R"({"RELAY":"wss://r/remote","Token":"t","key":"k","password":"12345678"})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->relay, "wss://r/remote");
  EXPECT_EQ(record->token, "t");
  EXPECT_EQ(record->key, "k");
  EXPECT_EQ(record->password, "12345678");
  // Missing fields are not an error: they stay empty, and it is left to the caller to notice. What
  // fails is text that is not JSON, or JSON that is not an object.
  auto empty = parseStartupRecord("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->password, "");
  EXPECT_FALSE(parseStartupRecord("[1]"));
  EXPECT_FALSE(parseStartupRecord("não é json"));
}

}  // namespace
}  // namespace vn::varnelo
