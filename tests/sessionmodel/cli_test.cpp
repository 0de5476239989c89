// The session model as the command-line bridge sees it: which sessions take commands, the
// permission asked with the session's own account, the status object, a command run through the
// model's page with its pauses, and the AI badge's life.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QSettings>
#include <QSignalSpy>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/cli/socket.h"
#include "sessionwindow/cli_bridge.h"
#include "sessionwindow/cli_server.h"
#include "tests/sessionmodel/fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = SessionPhase::Kind;

// The page's answer to aiInfo used by the command tests: a joined session with a 1920x1080 screen.
// The permission step comes first, so a test can only give this answer after answerAI(true).
const QVariantMap kJoinedInfo{{"joined", true}, {"width", 1920}, {"height", 1080}, {"clipboard", true}};

// Adds a clean command switch to the session fixture. The switch lives in QSettings, which
// outlasts a test, so a value left by one test would decide the permission in the next. Tests that
// don't write the key themselves count on finding commands switched on.
class SessionCLITest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    QSettings().remove(CLIBridge::enabledKey);
  }
  // The key is removed after the base teardown, so that a value written by the test or while the
  // fixture is taken down is cleared too.
  void TearDown() override {
    SessionFixture::TearDown();
    QSettings().remove(CLIBridge::enabledKey);
  }
};

// Walks one session through its life: not started, joined, first image, stopped, destroyed. Both
// the joined message and the first frame come before the model counts as live, and stop() ends
// that at once.
TEST_F(SessionCLITest, OnlyALiveSessionNotStoppedTakesCommands) {
  EXPECT_FALSE(model->isLiveForCLI());
  EXPECT_TRUE(model->cliSession().expired()) << "nothing to drive before the session starts";
  start();
  page->post(QStringLiteral("joined"));
  EXPECT_FALSE(model->isLiveForCLI()) << "joined, no image yet";
  page->post(QStringLiteral("firstFrame"));
  EXPECT_TRUE(model->isLiveForCLI());
  std::shared_ptr<CLISession> session = model->cliSession().lock();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->isLiveForCLI());
  EXPECT_EQ(session->computerID(), "123456789012");
  EXPECT_TRUE(CLIBridge::shared().sessions().contains(model.get()));
  // The strong reference has to go before the model does; while the test holds it, the session
  // object could not expire.
  session.reset();

  model->stop();
  EXPECT_FALSE(model->isLiveForCLI());
  std::weak_ptr<CLISession> held = model->cliSession();
  model.reset();
  EXPECT_TRUE(held.expired()) << "the bridge never keeps a closed window's commands alive";
}

// The password has to pass through start() to the page without staying in the model's stored
// config. Index 2 is the code in the fake's recorded start arguments, after relay and id.
TEST_F(SessionCLITest, KeepsTheAccountForThePermissionButNotTheMachinePassword) {
  start();
  ASSERT_TRUE(model->config());
  EXPECT_EQ(model->config()->token, "token-1");
  EXPECT_EQ(model->config()->relay, "wss://relay.example");
  EXPECT_TRUE(model->config()->code.isEmpty());
  ASSERT_EQ(page->count(QStringLiteral("start")), 1);
  EXPECT_EQ(page->named(QStringLiteral("start"))[0].args.at(2), "s3nh4") << "the page still gets it";
}

// One row of the permission table. The action in whileAsking runs between the question to the
// cloud and its answer. A row with a null action is expected to be refused on the spot, and its
// cloudAllows and allowed values are not read.
struct PermissionCase {
  const char* label;
  bool settingOn;
  bool live;
  std::function<void(SessionCLITest&)> whileAsking;  // null: the question is not even asked
  bool cloudAllows;
  bool allowed;
};

// The rows' lambdas are plain functions outside the fixture, so they reach the model and page
// through these public accessors. They receive a SessionCLITest, because PermissionCase is
// declared before this class, and cast it down; that holds because the test body passes its own
// PermissionTable instance.
class PermissionTable : public SessionCLITest, public ::testing::WithParamInterface<PermissionCase> {
 public:
  SessionModel& theModel() { return *model; }
  FakeSessionPage& thePage() { return *page; }
};

TEST_P(PermissionTable, AsksTheCloudWithTheSessionsAccountAndChecksAgainAfter) {
  const PermissionCase& c = GetParam();
  if (c.live) {
    startLive();
  } else {
    // Started but with no first frame, so the model is not live yet.
    start();
  }
  QSettings().setValue(CLIBridge::enabledKey, c.settingOn);
  std::optional<bool> answer;
  model->allowsCLI([&](bool allowed) { answer = allowed; });
  if (!c.whileAsking) {
    EXPECT_EQ(fakes.aiAsked, 0) << c.label;
    // A local refusal comes back before allowsCLI returns; no events or timers are run here.
    EXPECT_EQ(answer, std::optional<bool>(false)) << c.label;
    return;
  }
  ASSERT_EQ(fakes.aiQuestions.size(), 1u) << c.label;
  EXPECT_EQ(fakes.aiQuestions[0].token, "token-1");
  EXPECT_EQ(fakes.aiQuestions[0].relay, "wss://relay.example");
  EXPECT_FALSE(answer) << "waits for the cloud";
  // The state changes while the question is open, so the cloud's yes is not enough by itself. In
  // "stopped while asking" the cloud answers true, but stop() has already ended the live state and
  // the answer must be false.
  c.whileAsking(*this);
  fakes.answerAI(c.cloudAllows);
  EXPECT_EQ(answer, std::optional<bool>(c.allowed)) << c.label;
}

// The first two rows change nothing while asking, so the cloud decides. The next two fail a local
// condition and never ask. In the last three the cloud says yes after the session or the setting
// has changed, and the result is still no.
INSTANTIATE_TEST_SUITE_P(
    Gate, PermissionTable,
    ::testing::Values(
        PermissionCase{"allowed", true, true, [](SessionCLITest&) {}, true, true},
        PermissionCase{"cloud refuses", true, true, [](SessionCLITest&) {}, false, false},
        PermissionCase{"setting off", false, true, nullptr, true, false},
        PermissionCase{"not live yet", true, false, nullptr, true, false},
        PermissionCase{"stopped while asking", true, true,
                       [](SessionCLITest& t) { static_cast<PermissionTable&>(t).theModel().stop(); }, true,
                       false},
        PermissionCase{"ended while asking", true, true,
                       [](SessionCLITest& t) {
                         static_cast<PermissionTable&>(t).thePage().post(QStringLiteral("ended"));
                       },
                       true, false},
        PermissionCase{"switched off while asking", true, true,
                       [](SessionCLITest&) { QSettings().setValue(CLIBridge::enabledKey, false); }, true,
                       false}));

TEST_F(SessionCLITest, StatusObjectShowsWhatTheWindowShows) {
  startLive(testConfig(QStringLiteral("987654321098")));
  page->post(
      QStringLiteral("screen"),
      fields({{"platform", "linux"}, {"width", 1600}, {"height", 900}, {"monitors", 2}, {"monitor", 1}}));
  page->post(QStringLiteral("fps"), fields({{"value", 12}}));
  // The page counts monitors from 0 and the status from 1, so monitor 1 of 2 is reported as 2. The
  // expected name ends in the last four digits of the id, 1098.
  EXPECT_EQ(model->cliStatus(), Json::parse(R"({"id":"987654321098","computador":"Computador 1098",
      "state":"ao vivo","width":1600,"height":900,"fps":12,"platform":"linux","monitores":2,"monitor":2})"));
}

// Follows a click through its steps: cloud permission, aiInfo, then the inputs move, down and up,
// and finally the answer to the caller. The fake timers only move when advanced, so each pause can
// be checked to the millisecond.
TEST_F(SessionCLITest, ACommandRunsOnThePageWithItsPausesAndShowsTheBadge) {
  startLive();
  QSignalSpy badge(model.get(), &SessionModel::aiActiveChanged);
  std::optional<Json> answer;
  model->cliCommand({{"cmd", "click"}, {"x", 5}, {"y", 6}}, [&](Json a) { answer = std::move(a); });
  ASSERT_EQ(fakes.aiQuestions.size(), 1u);
  EXPECT_EQ(page->count(QStringLiteral("aiInfo")), 0) << "nothing reaches the page before the cloud's yes";
  fakes.answerAI(true);
  ASSERT_TRUE(page->answer(QStringLiteral("aiInfo"), kJoinedInfo));
  EXPECT_TRUE(model->aiActive());
  EXPECT_EQ(badge.count(), 1);

  // Each input waits for the page's answer, then for its pause on the model's clock.
  const std::vector<std::pair<QString, std::chrono::milliseconds>> expected{
      {"move", 40ms}, {"down", 35ms}, {"up", 60ms}};
  for (const auto& [action, pause] : expected) {
    // Exactly one input is outstanding at a time; the next is sent only when the pause of the one
    // before is over.
    ASSERT_EQ(page->awaiting.size(), 1u) << action.toStdString();
    EXPECT_EQ(page->awaiting.front().args.at(0).toList().at(0).toMap().value("action"), action);
    ASSERT_TRUE(page->answer(QStringLiteral("aiInput"), true));
    // One millisecond short of the pause, neither the next input nor the final answer may appear.
    // For "move" that is 39 ms, and the 40th releases "down".
    fakes.timers->advance(pause - 1ms);
    EXPECT_TRUE(page->awaiting.empty() && !answer) << "still pausing after " << action.toStdString();
    fakes.timers->advance(1ms);
  }
  EXPECT_EQ(answer, Json({{"ok", true}}));

  // The badge goes 4 s after the command reached the page.
  fakes.timers->advance(4000ms - 135ms - 1ms);
  // The loop has already used 40 + 35 + 60 = 135 ms, so advancing 3864 ms more puts the clock at
  // 3999 ms, the last moment the badge is still shown.
  EXPECT_TRUE(model->aiActive());
  fakes.timers->advance(1ms);
  EXPECT_FALSE(model->aiActive());
  EXPECT_EQ(badge.count(), 2);
}

TEST_F(SessionCLITest, ARefusedPermissionReachesNoPage) {
  startLive();
  std::optional<Json> answer;
  model->cliCommand({{"cmd", "move"}, {"x", 1}, {"y", 1}}, [&](Json a) { answer = std::move(a); });
  fakes.answerAI(false);
  EXPECT_EQ(answer, cliPermissionDenied());
  EXPECT_EQ(page->count(QStringLiteral("aiInfo")), 0);
  EXPECT_FALSE(model->aiActive());
}

// One way for the badge to end before its time runs out. settingOff tells whether that way also
// turns the stored switch off.
struct BadgeEndCase {
  const char* label;
  std::function<void(SessionModel&, FakeSessionPage&)> end;
  bool settingOff;
};

class BadgeEndTable : public SessionCLITest, public ::testing::WithParamInterface<BadgeEndCase> {};

TEST_P(BadgeEndTable, TheBadgeGoesAtOnceAndStaysGone) {
  startLive();
  // After aiInfo is answered this command is left unfinished, so the session ends or is switched
  // off with work still in flight.
  model->cliCommand({{"cmd", "frame_info"}}, [](Json) {});
  fakes.answerAI(true);
  ASSERT_TRUE(page->answer(QStringLiteral("aiInfo"), kJoinedInfo));
  ASSERT_TRUE(model->aiActive());
  GetParam().end(*model, *page);
  EXPECT_FALSE(model->aiActive()) << GetParam().label;
  EXPECT_EQ(CLIBridge::enabled(), !GetParam().settingOff) << GetParam().label;
  // A late page answer must not bring the badge back. The result of answer() is ignored, and 10 s
  // goes well past the badge's normal 4 s.
  page->answer(QStringLiteral("aiFrameInfo"), fields({{"hash", "a"}, {"age", 5}}));
  fakes.timers->advance(10s);
  EXPECT_FALSE(model->aiActive()) << GetParam().label;
}

// Only disableCLI() changes the stored switch. A stop, a failure or an ended session clears the
// badge but leaves commands enabled for later sessions.
INSTANTIATE_TEST_SUITE_P(
    Badge, BadgeEndTable,
    ::testing::Values(
        BadgeEndCase{"switched off", [](SessionModel& m, FakeSessionPage&) { m.disableCLI(); }, true},
        BadgeEndCase{"stopped", [](SessionModel& m, FakeSessionPage&) { m.stop(); }, false},
        BadgeEndCase{"failed",
                     [](SessionModel&, FakeSessionPage& p) {
                       p.post(QStringLiteral("failed"), fields({{"message", "Conexão perdida."}}));
                     },
                     false},
        BadgeEndCase{"ended", [](SessionModel&, FakeSessionPage& p) { p.post(QStringLiteral("ended")); },
                     false}));

TEST_F(SessionCLITest, SwitchingOffIsStoredAsFalse) {
  startLive();
  model->disableCLI();
  // Reading through a separate QSettings object checks the shared store, not a flag kept in the
  // model.
  QSettings settings;
  EXPECT_EQ(settings.value(CLIBridge::enabledKey), QVariant(false));
  EXPECT_FALSE(CLIBridge::enabled());
}

// The bridge's socket reaches the registered model, and quitting does not wait for a command that
// is still waiting for the cloud.
TEST_F(SessionCLITest, TheBridgeServesRegisteredModelsAndStopsAtOnceWithACommandInFlight) {
  vn::testing::TempDir folder;
  const std::string path = folder.file("cli.sock");
  ::setenv("VARNELO_APP_SOCKET", path.c_str(), 1);
  startLive();
  CLIBridge& bridge = CLIBridge::shared();
  bridge.start();
  ::unsetenv("VARNELO_APP_SOCKET");
  ASSERT_TRUE(bridge.listening());
  // The socket variable is unset by now, so this second start also shows that a listening bridge
  // does not depend on it any more.
  bridge.start();
  EXPECT_TRUE(bridge.listening()) << "a second start changes nothing";

  // The client blocks until it is answered, so it runs on its own thread while this one serves the
  // request. launch::async matters: a deferred task would not run until get(), and the loop below
  // would wait in vain.
  auto click = std::async(std::launch::async, [path] {
    return vn::cli::askAt(path, 10s, Json{{"cmd", "click"}, {"x", 1}, {"y", 1}});
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The model works on this thread, so its events must be processed here for the request to
  // arrive. The deadline keeps a lost request from hanging the test.
  while (fakes.aiAsked == 0 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(fakes.aiAsked, 1) << "the request reached the model's permission gate";

  // answerAI is never called in this test, so the permission question is still open when the
  // bridge stops.
  bridge.stop();
  EXPECT_FALSE(bridge.listening());
  ASSERT_EQ(click.wait_for(10s), std::future_status::ready);
  std::optional<Json> answer = click.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("ok", true), false) << answer->dump();
  EXPECT_FALSE(answer->contains("desligado")) << "closed unanswered, not refused";
  struct stat info {};
  EXPECT_NE(::lstat(path.c_str(), &info), 0) << "the socket file goes with the bridge";
}

}  // namespace
