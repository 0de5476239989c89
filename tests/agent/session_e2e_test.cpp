// A viewer's whole session with the real agent in-process: the devtools relay, the real X11
// capture, input and clipboard on a private Xvfb, and a scripted viewer that pairs, decodes the
// frames and drives the screen. What arrives is checked by a small X client and by xclip.

#include <gtest/gtest.h>

#include <thread>

#include "cmd/agent/agent.h"
#include "tests/agent/test_viewer.h"
#include "tests/native/x_client.h"
#include "tests/support/devserver.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

#undef Status  // after gtest and X

namespace vn::agent {
namespace {

using vn::testing::eventually;
using namespace std::chrono_literals;
using vn::testing::closeColour;
using vn::testing::decodeJpeg;
using vn::testing::DevServer;
using vn::testing::TestViewer;
using vn::testing::XClient;
using vn::testing::Xvfb;

const Identity kIdentity{"123456789012", "87654321", "0123456789abcdef0123456789abcdef", false};

bool has(const std::vector<XEvent>& events, int type) {
  for (const auto& e : events)
    if (e.type == type) return true;
  return false;
}

// Whether the agent's clipboard has finished opening its connection to `display`: it then has its
// hidden window (input only, 1x1 at -10,-10) under the root.
bool clipboardWindowShown(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  bool shown = false;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !shown; ++i) {
      XWindowAttributes a{};
      shown = XGetWindowAttributes(x, children[i], &a) != 0 && a.c_class == InputOnly && a.width == 1 &&
              a.height == 1 && a.x == -10 && a.y == -10;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(x);
  return shown;
}

wire::Message typed(const char* type) {
  wire::Message m;
  m.Type = type;
  return m;
}

wire::Message inputMessage(const std::string& action, int64_t x = 0, int64_t y = 0,
                           const std::string& key = "", const std::string& text = "") {
  wire::Message m = typed("input");
  m.Action = action;
  m.X = x;
  m.Y = y;
  m.Key = key;
  m.Text = text;
  return m;
}

// The agent on its own display, with everything real but the clock-free parts of the process.
class Session {
 public:
  Session(DevServer& server, const std::string& display) : server_(server) {
    AgentDeps deps;
    deps.hostName = [] { return std::string("host-de-teste"); };
    deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
    deps.screen = native::makeScreenCapturer(display);
    deps.input = std::make_shared<native::InputInjector>(native::makeInputBackend(display), systemClock());
    deps.clipboard = native::makeClipboard(display);
    agent = Agent::create(kIdentity, std::string(48, 'k'), false, deps);
    EXPECT_TRUE(agent->start(server.relayUrl(), server.accessKey()).ok());
    EXPECT_TRUE(eventually([&] { return agent->state() == state::kReady; }));
  }
  ~Session() {
    agent->stop();
    EXPECT_TRUE(agent->waitForTasks(10s));
  }

  // A viewer that paired and was approved, with the `screen` message already read.
  std::unique_ptr<TestViewer> approvedViewer(wire::Message* screen = nullptr) {
    auto viewer = std::make_unique<TestViewer>(server_, kIdentity.id);
    EXPECT_EQ(viewer->pair(kIdentity.password), "auth_ok");
    EXPECT_TRUE(eventually([&] { return agent->state() == state::kRequest; }));
    EXPECT_TRUE(agent->answerApproval(true).ok());
    auto first = viewer->nextSealed();
    EXPECT_TRUE(first && first->kind == secure::kKindControl);
    auto announced = first ? wire::decode(first->payload) : std::nullopt;
    EXPECT_TRUE(announced && announced->Type == "screen");
    if (screen && announced) *screen = *announced;
    return viewer;
  }

  std::shared_ptr<Agent> agent;

 private:
  DevServer& server_;
};

// One 2560×1600 screen for the suite: frames go out at 1600×1000 and input maps back by 1.6.
class AgentSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new Xvfb(2560, 1600);
    client = new XClient(xvfb->display());
  }
  static void TearDownTestSuite() {
    delete client;
    delete xvfb;
  }
  void SetUp() override {
    client->fill(0, 0, 2560, 1600, 0x202020);
    client->warpPointer(2550, 1590);
    client->drain();
  }

  static Xvfb* xvfb;
  static XClient* client;
  DevServer server;
  Session session{server, xvfb->display()};
};
Xvfb* AgentSession::xvfb = nullptr;
XClient* AgentSession::client = nullptr;

TEST_F(AgentSession, ScreenFirstThenFramesOfWhatIsDrawnAndOnlyOnChangeWithoutAcknowledgements) {
  client->fill(0, 0, 640, 400, 0xff0000);
  client->fill(1920, 1200, 640, 400, 0x00ff00);
  wire::Message screen;
  auto viewer = session.approvedViewer(&screen);
  EXPECT_EQ(screen.Platform, "linux");
  EXPECT_EQ(screen.Width, 1600);
  EXPECT_EQ(screen.Height, 1000);
  EXPECT_EQ(screen.Caps,
            (std::vector<std::string>{"ack", "file", "clipboard", "monitors", "download", "chat"}));
  EXPECT_EQ(screen.Monitors, 1);

  auto jpeg = viewer->nextFrame();
  ASSERT_TRUE(jpeg);
  auto frame = decodeJpeg(*jpeg);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1600);
  EXPECT_EQ(frame->height, 1000);
  EXPECT_TRUE(closeColour(frame->at(200, 125), 0xff0000)) << std::hex << frame->at(200, 125);
  EXPECT_TRUE(closeColour(frame->at(1400, 875), 0x00ff00)) << std::hex << frame->at(1400, 875);
  EXPECT_TRUE(closeColour(frame->at(800, 500), 0x202020)) << std::hex << frame->at(800, 500);
  auto status = session.agent->status();
  EXPECT_EQ(status.Width, 1600);
  EXPECT_EQ(status.Height, 1000);
  EXPECT_TRUE(status.Connected);
  EXPECT_EQ(status.Action, state::kInSession);

  // Never acknowledged: an unchanged screen sends nothing, a change sends a frame at once.
  EXPECT_FALSE(viewer->nextSealed(500ms));
  client->fill(1120, 700, 320, 200, 0x0000ff);
  jpeg = viewer->nextFrame(5s);
  ASSERT_TRUE(jpeg);
  frame = decodeJpeg(*jpeg);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(closeColour(frame->at(800, 500), 0x0000ff)) << std::hex << frame->at(800, 500);

  // Display 0 asks for a fresh frame of the same screen; any other display is ignored.
  wire::Message other = typed("monitor");
  other.Monitor = 1;
  viewer->sendControl(other);
  EXPECT_FALSE(viewer->nextSealed(500ms));
  viewer->sendControl(typed("monitor"));
  EXPECT_TRUE(viewer->nextFrame(5s));
  EXPECT_TRUE(viewer->controlSeen.empty());  // same size: no second `screen`

  // Acknowledged frames keep flowing on change as before.
  viewer->sendControl(typed("ack"));
  client->fill(0, 0, 320, 200, 0xffffff);
  EXPECT_TRUE(viewer->nextFrame(5s));
}

TEST_F(AgentSession, InputLandsOnTheScreenPointAndHeldKeysAreReleasedWhenTheViewerLeaves) {
  auto viewer = session.approvedViewer();
  ASSERT_TRUE(viewer->nextFrame());

  // (800, 500) of the 1600×1000 frame is (1280, 800) of the 2560×1600 screen.
  viewer->sendControl(inputMessage("down", 800, 500));
  viewer->sendControl(inputMessage("up", 800, 500));
  auto events = client->collect([](auto& e) { return has(e, ButtonRelease); });
  ASSERT_TRUE(has(events, ButtonPress));
  for (const auto& e : events) {
    if (e.type != ButtonPress && e.type != ButtonRelease) continue;
    EXPECT_EQ(e.xbutton.x_root, 1280);
    EXPECT_EQ(e.xbutton.y_root, 800);
    EXPECT_EQ(e.xbutton.button, 1u);
  }

  viewer->sendControl(inputMessage("keydown", 0, 0, "KeyA"));
  viewer->sendControl(inputMessage("keyup", 0, 0, "KeyA"));
  events = client->collect([](auto& e) { return has(e, KeyRelease); });
  ASSERT_TRUE(has(events, KeyPress));
  for (const auto& e : events) {
    if (e.type == KeyPress) {
      EXPECT_EQ(e.xkey.keycode, 38u);  // evdev KEY_A (30) + 8
    }
  }

  viewer->sendControl(inputMessage("text", 0, 0, "", "café"));
  events = client->collect([](auto& e) {
    int releases = 0;
    for (const auto& ev : e)
      releases += ev.type == KeyRelease;
    return releases >= 4;
  });
  EXPECT_EQ(XClient::typedText(events), "café");

  // A key held when the viewer goes is let go of, and the pointer stays where it was.
  viewer->sendControl(inputMessage("keydown", 0, 0, "ShiftLeft"));
  events = client->collect([](auto& e) { return has(e, KeyPress); });
  ASSERT_TRUE(has(events, KeyPress));
  const auto pointer = client->pointer();
  viewer->close();
  events = client->collect([](auto& e) { return has(e, KeyRelease); });
  ASSERT_TRUE(has(events, KeyRelease));
  for (const auto& e : events) {
    if (e.type == KeyRelease) {
      EXPECT_EQ(e.xkey.keycode, 50u);  // evdev KEY_LEFTSHIFT (42) + 8
    }
  }
  EXPECT_EQ(client->pointer(), pointer);
  EXPECT_TRUE(eventually([&] { return session.agent->state() == state::kReady; }));
}

TEST_F(AgentSession, ClipboardFollowsBothWaysWithoutEchoOrWhatWasThereBefore) {
  auto xclipIn = [&](const std::string& text) {
    vn::testing::ProcessOptions options{
        {"/usr/bin/xclip", "-display", xvfb->display(), "-selection", "clipboard", "-i", "-quiet"}};
    options.pipeStdin = true;
    auto process = std::make_unique<vn::testing::Process>(options);
    process->writeStdin(text);
    process->closeStdin();
    return process;
  };
  auto xclipOut = [&] {
    return vn::testing::run(
               {{"/usr/bin/xclip", "-display", xvfb->display(), "-selection", "clipboard", "-o"}}, 20s)
        .out;
  };

  auto before = xclipIn("já estava aqui");
  ASSERT_TRUE(eventually([&] { return xclipOut() == "já estava aqui"; }));
  auto viewer = session.approvedViewer();
  EXPECT_FALSE(viewer->nextControl("clipboard", 1500ms));  // two polls: the old text stays here

  auto later = xclipIn("copiado aqui ✓");
  auto sent = viewer->nextControl("clipboard", 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Text, "copiado aqui ✓");

  wire::Message fromViewer = typed("clipboard");
  fromViewer.Text = "do técnico 🙂";
  viewer->sendControl(fromViewer);
  EXPECT_TRUE(eventually([&] { return xclipOut() == "do técnico 🙂"; }));
  EXPECT_FALSE(viewer->nextControl("clipboard", 1500ms));  // not sent back
}

TEST_F(AgentSession, PairingAndApprovalRulesThroughTheRelay) {
  // A wrong password: `auth_failed`, then nothing more on that join, even for a second try.
  {
    TestViewer wrong(server, kIdentity.id);
    EXPECT_EQ(wrong.pair("00000000"), "auth_failed");
    wire::Message again = typed("pake");
    again.Pub = "AAAA";
    wrong.send(again);
    EXPECT_FALSE(wrong.nextClear(700ms));
    EXPECT_EQ(session.agent->state(), state::kReady);
  }

  // Leaving while the approval waits: the request is gone and the agent is ready again.
  {
    TestViewer leaving(server, kIdentity.id);
    ASSERT_EQ(leaving.pair(kIdentity.password), "auth_ok");
    ASSERT_TRUE(eventually([&] { return session.agent->state() == state::kRequest; }));
    leaving.close();
    ASSERT_TRUE(eventually([&] { return session.agent->state() == state::kReady; }));
    auto answered = session.agent->answerApproval(true);
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error().text, text::kNoRequest);
  }

  // A second viewer takes over: the first one's stream stops, the second starts afresh with
  // `screen` on its own channel.
  auto first = session.approvedViewer();
  ASSERT_TRUE(first->nextFrame());
  auto second = session.approvedViewer();
  ASSERT_TRUE(second->nextFrame());
  client->fill(0, 0, 100, 100, 0xffff00);
  ASSERT_TRUE(second->nextFrame(5s));
  EXPECT_FALSE(first->nextSealed(300ms));  // the relay ended it; nothing sealed reached it

  // A tampered message ends the viewer: `kick`, and its stream stops.
  std::string sealed = second->seal(secure::kKindControl, wire::encode(typed("ack")));
  sealed.back() ^= 0x01;
  second->sendRaw(sealed);
  ASSERT_TRUE(eventually([&] { return session.agent->state() == state::kReady; }));
  EXPECT_FALSE(session.agent->status().Connected);
  client->fill(0, 0, 100, 100, 0x00ffff);
  EXPECT_FALSE(second->nextSealed(500ms));
  // The relay turns the agent's `kick` into `ended` for the viewer.
  ASSERT_FALSE(second->clearSeen.empty());
  EXPECT_EQ(second->clearSeen.back().Type, "ended");
}

// Its own display, which the test kills under the running stream.
TEST(AgentSessionDisplay, TheStreamOutlivesTheXServerAndReportsTheFailure) {
  DevServer server;
  auto xvfb = std::make_unique<Xvfb>(640, 480);
  Session session(server, xvfb->display());
  auto viewer = session.approvedViewer();
  ASSERT_TRUE(viewer->nextFrame());
  // The server goes once every connection is open: a server lost in the middle of opening one is
  // another case (Xlib then ends the process).
  ASSERT_TRUE(eventually([&] { return clipboardWindowShown(xvfb->display()); }));
  xvfb->kill();
  ASSERT_TRUE(eventually([&] { return !session.agent->status().Error.empty(); }));
  const std::string error = session.agent->status().Error;
  EXPECT_TRUE(error == native::kCaptureFailedText || error == native::kScreenNotAllowedText) << error;
  EXPECT_EQ(session.agent->state(), state::kInSession);
  // The viewer is still served: a chat line crosses, and the session ends normally.
  wire::Message chat = typed("chat");
  chat.Text = "ainda aqui";
  viewer->sendControl(chat);
  EXPECT_TRUE(eventually([&] { return session.agent->chat().size() == 1; }));
  viewer->sendControl(inputMessage("keydown", 0, 0, "KeyA"));  // no display: dropped, no crash
  viewer->close();
  EXPECT_TRUE(eventually([&] { return session.agent->state() == state::kReady; }));
}

}  // namespace
}  // namespace vn::agent
