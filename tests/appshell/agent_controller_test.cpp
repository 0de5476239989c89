// The agent controller against a scripted fake agent: the launch contract, the listen line, the
// status map, the operations and their mends, death and quit.
#include <signal.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QSignalSpy>

#include "control/agent_controller.h"
#include "tests/appshell/support.h"

namespace {

using Kind = Phase::Kind;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each TEST_F, so counts taken from the agent log cover one
// test. The controllers are locals of the test body and are gone before the agent member they were
// pointed at.
class AgentControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApp(); }

  // The fake program is filled in only when a test left agentPath empty, which lets a test name
  // its own. pollInterval is overwritten in any case, so setting it in the options has no effect
  // here.
  std::unique_ptr<AgentController> make(AgentController::Options options = {}) {
    if (options.agentPath.isEmpty()) options.agentPath = FakeAgentDir::program();
    options.pollInterval = 40ms;
    return std::make_unique<AgentController>(options);
  }

  // ensureRunning, waited for.
  static std::optional<AgentLaunch> launch(AgentController& controller, int limitMs = 10000) {
    std::optional<AgentLaunch> outcome;
    controller.ensureRunning(nullptr, [&](AgentLaunch result) { outcome = result; });
    // An empty result means the callback did not come in time. A launch that failed does come
    // back, with ok() false, which is why callers test the optional first and ok() second.
    if (!waitFor([&] { return outcome.has_value(); }, limitMs)) return std::nullopt;
    return outcome;
  }

  // Compares whole phases, so for a failure the text has to match as well as the kind.
  static bool phaseIs(AgentController& controller, const Phase& phase, int limitMs = 5000) {
    return waitFor([&] { return controller.phase() == phase; }, limitMs);
  }

  // Started, 204, polling, "pronto".
  void startSharing(AgentController& controller) {
    // Set before the start, so that the first poll can already find "pronto" along with the id and
    // code that several tests compare later.
    agent.status(R"({"type":"status","action":"pronto","id":"123456789012","code":"87654321"})");
    controller.start("ws://127.0.0.1:1/remote", "chave");
    ASSERT_TRUE(phaseIs(controller, Phase::waiting())) << describe(controller.phase()).toStdString();
  }

  FakeAgentDir agent;
};

TEST_F(AgentControllerTest, LaunchesOnceWithTheContractAndReusesTheRunningAgent) {
  auto controller = make();
  auto first = launch(*controller);
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->base->scheme(), "http");
  EXPECT_EQ(first->base->host(), "127.0.0.1");
  EXPECT_EQ(first->base->path(), "/");
  auto second = launch(*controller);
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(*second->base, *first->base);

  // Two calls to ensureRunning must leave one start in the log, and the equal base above shows
  // that the second was answered from the running agent.
  const QStringList starts = agent.logMatching(" start ");
  ASSERT_EQ(starts.size(), 1) << starts.join('\n').toStdString();
  EXPECT_TRUE(starts[0].contains(" start -embedded token=64:")) << starts[0].toStdString();
}

TEST_F(AgentControllerTest, ListenLineOutcomes) {
  // The error is compared only when ok is false, so the successful rows leave it empty.
  struct Case {
    const char* mode;
    bool ok;
    AgentError error;
  };
  const Case cases[] = {
      {"normal", true, {}},
      {"noise", true, {}},  // lines before it and empty lines are skipped; the first one counts
      {"split", true, {}},  // arrives in two writes
      {"late 200", true, {}},
      {"late 3000", false, AgentError::timeout},
      {"none", false, AgentError::timeout},
      {"wrong", false, AgentError::timeout},  // no blank, other case, longer word
      {"exit", false, AgentError::missing},
      {"badaddr", false, AgentError::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is set before the launch and stays for later ones, so each round writes its own and
    // takes a fresh controller that has no agent yet.
    agent.set("mode", c.mode);
    AgentController::Options options;
    // Has to lie between the two late cases: an address after 200 ms is in time, one after 3000 ms
    // is not. Raising it past 3000 ms would turn that timeout into a success.
    options.listenLimit = 700ms;
    auto controller = make(options);
    auto outcome = launch(*controller);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->ok(), c.ok);
    if (c.ok) {
      EXPECT_NE(outcome->base->port(), 1);
      EXPECT_EQ(controller->base(), outcome->base);
      EXPECT_TRUE(controller->agentRunning());
    } else {
      EXPECT_EQ(outcome->error, c.error);
      EXPECT_FALSE(controller->base());
      // A launch that gave no address leaves no agent behind.
      EXPECT_TRUE(waitFor([&] { return !controller->agentRunning(); }, 5000));
    }
  }
}

TEST_F(AgentControllerTest, MissingOrFailingAgentFailsTheStart) {
  // The launch result tells a missing program from one the system refuses to run, while start()
  // shows the same "unresponsive" failure for both.
  const std::pair<QString, AgentError> cases[] = {
      {QStringLiteral("/nonexistent/varnelo-agent"), AgentError::missing},
      {QStringLiteral("/etc/hostname"), AgentError::launch},  // not a program: the system refuses it
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path.toStdString());
    AgentController::Options options;
    options.agentPath = path;
    auto controller = make(options);
    auto outcome = launch(*controller);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error, error);
    controller->start("ws://127.0.0.1:1", "k");
    EXPECT_TRUE(phaseIs(*controller, Phase::failed(agenttext::unresponsive)));
  }
}

TEST_F(AgentControllerTest, OneLaunchInFlightServesEveryCaller) {
  // The delay keeps the launch in flight while the five requests below are made. With an agent
  // that answered at once, the later ones might just find it running.
  agent.set("mode", "late 300");
  auto controller = make();
  std::vector<AgentLaunch> outcomes;
  // No event loop runs between these calls, so none of them can see an answer to an earlier one.
  for (int i = 0; i < 3; ++i)
    controller->ensureRunning(nullptr, [&](AgentLaunch l) { outcomes.push_back(l); });
  controller->prepare();
  controller->newPassword();
  // Polling is waited for as well, because it shows that the launch also served the calls that
  // take no callback.
  ASSERT_TRUE(waitFor([&] { return outcomes.size() == 3 && controller->polling(); }));
  for (const auto& outcome : outcomes)
    EXPECT_EQ(outcome.base, controller->base());
  EXPECT_EQ(agent.count(" start "), 1);
}

TEST_F(AgentControllerTest, StartSendsRelayAndKeyWithTheTokenAndPolls) {
  auto controller = make();
  // Attached before the start, so that the first change is not missed.
  QSignalSpy phases(controller.get(), &AgentController::phaseChanged);
  startSharing(*controller);
  // A spy entry is the list of the signal's arguments. Zero means phaseChanged carries nothing and
  // a receiver has to read phase() itself.
  EXPECT_EQ(phases.first().size(), 0);
  EXPECT_EQ(controller->computerID(), "123456789012");
  EXPECT_EQ(controller->code(), "87654321");
  const QStringList starts = agent.logMatching("POST /api/start");
  ASSERT_EQ(starts.size(), 1);
  // The body is matched as exact text, so the order of the keys and the lack of blanks count too.
  EXPECT_TRUE(starts[0].contains(R"(token=ok {"accessKey":"chave","relay":"ws://127.0.0.1:1/remote"})"))
      << starts[0].toStdString();
  EXPECT_EQ(agent.count("token=bad"), 0);
}

TEST_F(AgentControllerTest, StatusWordsMapToPhases) {
  auto controller = make();
  startSharing(*controller);
  QSignalSpy attention(controller.get(), &AgentController::attentionRequested);

  // The steps share one controller and build on each other: a row's phase may depend on the one
  // before it, and attention is the running total since the spy was attached, not the alerts of
  // that row.
  struct Step {
    const char* status;
    Phase phase;
    const char* id;
    int attention;
  };
  // The order matters. "parado" comes twice: after a failure it leaves the failure on show, after
  // "conectando" it gives off. "pedido" comes three times but alerts twice, because the second
  // directly follows the first.
  const Step steps[] = {
      {R"({"action":"conectando","id":"1","code":"2"})", Phase::starting(), "1", 0},
      {R"({"action":"pedido","id":"1"})", Phase::request(), "1", 1},
      {R"({"action":"pedido","id":"1"})", Phase::request(), "1", 1},  // the same request: no second alert
      {R"({"action":"em sessão"})", Phase::inSession(), "", 1},       // no id: emptied
      {R"({"action":"pedido"})", Phase::request(), "", 2},            // a new request alerts again
      {R"({"action":"algo novo"})", Phase::request(), "", 2},         // unknown word: unchanged
      {R"({"action":"desconectado","error":"acesso ao servidor negado"})",
       Phase::failed("Acesso ao servidor negado"), "", 2},
      {R"({"action":"parado"})", Phase::failed("Acesso ao servidor negado"), "", 2},  // a failure stays
      {R"({"action":"pronto","id":9})", Phase::waiting(), "", 2},  // replaces it; a number is no text
      {R"({"action":"desconectado"})", Phase::failed(agenttext::connectionLost), "", 2},
      {R"({"action":"conectando"})", Phase::starting(), "", 2},
      {R"({"action":"parado"})", Phase::off(), "", 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    agent.status(step.status);
    // Several rows expect no change, and for those a wait on the phase would succeed at once with
    // the old value. Waiting for polls made after the new status makes the checks below mean
    // something.
    ASSERT_TRUE(agent.pollsAfterChange());
    EXPECT_EQ(controller->phase(), step.phase) << describe(controller->phase()).toStdString();
    EXPECT_EQ(controller->computerID(), step.id);
    EXPECT_EQ(attention.size(), step.attention);
  }
}

TEST_F(AgentControllerTest, BadStatusAnswersChangeNothing) {
  auto controller = make();
  startSharing(*controller);
  // None of these bodies is a JSON object: nothing at all, an array, broken text and a bare null.
  // Phase and id must both survive them.
  for (const char* body : {"", "[1,2]", "{not json", "null"}) {
    SCOPED_TRACE(body);
    agent.status(body);
    ASSERT_TRUE(agent.pollsAfterChange());
    EXPECT_EQ(controller->phase(), Phase::waiting());
    EXPECT_EQ(controller->computerID(), "123456789012");
  }
  // This body is well formed and would turn the phase off and empty the code if it were read. With
  // the 403 it must be ignored, so the status code counts before the content.
  agent.status(R"({"action":"parado","id":"","code":""})");
  agent.set("status.code", "403");
  ASSERT_TRUE(agent.pollsAfterChange());
  EXPECT_EQ(controller->phase(), Phase::waiting());
  EXPECT_EQ(controller->code(), "87654321");
}

TEST_F(AgentControllerTest, PermissionFollowsTheErrorOnlyWhenReadyOrInSession) {
  auto controller = make();
  startSharing(*controller);
  agent.status(R"({"action":"conectando","error":"AUTORIZE a gravação"})");
  ASSERT_TRUE(agent.pollsAfterChange());
  EXPECT_FALSE(controller->needsPermission());
  // The same error text that was ignored under "conectando" counts now. It raises the permission
  // flag but leaves the phase at waiting, unlike an error sent with "desconectado", which becomes
  // a failure.
  agent.status(R"({"action":"pronto","error":"AUTORIZE a gravação"})");
  ASSERT_TRUE(agent.pollsAfterChange());
  EXPECT_TRUE(controller->needsPermission());
  EXPECT_EQ(controller->phase(), Phase::waiting());
  // An error that does not ask for permission takes the flag back, even in a state where the flag
  // may be set.
  agent.status(R"({"action":"em sessão","error":"falha de captura"})");
  ASSERT_TRUE(agent.pollsAfterChange());
  EXPECT_FALSE(controller->needsPermission());
}

TEST_F(AgentControllerTest, RefusedStartShowsTheReason) {
  struct Case {
    const char* answer;
    Phase phase;
    bool permission;
  };
  // The first line of an answer is the HTTP status, the rest its body. The body is trimmed and its
  // first letter raised, a blank one falls back to a fixed text, and "autorize" in whatever case
  // becomes the permission text.
  const Case cases[] = {
      {"400\nuse wss:// para conexão pela internet\n", Phase::failed("Use wss:// para conexão pela internet"),
       false},
      {"400\n \n\t\n", Phase::failed(agenttext::startRefused), false},
      {"400\nAuToRiZe Acessibilidade\n", Phase::failed(agenttext::permission), true},
  };
  // One controller runs through the cases, so the second and third start from a failure, which
  // start() must replace with starting.
  auto controller = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    agent.set("start.answer", c.answer);
    controller->start("ws://127.0.0.1:1", "");
    // Read before any event is handled: start() sets the phase itself and does not wait for the
    // agent.
    EXPECT_EQ(controller->phase(), Phase::starting());
    EXPECT_FALSE(controller->needsPermission());  // cleared by every start
    ASSERT_TRUE(phaseIs(*controller, c.phase)) << describe(controller->phase()).toStdString();
    EXPECT_EQ(controller->needsPermission(), c.permission);
  }
}

TEST_F(AgentControllerTest, RefusedNewPasswordKeepsTheReasonUntrimmedAndPollingGoesOn) {
  auto controller = make();
  // "parado" does not replace a failure, so the reason stays on show while polling goes on. With
  // "pronto" here the next poll would wipe it before the check.
  agent.status(R"({"action":"parado"})");
  agent.set("new-password.answer", "400\nnão foi possível gravar a nova senha\n");
  controller->newPassword();
  // The first letter is raised as for a refused start, but the line end stays.
  ASSERT_TRUE(phaseIs(*controller, Phase::failed("Não foi possível gravar a nova senha\n")));
  EXPECT_TRUE(controller->polling());
  // These bytes are not valid UTF-8, so there is no reason to show and the fixed text takes its
  // place.
  agent.set("new-password.answer", "400\n\xff\xfe\n");
  controller->newPassword();
  ASSERT_TRUE(phaseIs(*controller, Phase::failed(agenttext::passwordRefused)));
  agent.status(R"({"action":"pronto"})");
  ASSERT_TRUE(agent.pollsAfterChange());
  EXPECT_EQ(controller->phase(), Phase::waiting());
  agent.remove("new-password.answer");
  controller->newPassword();
  // Two refused requests and this one make three.
  ASSERT_TRUE(waitFor([&] { return agent.count("POST /api/new-password") == 3; }));
}

TEST_F(AgentControllerTest, StopShowsOffOnlyOnceTheAgentConfirms) {
  auto controller = make();
  // No agent yet: off at once, nothing sent, nothing launched.
  controller->stop();
  EXPECT_EQ(controller->phase(), Phase::off());
  controller->answer(true);
  // Gives a launch or request made by mistake the time to reach the log before it is counted.
  spin(100);
  EXPECT_EQ(agent.count(" start "), 0);

  startSharing(*controller);
  agent.status(R"({"action":"pronto"})");
  // The fake goes on reporting "pronto", so the next poll may turn "off" back before a wait would
  // look: the phases are recorded as they come.
  QList<Phase> phases;
  QObject recorder;  // goes before the list it fills
  QObject::connect(controller.get(), &AgentController::phaseChanged, &recorder,
                   [&] { phases.append(controller->phase()); });
  controller->stop();
  EXPECT_EQ(controller->phase(), Phase::waiting());  // not before the agent says so
  ASSERT_TRUE(waitFor([&] { return phases.contains(Phase::off()); }, 5000));
  EXPECT_EQ(agent.count("POST /api/stop"), 1);

  // An agent that will not confirm is ended, and then it is off.
  controller->start("ws://127.0.0.1:1", "");
  ASSERT_TRUE(phaseIs(*controller, Phase::waiting()));
  agent.set("stop.answer", "500\n");
  controller->stop();
  ASSERT_TRUE(phaseIs(*controller, Phase::off()));
  // Checked without another wait: by the time the phase turns off, the process has ended and its
  // address is forgotten.
  EXPECT_FALSE(controller->agentRunning());
  EXPECT_FALSE(controller->base());
}

TEST_F(AgentControllerTest, StopDuringTheLaunchCancelsTheStart) {
  agent.set("mode", "late 300");
  auto controller = make();
  controller->start("ws://127.0.0.1:1", "");
  controller->stop();
  EXPECT_EQ(controller->phase(), Phase::off());
  // Stopping withdraws the start request, not the launch: the agent still comes up and its address
  // is kept.
  ASSERT_TRUE(waitFor([&] { return controller->base().has_value(); }));
  spin(200);
  EXPECT_EQ(agent.count("POST /api/start"), 0);
  EXPECT_EQ(controller->phase(), Phase::off());
}

TEST_F(AgentControllerTest, AnswerSendsTheChoice) {
  auto controller = make();
  startSharing(*controller);
  controller->answer(true);
  controller->answer(false);
  ASSERT_TRUE(waitFor([&] { return agent.count("POST /api/approve") == 2; }));
  // The lines are joined and searched as one text, so the order in which the two answers arrived
  // is not checked.
  const QStringList approvals = agent.logMatching("POST /api/approve");
  EXPECT_TRUE(approvals.join('\n').contains(R"({"allow":true})"));
  EXPECT_TRUE(approvals.join('\n').contains(R"({"allow":false})"));
}

TEST_F(AgentControllerTest, DeadAgentForgetsItsAddressAndTheNextStartRelaunches) {
  auto controller = make();
  startSharing(*controller);
  const QUrl oldBase = *controller->base();
  const qint64 oldPid = controller->agentPid();
  // Guards the kill below, since a pid of 0 or less would signal a whole group of processes
  // instead of one.
  ASSERT_GT(oldPid, 0);
  ::kill(static_cast<pid_t>(oldPid), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !controller->base(); }));
  // Polling sends nothing anywhere now, and the last state stays on show.
  const int polls = agent.count("GET /api/status");
  // Five poll intervals of 40 ms, enough for a poll that should not happen to show up in the
  // count.
  spin(200);
  EXPECT_EQ(agent.count("GET /api/status"), polls);
  EXPECT_EQ(controller->phase(), Phase::waiting());
  EXPECT_EQ(controller->computerID(), "123456789012");
  // prepare does nothing while polling runs.
  controller->prepare();
  spin(100);
  EXPECT_EQ(agent.count(" start "), 1);

  controller->start("ws://127.0.0.1:1", "");
  ASSERT_TRUE(phaseIs(*controller, Phase::waiting()));
  const QStringList starts = agent.logMatching(" start ");
  ASSERT_EQ(starts.size(), 2);
  // section(' ', 3) keeps the text from the fourth blank-separated field on, so differences in the
  // first three fields of the log lines do not matter.
  EXPECT_EQ(starts[0].section(' ', 3), starts[1].section(' ', 3));  // the same token
  EXPECT_NE(controller->agentPid(), oldPid);
  EXPECT_NE(*controller->base(), oldBase);
}

TEST_F(AgentControllerTest, ShutdownClosesInputAndTerminatesOnlyALingeringAgent) {
  {
    AgentController::Options options;
    options.terminateGrace = 1500ms;
    auto controller = make(options);
    startSharing(*controller);
    // Fetched before the shutdown, to watch the process end afterwards. The controller has to
    // outlive the checks made through it.
    const QProcess* process = controller->agentProcess();
    controller->shutdown();
    EXPECT_FALSE(controller->polling());
    // An agent slower than the grace would be terminated, which the exit status shows; the wait
    // itself outlasts the grace so that a slow but willing agent is not taken for a lingering one.
    ASSERT_TRUE(waitFor([&] { return process->state() == QProcess::NotRunning; }, 5000));
    // QProcess reports a process killed by a signal as CrashExit, so NormalExit proves the agent
    // left by itself.
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.count(" eof"), 1);
    controller->shutdown();  // an agent that already ended: nothing more
  }
  {
    // Set after the first agent has ended, so it concerns the second one alone.
    agent.set("ignore-eof", "");
    AgentController::Options options;
    // Long enough that even a fake slowed down by a loaded machine has logged the end of its input
    // before the terminate signal comes.
    options.terminateGrace = 1000ms;
    auto controller = make(options);
    startSharing(*controller);
    const QProcess* process = controller->agentProcess();
    controller->shutdown();
    // The log is shared with the block above, which left one line, so the second agent's makes
    // two.
    ASSERT_TRUE(waitFor([&] { return agent.count(" eof") == 2; }));
    EXPECT_EQ(process->state(), QProcess::Running);
    ASSERT_TRUE(waitFor([&] { return process->state() == QProcess::NotRunning; }, 3000));
    EXPECT_EQ(process->exitStatus(), QProcess::CrashExit);  // ended by the terminate signal
    // After quit nothing starts another agent.
    auto outcome = launch(*controller);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok());
  }
  auto idle = make();
  idle->shutdown();  // never launched: nothing to do
  EXPECT_FALSE(idle->agentRunning());
}

}  // namespace
