// The whole road on one machine: Xvfb, the devtools relay and cloud, the real varnelo-agent
// approved through its loopback interface, and the real varnelo with its detached daemon.

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/daemon/session_fixture.h"
#include "tests/native/x_client.h"
#include "tests/support/eventually.h"
#include "tests/support/real_agent.h"
#include "tests/support/xvfb.h"

namespace vn::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Width and height from a baseline or progressive JPEG's start-of-frame marker.
std::pair<int, int> jpegSize(const std::string& jpeg) {
  // A JPEG opens with FF D8. Anything shorter than four bytes or with another start gives {0, 0},
  // which fails the size comparison in the caller instead of reading out of range.
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
      static_cast<unsigned char>(jpeg[1]) != 0xD8)
    return {0, 0};
  std::size_t at = 2;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  // Each segment is FF, a marker and a big-endian length that counts its own two bytes, so the
  // next one starts 2 + length further on. In a frame segment the height sits at offset 5 and the
  // width at offset 7: width bytes 04 00 give 4 * 256 + 0 = 1024. The bound of 9 keeps the read at
  // offset 8 inside the string.
  while (at + 9 < jpeg.size()) {
    if (byte(at) != 0xFF) return {0, 0};
    unsigned char marker = byte(at + 1);
    std::size_t length = (byte(at + 2) << 8) | byte(at + 3);
    if (marker == 0xC0 || marker == 0xC2)
      return {(byte(at + 7) << 8) | byte(at + 8), (byte(at + 5) << 8) | byte(at + 6)};
    at += 2 + length;
  }
  return {0, 0};
}

// The display and the server are shared by the suite, while each test gets its own agent and its
// own session home. Server settings changed by one test therefore outlive it unless that test puts
// them back.
class RealAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new Xvfb(1024, 768);
    server_ = new DevServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete display_;
  }

  void SetUp() override {
    // A failed start is fatal here, so the test body is skipped, though TearDown still runs.
    ASSERT_TRUE(agent_.start(display_->display(), *server_));
    machineId_ = agent_.machineId();
    password_ = agent_.password();
  }

  void TearDown() override {
    // The daemon goes first, so that its disconnect happens while the agent is still running.
    session_.endDaemon();
    agent_.stop();
  }

  ControlReply api(const std::string& method, const std::string& path, const std::string& body = "") {
    return agent_.api(method, path, body);
  }
  Json agentStatus() { return agent_.status(); }

  // conectar, with the person at the machine answering the approval prompt.
  ToolRun connect(bool allow) {
    // The tool does not return until the approval is answered, so it runs on another thread while
    // this one waits for the prompt and answers it. The lambda holds references to the fixture,
    // and run.get() ends that use before the method returns.
    auto run = std::async(std::launch::async, [&] { return session_.connect(machineId_, password_); });
    EXPECT_TRUE(eventually([&] { return agent_.asking(); })) << agentStatus().dump();
    EXPECT_TRUE(agent_.approve(allow));
    return run.get();
  }

  // Runs one command that must succeed and hands back its parsed output. The check is not fatal:
  // after a failure the caller goes on with whatever JSON came out. args must not be empty, since
  // args[0] names the command in the message.
  Json ok(const std::vector<std::string>& args) {
    ToolRun run = session_.varnelo(args);
    EXPECT_EQ(run.exitCode, 0) << args[0] << ": " << run.out << run.err;
    return run.json();
  }

  static Xvfb* display_;
  static DevServer* server_;
  LiveAgent agent_;
  std::string machineId_, password_;
  // Dereferences server_ while the fixture is being constructed, which works because
  // SetUpTestSuite has run by then.
  SessionHarness session_{*server_};
};

Xvfb* RealAgent::display_ = nullptr;
DevServer* RealAgent::server_ = nullptr;

TEST_F(RealAgent, ScreenInputClipboardAndChat) {
  XClient client(display_->display());
  client.fill(0, 0, client.width(), client.height(), 0x204080);

  ToolRun connected = connect(true);
  ASSERT_EQ(connected.exitCode, 0) << connected.out << connected.err << agent_.stderrText();
  Json live = connected.json();
  EXPECT_EQ(live["state"], "ao vivo");
  EXPECT_EQ(live["width"], 1024);
  EXPECT_EQ(live["height"], 768);
  EXPECT_EQ(live["platform"], "linux");

  std::string shot = session_.home().file("tela.jpg");
  Json still = ok({"tela", "-o", shot, "--esperar"});
  EXPECT_EQ(still["estavel"], true);
  EXPECT_TRUE(still.contains("esperou_ms"));
  // The picture must have the size given to Xvfb, so a scaled or cropped capture fails here.
  EXPECT_EQ(jpegSize(readFile(shot)), (std::pair<int, int>{1024, 768}));

  // Input reaches an X client: a click, a move, the wheel, a chord and typed text.
  client.drain();
  ok({"clicar", "100", "200"});
  EXPECT_TRUE(client.leftClickArrivesAt(100, 200));

  ok({"mover", "300", "400"});
  // The command can return before the pointer has moved, so its position is polled, with pauses
  // adding up to one second at most.
  for (int i = 0; i < 50 && client.pointer() != std::pair{300, 400}; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client.pointer(), (std::pair{300, 400}));

  client.drain();
  ok({"rolar", "2"});
  // X reports wheel-up steps as presses of Button4. The predicate stops at two or more, and the
  // exact count below then rejects any surplus among the collected events.
  auto wheel = client.collect([](const auto& events) {
    int ups = 0;
    for (const auto& e : events)
      ups += e.type == ButtonPress && e.xbutton.button == Button4;
    return ups >= 2;
  });
  int ups = 0;
  for (const auto& e : wheel)
    ups += e.type == ButtonPress && e.xbutton.button == Button4;
  EXPECT_EQ(ups, 2);

  client.drain();
  ok({"tecla", "ctrl+shift+esc"});
  // Three releases mean that the whole chord has been played, presses included. The comparison
  // below also fixes the order: modifiers go down before the key they modify.
  auto chord = client.collect([](const auto& events) {
    int releases = 0;
    for (const auto& e : events)
      releases += e.type == KeyRelease;
    return releases >= 3;
  });
  std::vector<KeySym> pressed;
  // Index 0 asks for the unshifted symbol of the key, so the Shift held in this chord does not
  // change the result.
  for (auto& e : chord)
    if (e.type == KeyPress) pressed.push_back(XLookupKeysym(&e.xkey, 0));
  EXPECT_EQ(pressed, (std::vector<KeySym>{XK_Control_L, XK_Shift_L, XK_Escape}));

  client.drain();
  ok({"digitar", "olá mundo"});
  // Nine presses for nine characters: the á is two bytes in UTF-8 but counts as one key here.
  auto typed = client.collect([](const auto& events) {
    int presses = 0;
    for (const auto& e : events)
      presses += e.type == KeyPress;
    return presses >= 9;
  });
  EXPECT_EQ(XClient::typedText(typed), "olá mundo");

  // Clipboard both ways, with xclip as the other program on that display.
  ok({"clipboard", "do técnico"});
  RunResult pasted;
  // The text reaches the X selection some time after the command returns, so xclip is asked again,
  // up to 50 times.
  for (int i = 0; i < 50 && pasted.out != "do técnico"; ++i) {
    pasted = run({.args = {"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                  .env = {{"DISPLAY", display_->display()}}},
                 5s);
    if (pasted.out != "do técnico") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pasted.out, "do técnico");
  {
    // An X selection is served by the program that owns it, so xclip has to stay alive while the
    // loop below asks for the text. With -quiet it remains in the foreground as this child
    // process.
    ProcessOptions copy{.args = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"},
                        .env = {{"DISPLAY", display_->display()}},
                        .pipeStdin = true};
    Process xclip(copy);
    xclip.writeStdin("da máquina");
    // xclip reads its input up to the end, so it takes the selection only after this close.
    xclip.closeStdin();
    // Starts as an object because value() throws on a null JSON value.
    Json clip = Json::object();
    for (int i = 0; i < 60 && clip.value("texto", "") != "da máquina"; ++i) {
      clip = ok({"clipboard"});
      if (clip.value("texto", "") != "da máquina") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(clip["texto"], "da máquina");
  }

  ok({"chat", "bom dia"});
  // The line crosses the relay on its own; the agent shows it once it has arrived.
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    arrived = api("GET", "/api/chat").body.find("bom dia") != std::string::npos;
    if (!arrived) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(api("POST", "/api/chat", Json{{"text", "olá técnico"}}.dump()).status, 204);
  Json chat = Json::object();
  // Waits for both lines, the one sent and the reply. The fatal check after the loop protects
  // back(), which needs a non-empty array.
  for (int i = 0; i < 50; ++i) {
    chat = ok({"chat"});
    if (chat["mensagens"].size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(chat["mensagens"].size(), 2u);
  EXPECT_EQ(chat["mensagens"].back()["texto"], "olá técnico");

  EXPECT_EQ(ok({"status"})["state"], "ao vivo");
  EXPECT_EQ(ok({"desconectar"})["ok"], true);
}

TEST_F(RealAgent, FilesThereAndBack) {
  ToolRun connected = connect(true);
  ASSERT_EQ(connected.exitCode, 0) << connected.out << connected.err;

  // A file there and back, byte for byte.
  std::string bytes(700 * 1024, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats (7, 38, 69 and so
  // on). Zero bytes and invalid UTF-8 are thus part of the transfer.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 31 + 7);
  writeFile(session_.home().file("ida.bin"), bytes);
  // The relative name resolves because the tool runs with the session home as its working
  // directory.
  Json sent = ok({"enviar", "ida.bin"});
  ASSERT_EQ(sent["bytes"], bytes.size()) << sent.dump();
  // Folder and name come from the answer, so the test does not depend on where the agent stores
  // files or what it calls them.
  std::string remote = sent["pasta_remota"].get<std::string>() + "/" + sent["arquivo"].get<std::string>();
  std::string back = session_.home().file("volta");
  mkdir(back.c_str(), 0700);
  Json fetched = ok({"baixar", remote, "-o", back});
  EXPECT_EQ(readFile(fetched["arquivo"]), bytes);

  Json listing = ok({"arquivos", sent["pasta_remota"].get<std::string>()});
  bool listed = false;
  for (const auto& entry : listing["entries"])
    listed = listed || entry.value("name", "") == sent["arquivo"];
  EXPECT_TRUE(listed) << listing.dump();

  EXPECT_EQ(ok({"desconectar"})["ok"], true);
}

TEST_F(RealAgent, CloudPermissionTamperingAndTheMachineEndingTheSession) {
  XClient client(display_->display());
  client.fill(0, 0, client.width(), client.height(), 0x000000);

  server_->setAiAllowed(server_->owner().email, false);
  // Calls the session directly, since the fixture's connect would wait for a prompt and this
  // attempt is expected to be refused by the cloud. The permission is restored before the checks
  // because the server is shared.
  ToolRun refused = session_.connect(machineId_, password_);
  server_->setAiAllowed(server_->owner().email, true);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.json()["error"], "o controle por IA exige autorização ativa da sua conta na nuvem");

  // The relay flips a bit of the agent's third sealed message: a new frame after the first.
  server_->setFaults({{"binary", {{{"from", "agent"}, {"index", 3}, {"action", "flip"}, {"bit", 100}}}}});
  ASSERT_EQ(connect(true).exitCode, 0);
  // Repainting part of the window changes the screen, which gives the agent something new to send
  // after its first frame.
  client.fill(0, 0, 200, 200, 0xFFFFFF);
  Json status = Json::object();
  // Uses varnelo rather than ok(), so that the exit code of a status query on a failed session is
  // not judged.
  for (int i = 0; i < 100 && status.value("state", "") != "falhou"; ++i) {
    status = session_.varnelo({"status"}).json();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["error"], "a conexão foi adulterada no caminho e foi encerrada por segurança");
  // The fault has to be gone before the next connection, which is expected to work.
  server_->clearFaults();

  // The person at the machine ends the session from its panel.
  ASSERT_EQ(connect(true).exitCode, 0);
  EXPECT_EQ(api("POST", "/api/end-session").status, 204);
  // status still holds "falhou" from the loop above, which differs from "encerrado", so at least
  // one fresh query is made.
  for (int i = 0; i < 100 && status.value("state", "") != "encerrado"; ++i) {
    status = session_.varnelo({"status"}).json();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["state"], "encerrado");
  EXPECT_EQ(status["error"], "o computador remoto encerrou o compartilhamento");
}

TEST_F(RealAgent, RefusedApprovalAndWrongPassword) {
  ToolRun refused = connect(false);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.json()["state"], "falhou");

  // Picks a password sure to differ from the real one: 00000000, or 11111111 if the agent happened
  // to generate 00000000.
  password_ = password_ == "00000000" ? "11111111" : "00000000";
  ToolRun wrong = session_.connect(machineId_, password_);
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.json()["error"], "senha incorreta");
}

TEST_F(RealAgent, TwoConnectionsAtOnceWithTheRightPasswordAreNeverTakenForAWrongOne) {
  // A second harness has its own home and socket, hence its own daemon, so the two attempts meet
  // at the agent and not inside one daemon.
  SessionHarness other{*server_};
  auto first = std::async(std::launch::async, [&] { return session_.connect(machineId_, password_); });
  auto second = std::async(std::launch::async, [&] { return other.connect(machineId_, password_); });
  // The person at the machine allows whichever request is shown, until both tools have answered.
  auto finished = [](std::future<ToolRun>& run) { return run.wait_for(50ms) == std::future_status::ready; };
  // finished() waits up to 50 ms on a pending run, which also paces the loop: 600 rounds give the
  // tools at least 30 seconds.
  for (int i = 0; i < 600 && !(finished(first) && finished(second)); ++i)
    if (agentStatus().value("action", "") == "pedido") api("POST", "/api/approve", R"({"allow":true})");
  ASSERT_TRUE(finished(first) && finished(second));
  int connected = 0;
  for (ToolRun run : {first.get(), second.get()}) {
    Json answer = run.json();
    EXPECT_NE(answer.value("error", ""), "senha incorreta") << answer.dump();
    if (run.exitCode == 0) ++connected;
  }
  // One success is enough. The other attempt may lose the race, as long as its error does not
  // blame the password.
  EXPECT_GE(connected, 1);
}

}  // namespace
}  // namespace vn::testing
