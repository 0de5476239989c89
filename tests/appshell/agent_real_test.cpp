// The controller with the real varnelo-agent, the devtools relay and a viewer on a private X server:
// start sharing, a new password, approving a viewer, stopping, and the agent's own orderly stop at
// quit.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <atomic>
#include <mutex>
#include <thread>

#include "control/agent_controller.h"
#include "internal/net/websocket.h"
#include "internal/viewer/engine.h"
#include "tests/appshell/support.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// A viewer on its own thread: joins through the relay, pairs, and acknowledges frames.
class Viewer {
 public:
  // The thread starts in the body, when every member is already built, and it takes its own copies
  // of relay and key because the parameters die with the constructor.
  Viewer(std::string relay, std::string accessKey, std::string id, std::string code)
      : engine_(std::move(id), std::move(code)) {
    thread_ = std::thread(
        [this, relay = std::move(relay), accessKey = std::move(accessKey)] { run(relay, accessKey); });
  }
  // The flag comes first, or join() might wait for ever. The join itself is required: destroying a
  // thread that is still joinable ends the program, and run() uses the members until it returns.
  ~Viewer() {
    stop_ = true;
    thread_.join();
  }
  // Called from the test's thread while run() writes, hence the atomics. The engine is not locked
  // and is used by the viewer's thread alone once that runs.
  vn::viewer::Phase phase() const { return phase_.load(); }
  int frames() const { return frames_.load(); }

 private:
  void run(const std::string& relay, const std::string& accessKey) {
    auto socket = vn::net::WebSocket::connect(relay + "/viewer");
    if (!socket) {
      phase_ = vn::viewer::Phase::failed;
      return;
    }
    auto& ws = **socket;
    (void)ws.sendText(engine_.join(accessKey, ""));
    while (!stop_) {
      // The short limit bounds how long a set stop_ goes unnoticed while the relay is silent.
      vn::net::WsRead read = ws.read(100ms);
      if (read.kind == vn::net::WsRead::Kind::Timeout) continue;
      // Closed is tested first because only a real message has data to hand on as binary or text.
      vn::viewer::Events events = read.kind == vn::net::WsRead::Kind::Closed ? engine_.onClosed()
                                  : read.message.binary ? engine_.onBinary(read.message.data)
                                                        : engine_.onText(read.message.data);
      for (auto& event : events) {
        if (auto* send = std::get_if<vn::viewer::event::SendText>(&event)) (void)ws.sendText(send->text);
        if (std::get_if<vn::viewer::event::Frame>(&event)) {
          ++frames_;
          if (auto ack = engine_.ack()) (void)ws.sendBinary(*ack);
        }
      }
      // Published after the replies to this message went out, and before the break below, so that
      // the phase the engine takes on closing can still be seen from outside.
      phase_ = engine_.phase();
      if (read.kind == vn::net::WsRead::Kind::Closed) break;
    }
    ws.close();
  }

  vn::viewer::Engine engine_;
  std::atomic<vn::viewer::Phase> phase_{vn::viewer::Phase::connecting};
  std::atomic<int> frames_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RealAgentTest, SharesApprovesStopsAndStopsByItselfAtQuit) {
  vn::testing::Xvfb display(800, 600);
  vn::testing::TempDir home;
  // The agent inherits the application's environment.
  qputenv("DISPLAY", QByteArray::fromStdString(display.display()));
  qputenv("HOME", QByteArray::fromStdString(home.path()));
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(home.path()));
  qputenv("VARNELO_IDENTITY_FILE", QByteArray::fromStdString(home.file("identity.json")));
  // A proxy configured on the machine running the test must not reach the agent, whose relay here
  // is a local server.
  for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
    qunsetenv(proxy);
  // Qt reads this when the application object is built, so it has to be set before ensureApp().
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ensureApp();

  vn::testing::DevServer server;
  AgentController::Options options;
  options.agentPath = QString::fromStdString(vn::testing::buildPath("cmd/agent/varnelo-agent"));
  AgentController controller(options);
  // Attached before the start, so the counts below cover the whole run.
  QSignalSpy attention(&controller, &AgentController::attentionRequested);

  controller.start(QString::fromStdString(server.relayUrl()), QString::fromStdString(server.accessKey()));
  EXPECT_EQ(controller.phase(), Phase::starting());
  ASSERT_TRUE(waitFor([&] { return controller.phase() == Phase::waiting(); }, 15000))
      << describe(controller.phase()).toStdString();
  EXPECT_TRUE(QRegularExpression("^\\d{12}$").match(controller.computerID()).hasMatch());
  EXPECT_TRUE(QRegularExpression("^\\d{8}$").match(controller.code()).hasMatch());
  const std::string id = controller.computerID().toStdString();
  ASSERT_TRUE(server.waitForMachine(id));

  // Kept for comparison, because code() changes once the new password is in force.
  const QString oldCode = controller.code();
  controller.newPassword();
  // Both conditions are needed. Right after the call the phase may still be waiting from before,
  // and a changed code alone does not say that the agent is ready for a viewer again.
  ASSERT_TRUE(
      waitFor([&] { return controller.code() != oldCode && controller.phase() == Phase::waiting(); }, 15000));
  ASSERT_TRUE(server.waitForMachine(id));

  {
    // Built only now, so that it joins with the new code. The enclosing block ends the viewer and
    // joins its thread before the quit is tested.
    Viewer viewer(server.relayUrl(), server.accessKey(), id, controller.code().toStdString());
    ASSERT_TRUE(waitFor([&] { return controller.phase() == Phase::request(); }, 15000))
        << describe(controller.phase()).toStdString();
    EXPECT_EQ(attention.size(), 1);
    controller.answer(true);
    ASSERT_TRUE(waitFor([&] { return controller.phase() == Phase::inSession(); }, 15000))
        << describe(controller.phase()).toStdString() << " viewer " << vn::viewer::phaseName(viewer.phase());
    // The viewer paired and was let in (the stream itself is the agent's own affair).
    EXPECT_TRUE(viewer.phase() == vn::viewer::Phase::awaitingApproval ||
                viewer.phase() == vn::viewer::Phase::live)
        << vn::viewer::phaseName(viewer.phase());

    // Stopped in the middle of a session, so the viewer has to notice as well. Whether it takes
    // this as ended or as failed is left open.
    controller.stop();
    ASSERT_TRUE(waitFor([&] { return controller.phase() == Phase::off(); }, 10000));
    EXPECT_TRUE(waitFor(
        [&] {
          return viewer.phase() == vn::viewer::Phase::ended || viewer.phase() == vn::viewer::Phase::failed;
        },
        10000));
  }
  // Still the one alert from the request: approving, the session and the stop added none.
  EXPECT_EQ(attention.size(), 1);

  // Quit: the agent sees its input end, stops and exits by itself before it would be terminated.
  const QProcess* agent = controller.agentProcess();
  ASSERT_TRUE(agent);
  controller.shutdown();
  ASSERT_TRUE(waitFor([&] { return agent->state() == QProcess::NotRunning; }, 5000));
  // Checked along with the exit code, which means something only after a normal exit.
  EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(agent->exitCode(), 0);
}

}  // namespace
