// The whole road of a request with the real `varnelo` (launcher, detached daemon, socket, relay
// session) against the devtools relay and cloud, with a scripted agent at the far end.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/socket.h"
#include "tests/daemon/session_fixture.h"
#include "tests/support/process.h"

namespace vn::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string nextMachineId() {
  // Gives twelve digits, starting at 555000010000. The relay is shared by a whole suite, so a new
  // number per agent keeps the tests from meeting each other's machines.
  static std::atomic<int> counter{0};
  return "5550000" + std::to_string(10000 + counter++);
}

std::vector<Received> ofType(const std::vector<Received>& all, const std::string& type) {
  std::vector<Received> out;
  for (const auto& r : all)
    if (r.message.Type == type) out.push_back(r);
  return out;
}

// One relay and cloud serve the whole suite, while each test gets its own home, daemon and agent.
// startAgent() comes first, because it sets the machine ID and password that connectLive() uses.
class DaemonRoad : public ::testing::Test {
 protected:
  // Runs before the suite's first fixture object is built, which session_ needs as it dereferences
  // server_. Suites that share this fixture each get a server of their own in turn.
  static void SetUpTestSuite() { server_ = new DevServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Faults are set on the shared server, so one left behind would strike the next test's
  // connection.
  void TearDown() override { server_->clearFaults(); }

  std::unique_ptr<ScriptedAgent> startAgent(AgentScript script = {}) {
    // A script may bring its own machine ID. Just an empty one is filled in, before the agent
    // registers with it.
    if (script.machineId.empty()) script.machineId = nextMachineId();
    auto agent = std::make_unique<ScriptedAgent>(server_->relayUrl(), server_->accessKey(), script);
    EXPECT_TRUE(agent->registered());
    machineId_ = script.machineId;
    password_ = script.password;
    return agent;
  }
  ToolRun connectLive() {
    ToolRun run = session_.connect(machineId_, password_);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.json()["state"], "ao vivo") << run.out;
    return run;
  }
  // A command that must succeed; its answer.
  Json ok(const std::vector<std::string>& args) {
    ToolRun run = session_.varnelo(args);
    EXPECT_EQ(run.exitCode, 0) << args[0] << ": " << run.out << run.err;
    return run.json();
  }
  // Demands exit code 1 exactly, so a crash or another code does not pass as an ordinary refusal.
  Json failing(const std::vector<std::string>& args) {
    ToolRun run = session_.varnelo(args);
    EXPECT_EQ(run.exitCode, 1) << args[0] << ": " << run.out << run.err;
    return run.json();
  }
  // The daemon's state once it has settled on `state` (bounded).
  Json statusOnce(const std::string& state) {
    Json answer;
    for (int i = 0; i < 100; ++i) {
      answer = session_.varnelo({"status"}).json();
      if (answer.value("state", "") == state) break;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }

  static DevServer* server_;
  SessionHarness session_{*server_};
  std::string machineId_, password_;
};

DevServer* DaemonRoad::server_ = nullptr;

TEST_F(DaemonRoad, ConnectsAndServesScreenStatusAndInput) {
  auto agent = startAgent();
  ToolRun connected = connectLive();
  Json live = connected.json();
  EXPECT_EQ(live["id"], machineId_);
  EXPECT_EQ(live["width"], 1600);
  EXPECT_EQ(live["height"], 900);
  EXPECT_EQ(live["recebe_arquivos"], true);
  EXPECT_EQ(live["dica"],
            "use varnelo tela para ver a tela; coordenadas de clique são em pixels dessa imagem");
  EXPECT_EQ(connected.out.find(password_), std::string::npos);

  Json status = ok({"status"});
  EXPECT_EQ(status["origem"], "cli");
  EXPECT_EQ(status["state"], "ao vivo");
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["monitor"], 1);
  EXPECT_EQ(status["monitores"], 1);

  // The screenshot is the frame the agent sent, byte for byte, owner-only.
  std::string shot = session_.home().file("tela.jpg");
  Json screenshot = ok({"tela", "-o", shot});
  EXPECT_EQ(screenshot["path"], shot);
  EXPECT_EQ(screenshot["width"], 1600);
  EXPECT_EQ(readFile(shot), AgentScript{}.firstFrame);
  struct stat info {};
  ASSERT_EQ(stat(shot.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The acknowledgement travels through the relay on its own, so it may arrive after the command
  // has ended. The loop gives it up to 2 s.
  for (int i = 0; i < 100 && agent->acks() < 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(agent->acks(), 1) << "every frame is acknowledged";

  // A newer frame replaces the hash; a still screen settles.
  Json before = ok({"tela", "-o", shot, "--esperar=100"});
  EXPECT_EQ(before["estavel"], true);
  agent->sendFrame("\xFF\xD8 segunda \xFF\xD9");
  Json after = ok({"tela", "-o", shot, "--esperar=100"});
  EXPECT_EQ(readFile(shot), "\xFF\xD8 segunda \xFF\xD9");

  // click: move, down, up — and the stamp records the action.
  unlink(session_.stampPath().c_str());
  EXPECT_EQ(ok({"clicar", "10", "20"})["origem"], "cli");
  EXPECT_EQ(access(session_.stampPath().c_str(), F_OK), 0);
  ASSERT_TRUE(agent->waitUntil([](const auto& all) { return ofType(all, "input").size() >= 3; }));
  auto inputs = ofType(agent->received(), "input");
  // The wait above asks for at least three messages; this check adds that there is no fourth.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].message.Action, "move");
  EXPECT_EQ(inputs[1].message.Action, "down");
  EXPECT_EQ(inputs[2].message.Action, "up");
  for (const auto& input : inputs) {
    EXPECT_EQ(input.message.X, 10);
    EXPECT_EQ(input.message.Y, 20);
  }
  EXPECT_EQ(inputs[1].message.Key, "left");
  // The pauses between them are timed on the daemon's own clock in varnelo_tests: arrival times
  // through the relay say little about them, as a busy machine can delay one message and not the next.

  ok({"clicar", "1599", "899", "--direito", "--duplo"});
  Json outside = failing({"clicar", "1600", "10"});
  EXPECT_EQ(outside["error"], "coordenada fora da tela (1600x900)");
  ok({"mover", "5", "6"});
  ok({"rolar", "-3"});
  Json keys = ok({"tecla", "ctrl+shift+esc"});
  EXPECT_EQ(keys["teclas"], Json::array({"ControlLeft", "ShiftLeft", "Escape"}));
  // 20 characters with accents: pieces stay within 24 bytes and never split a character.
  std::string text = "ação é ótima, você?\nok";
  Json typed = ok({"digitar", text});
  // Counts characters and not bytes: 19 before the line break, the break itself and 2 after it. In
  // UTF-8 the same text takes 27 bytes, since five of the letters need two.
  EXPECT_EQ(typed["caracteres"], 22);

  // Messages keep their order, so once the final "ok" is here everything before it has arrived
  // too. It forms a piece of its own because the line break ends the one before.
  ASSERT_TRUE(agent->waitUntil([](const auto& all) {
    auto in = ofType(all, "input");
    return !in.empty() && in.back().message.Action == "text" && in.back().message.Text == "ok";
  }));
  inputs = ofType(agent->received(), "input");
  std::vector<std::string> actions;
  // Starts after the three messages of the first click, so actions[k] belongs to inputs[3 + k].
  // The indexes further down are written as 3 plus the position in the expected list.
  for (std::size_t i = 3; i < inputs.size(); ++i)
    actions.push_back(inputs[i].message.Action);
  std::vector<std::string> expected = {
      "move",    "down",    "up",      "down",  "up",             // double right
      "move",                                                     // mover
      "wheel",                                                    // rolar
      "keydown", "keydown", "keydown", "keyup", "keyup", "keyup"  // tecla
  };
  ASSERT_GE(actions.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + expected.size()), expected);
  EXPECT_EQ(inputs[4].message.Key, "right");
  const auto& wheel = inputs[3 + 6].message;
  // Three steps of 120 each: -3 * 120 = -360. The wheel acts at the middle of the 1600x900 screen,
  // 800 and 450, and not at 5, 6 where the pointer was last moved.
  EXPECT_EQ(wheel.Delta, -360);
  EXPECT_EQ(wheel.X, 800);
  EXPECT_EQ(wheel.Y, 450);
  // Keys go down in the order given and come up in reverse: Control is pressed first and released
  // last, while Escape is released first.
  EXPECT_EQ(inputs[3 + 7].message.Key, "ControlLeft");
  EXPECT_EQ(inputs[3 + 10].message.Key, "Escape");
  EXPECT_EQ(inputs[3 + 12].message.Key, "ControlLeft");

  std::string typedBack;
  bool sawEnter = false;
  for (std::size_t i = 3 + expected.size(); i < inputs.size(); ++i) {
    const auto& m = inputs[i].message;
    if (m.Action == "text") {
      EXPECT_LE(m.Text.size(), 24u) << m.Text;
      // In UTF-8 a byte of the form 10xxxxxx continues a character. "ç" is C3 A7: a piece starting
      // with A7 gives A7 & C0 = 80 and fails, while C3 gives C0 and passes.
      EXPECT_NE(static_cast<unsigned char>(m.Text[0]) & 0xC0, 0x80) << "a piece starts inside a character";
      typedBack += m.Text;
    } else if (m.Action == "keydown" && m.Key == "Enter") {
      // A line break travels as the Enter key and not as text. Its key release matches neither
      // branch and is passed over.
      sawEnter = true;
      typedBack += "\n";
    }
  }
  EXPECT_TRUE(sawEnter);
  EXPECT_EQ(typedBack, text);
}

TEST_F(DaemonRoad, ClipboardChatFilesAndDisconnect) {
  // Twelve chunks of 256 KiB and a last one of 123 bytes, so the short final chunk is covered. The
  // fixed seed gives the same bytes in each run, and their irregularity reveals a chunk lost or
  // out of place.
  std::string big(3 * 1024 * 1024 + 123, '\0');
  std::mt19937 random(7);
  for (auto& c : big)
    c = static_cast<char>(random());
  AgentScript script;
  script.remoteFiles = {{"/home/ana/relatorio.pdf", big}, {"/home/ana/curto.txt", "curto"}};
  auto agent = startAgent(script);
  connectLive();

  // Clipboard both ways.
  EXPECT_FALSE(ok({"clipboard"}).contains("copiado_ha_s"));
  ok({"clipboard", "olá", "<mundo>"});
  ASSERT_TRUE(agent->waitUntil([](const auto& all) { return !ofType(all, "clipboard").empty(); }));
  // The tool joins its two words with a space, and the angle brackets arrive as they were typed.
  EXPECT_EQ(ofType(agent->received(), "clipboard")[0].message.Text, "olá <mundo>");
  agent->sendClipboard("copiado lá");
  Json clip = Json::object();
  for (int i = 0; i < 50 && clip.value("texto", "") != "copiado lá"; ++i)
    clip = ok({"clipboard"});
  EXPECT_EQ(clip["texto"], "copiado lá");
  EXPECT_EQ(clip["copiado_ha_s"], 0);

  // Chat keeps both sides in order.
  agent->sendChat("bom dia");
  Json chat = Json::object();
  // On the first round the object has no such key. Reading it creates a null, whose size is 0, so
  // the loop starts.
  for (int i = 0; i < 50 && chat["mensagens"].size() < 1; ++i)
    chat = ok({"chat"});
  // Sending a line also returns the conversation, so this single answer holds both sides in order.
  chat = ok({"chat", "tudo", "certo?"});
  ASSERT_EQ(chat["mensagens"].size(), 2u);
  EXPECT_EQ(chat["mensagens"][0]["de"], "computador");
  EXPECT_EQ(chat["mensagens"][1]["de"], "tecnico");
  EXPECT_EQ(chat["mensagens"][1]["texto"], "tudo certo?");
  EXPECT_EQ(chat["mensagens"][1]["hora"].get<std::string>().size(), 8u);

  // Folder listings, and the far end's refusal.
  Json listing = ok({"arquivos", "/home/ana"});
  EXPECT_EQ(listing["path"], "/home/ana");
  EXPECT_EQ(listing["entries"][0]["name"], "notas.txt");
  EXPECT_FALSE(listing.contains("type"));
  EXPECT_EQ(failing({"arquivos", "/sem/acesso"})["error"], "não foi possível abrir a pasta");

  // Upload: 3 MiB and more, byte for byte through the window.
  writeFile(session_.home().file("grande.bin"), big);
  Json sent = ok({"enviar", "grande.bin"});
  EXPECT_EQ(sent["arquivo"], "grande.bin");
  EXPECT_EQ(sent["bytes"], big.size());
  EXPECT_EQ(sent["pasta_remota"], "/root/Downloads/Tembrix Remote");
  EXPECT_EQ(agent->uploads()["grande.bin"], big);
  EXPECT_EQ(failing({"enviar", session_.home().path()})["error"], "não é um arquivo comum");
  writeFile(session_.home().file("vazio"), "");
  // An empty file has no content to send, yet the upload must still finish and report 0 bytes.
  EXPECT_EQ(ok({"enviar", "vazio"})["bytes"], 0);

  // Download into a folder: the name is the one asked for, not the far end's "../../fora-da-pasta".
  std::string folder = session_.home().file("recebidos");
  mkdir(folder.c_str(), 0700);
  Json fetched = ok({"baixar", "/home/ana/relatorio.pdf", "-o", folder});
  EXPECT_EQ(fetched["arquivo"], folder + "/relatorio.pdf");
  EXPECT_EQ(fetched["bytes"], big.size());
  EXPECT_EQ(readFile(folder + "/relatorio.pdf"), big);
  EXPECT_NE(access(session_.home().file("fora-da-pasta").c_str(), F_OK), 0);
  // An explicit destination file is replaced.
  std::string target = session_.home().file("existente.txt");
  // The old content is longer than the five new bytes, so writing over it without cutting the file
  // would leave a visible tail.
  writeFile(target, "conteúdo antigo e mais longo");
  ok({"baixar", "/home/ana/curto.txt", "-o", target});
  EXPECT_EQ(readFile(target), "curto");
  // rfind with position 0 tests how the text begins. A remote path ending in a slash leaves no
  // name for the local file.
  EXPECT_EQ(failing({"baixar", "/home/ana/", "-o", folder})["error"].get<std::string>().rfind(
                "o caminho remoto não termina num nome de arquivo", 0),
            0u);
  EXPECT_EQ(failing({"baixar", "/nao/existe.txt", "-o", folder})["error"],
            "Não foi possível abrir o arquivo.");
  // Nothing but the finished files is left in the folder.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"relatorio.pdf"});

  EXPECT_EQ(failing({"monitor", "2"})["error"], "o computador remoto tem 1 monitor(es)");

  // Taken while the daemon is still there, because the test has to wait for that very process
  // after the disconnect.
  pid_t daemon = session_.daemonPid();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(ok({"desconectar"})["ok"], true);
  // The answer to the command can come before the daemon has finished, so the test waits for its
  // end before it looks for the socket.
  reapDescendant(daemon);
  EXPECT_NE(access(session_.socketPath().c_str(), F_OK), 0) << "the daemon removes its socket";
  EXPECT_EQ(failing({"status"})["error"],
            "nenhuma sessão aberta: conecte pelo app Tembrix Remote do computador (a CLI usa a sessão da "
            "janela, sem login) ou use varnelo conectar <ID>");
  // With no daemon the two errors differ: status also points to the session in the app's window,
  // while this command names just the tool's own connect.
  EXPECT_EQ(failing({"arquivos"})["error"], "nenhuma sessão aberta: use varnelo conectar <ID>");
}

TEST_F(DaemonRoad, OversizedDownloadFailsAndLeavesNothing) {
  AgentScript script;
  script.remoteFiles = {{"/tmp/a.txt", "quatro"}};
  // Makes the far end send more than the size it announced. The download has to fail on that, and
  // neither a finished nor a partial file may stay.
  script.downloadSurplus = 10;
  auto agent = startAgent(script);
  connectLive();
  std::string folder = session_.home().file("destino");
  mkdir(folder.c_str(), 0700);
  EXPECT_EQ(failing({"baixar", "/tmp/a.txt", "-o", folder})["error"],
            "o arquivo recebido é maior que o anunciado");
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(ok({"status"})["state"], "ao vivo") << "the session goes on";
}

TEST_F(DaemonRoad, UploadKeepsOneMebibyteInFlight) {
  auto agent = startAgent();
  connectLive();
  agent->holdUploadAcks();
  std::string bytes(3 * 1024 * 1024 + 10, 'u');
  writeFile(session_.home().file("janela.bin"), bytes);
  // The command cannot finish while the acknowledgements are held, so it runs on another thread
  // and its result is collected after their release.
  auto upload = std::async(std::launch::async, [&] { return session_.varnelo({"enviar", "janela.bin"}); });
  // Four chunks of 256 KiB fill the window; the fifth waits for an acknowledgement.
  for (int i = 0; i < 200 && agent->uploadChunks() < 4; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(agent->uploadChunks(), 4);
  // 4 * 256 KiB is exactly 1 MiB. The pause gives a fifth chunk time to show up, so that an
  // unchanged count means the sender is really waiting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->uploadChunks(), 4);
  // Must come before get(), which would otherwise wait for an upload that cannot move on.
  agent->releaseUploadAcks();
  ToolRun done = upload.get();
  EXPECT_EQ(done.exitCode, 0) << done.out;
  EXPECT_EQ(agent->uploads()["janela.bin"], bytes);
}

TEST_F(DaemonRoad, WrongPasswordFailsAtOnce) {
  auto agent = startAgent();
  auto started = Clock::now();
  ToolRun run = session_.connect(machineId_, "11112222");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.json()["state"], "falhou");
  EXPECT_EQ(run.json()["error"], "senha incorreta");
  EXPECT_LT(Clock::now() - started, 30s) << "no 75 s wait for a password that cannot work";
}

TEST_F(DaemonRoad, RefusedApprovalFails) {
  AgentScript script;
  script.approval = Approval::Refuse;
  auto agent = startAgent(script);
  ToolRun run = session_.connect(machineId_, password_);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.json()["state"], "falhou");
  EXPECT_EQ(run.json()["error"], "A pessoa no computador recusou o acesso.");
}

TEST_F(DaemonRoad, AiPermissionSwitchedOffInTheCloud) {
  auto account = server_->createAccount({.email = "ia@tembrix.test", .aiAllowed = false});
  // Uses the new account's token, so this test has a harness of its own; the fixture's session_
  // stays unused.
  SessionHarness session(*server_, account.token);
  auto agent = startAgent();
  ToolRun run = session.connect(machineId_, password_);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.json()["state"], "falhou");
  EXPECT_EQ(run.json()["error"], "o controle por IA exige autorização ativa da sua conta na nuvem");
  // The relay never saw a join for this machine.
  EXPECT_EQ(agent->received().size(), 0u);

  // Switched off while live: the daemon refuses every command, status included, so routing no
  // longer sees a session of its own.
  server_->setAiAllowed(account.email, true);
  ToolRun again = session.connect(machineId_, password_);
  ASSERT_EQ(again.exitCode, 0) << again.out;
  server_->setAiAllowed(account.email, false);
  ToolRun click = session.varnelo({"clicar", "1", "1"});
  EXPECT_EQ(click.exitCode, 1);
  EXPECT_EQ(click.json()["error"].get<std::string>().rfind("nenhuma sessão aberta: conecte pelo app", 0), 0u);
  // Chat is served just by the daemon, so its refusal reaches the user as it is. The click above
  // first has to be routed, finds no session and reports that instead.
  ToolRun chat = session.varnelo({"chat", "oi"});
  EXPECT_EQ(chat.json()["error"], "o controle por IA exige autorização ativa da sua conta na nuvem");
  // Still empty although a session went live, so received() leaves out the exchange that opens
  // one. A click or chat line that got through would show here.
  EXPECT_TRUE(agent->received().empty()) << "nothing reached the far end";
}

TEST_F(DaemonRoad, RelayDropEndsTheSessionAndANewConnectIsNotBlocked) {
  auto agent = startAgent();
  connectLive();
  // The relay drops the viewer once the agent's sixth message (pake, auth_ok, pake_ok, screen,
  // frame, this frame) has passed.
  server_->setFaults(
      {{"close", {{{"side", "viewer"}, {"when", "message"}, {"from", "agent"}, {"index", 6}}}}});
  agent->sendFrame("\xFF\xD8 derruba \xFF\xD9");
  Json ended = statusOnce("encerrado");
  EXPECT_EQ(ended["state"], "encerrado");
  EXPECT_EQ(ended["error"], "a conexão foi encerrada");
  Json click = failing({"clicar", "1", "1"});
  EXPECT_EQ(click["error"], "a conexão foi encerrada");
  EXPECT_EQ(click["origem"], "cli");

  // The fault must go first, or it would cut the new viewer's connection in the same way. That the
  // connect then works also shows that an ended session does not count as one already open.
  server_->clearFaults();
  connectLive();
}

TEST_F(DaemonRoad, TamperedMessageEndsTheSession) {
  auto agent = startAgent();
  connectLive();
  // Bit 100 lies in byte 12 (100 / 8), inside the message that carries the 200-byte frame sent
  // next.
  server_->setFaults({{"binary", {{{"from", "agent"}, {"index", 3}, {"action", "flip"}, {"bit", 100}}}}});
  agent->sendFrame(std::string(200, 'j'));
  // Altered data ends in "falhou", while a connection that is merely dropped ends in "encerrado".
  Json failed = statusOnce("falhou");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "a conexão foi adulterada no caminho e foi encerrada por segurança");
}

}  // namespace
}  // namespace vn::testing

namespace vn::testing {
namespace {

// Runs the daemon directly as a child of the test, without the launcher, so that its exit code and
// error output can be read.
class DirectDaemon : public DaemonRoad {
 protected:
  std::unique_ptr<Process> startDaemon(const std::string& record) {
    ProcessOptions options;
    // The ID comes from the fixture, so startAgent() must have run or machineId_ must have been
    // set by hand.
    options.args = {buildPath("cmd/varnelo/varnelo"), "__sessao", machineId_};
    options.env = session_.environment();
    options.pipeStdin = true;
    auto daemon = std::make_unique<Process>(options);
    // The startup record, secrets included, goes through standard input and not the command line.
    // Closing the pipe afterwards tells the daemon that nothing more will come.
    daemon->writeStdin(record);
    daemon->closeStdin();
    return daemon;
  }
};

TEST_F(DirectDaemon, WaitsForApprovalAndRefusesCommandsMeanwhile) {
  AgentScript script;
  // Nobody answers the permission question, so the session stays in its waiting state for as long
  // as the test needs.
  script.approval = Approval::Silent;
  auto agent = startAgent(script);
  // The relay address ends in an extra slash here, which the daemon has to cope with to reach the
  // waiting state below.
  Json record{{"relay", server_->relayUrl() + "/"},
              {"token", server_->owner().token},
              {"key", server_->accessKey()},
              {"password", password_}};
  auto daemon = startDaemon(record.dump());
  Json waiting = statusOnce("aguardando permissão");
  // Waiting is not a failure: ok is true, and the error field carries the hint for the user. A
  // command sent meanwhile does fail, with the same text.
  EXPECT_EQ(waiting["ok"], true);
  EXPECT_EQ(waiting["error"], "a pessoa no computador remoto precisa clicar em Permitir");

  Json click = failing({"clicar", "1", "1"});
  EXPECT_EQ(click["state"], "aguardando permissão");
  EXPECT_EQ(click["error"], "a pessoa no computador remoto precisa clicar em Permitir");

  EXPECT_EQ(ok({"desconectar"})["ok"], true);
  EXPECT_EQ(daemon->exitCode(5s), 0);
  daemon->drain();
  EXPECT_NE(daemon->stderrText().find("estado: encerrado encerrada por você"), std::string::npos)
      << daemon->stderrText();
  EXPECT_EQ(daemon->stderrText().find(password_), std::string::npos) << "no secret in the log";
}

TEST_F(DirectDaemon, AnUnreadableStartupRecordEndsTheDaemon) {
  // No agent runs in this test, so the ID is set by hand; the daemon still takes it as an
  // argument.
  machineId_ = nextMachineId();
  auto daemon = startDaemon("sem segredos");
  EXPECT_EQ(daemon->exitCode(5s), 1);
  daemon->drain();
  EXPECT_NE(daemon->stderrText().find("segredos ausentes"), std::string::npos);
  EXPECT_NE(access(session_.socketPath().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vn::testing

// --- a hostile local user, a retrying script, a full disk, a far end that misbehaves ---------

namespace vn::testing {
namespace {

// Runs `body` in a child process as another user (nobody); true when it exited 0. The parent has
// other threads, so `body` may only make system calls (nothing that allocates); a child that has
// not ended within 10 s is killed and reaped.
bool asAnotherUser(const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The group changes first, because after giving up root the process may no longer change it.
    // _exit leaves out the exit handlers and buffered output copied from the parent. Code 10 makes
    // a failed switch count as false.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(10ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

// The number of permission questions the cloud has had for this account, or 0 when it has none on
// record. The total keeps growing, so tests compare two readings.
int aiChecks(DevServer& server, const std::string& email) {
  Json counts = server.state()["aiChecks"];
  return counts.is_object() ? counts.value(email, 0) : 0;
}

using Hostile = DaemonRoad;

TEST_F(Hostile, ScreenshotNeverWritesThroughAnotherUsersFolderOrALink) {
  auto agent = startAgent();
  connectLive();
  const std::string victim = session_.home().file("meu-documento.txt");
  writeFile(victim, "não mexa");
  // A known mode, different from the 0600 that screenshots get, so that a change of mode through
  // the link would show at the end.
  chmod(victim.c_str(), 0644);

  // A link of mine at a named path is refused, not followed and not replaced.
  const std::string link = session_.home().file("link.jpg");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  Json refused = failing({"tela", "-o", link});
  EXPECT_EQ(refused["error"], "não é um arquivo comum: " + link);
  EXPECT_EQ(readFile(victim), "não mexa");

  // The first half needs no second user, so it has already been checked when the test is skipped
  // here.
  if (getuid() != 0) GTEST_SKIP() << "the second user needs root to be made";
  // A shared temporary folder in which another user made our private folder and put a link in it.
  char shared[] = "/tmp/varnelo-compartilhada-XXXXXX";
  ASSERT_NE(mkdtemp(shared), nullptr);
  // mkdtemp makes a folder for its owner alone. This opens it to everyone, with the sticky bit, as
  // a shared temporary folder usually is.
  chmod(shared, 01777);
  const std::string planted = std::string(shared) + "/varnelo-" + std::to_string(getuid());
  const std::string plantedLink = planted + "/varnelo-tela.jpg";
  // The paths are built before the fork, so the child makes just system calls. The chmod after
  // mkdir is needed because the umask can take bits away from 0777.
  ASSERT_TRUE(asAnotherUser([&] {
    return mkdir(planted.c_str(), 0777) == 0 && chmod(planted.c_str(), 0777) == 0 &&
           symlink(victim.c_str(), plantedLink.c_str()) == 0;
  }));
  session_.setEnv("TMPDIR", shared);
  // Without -o the tool picks its own place under TMPDIR, which is now the folder planted by the
  // other user.
  Json answer = failing({"tela"});
  EXPECT_EQ(answer["error"], "pasta temporária insegura: " + planted);
  EXPECT_EQ(readFile(victim), "não mexa");
  struct stat info {};
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::filesystem::remove_all(shared);
}

TEST_F(Hostile, AFrameThatIsNoJpegIsNeverSaved) {
  auto agent = startAgent();
  connectLive();
  agent->sendFrame("<html>não é imagem</html>");
  // The first frame has no JPEG start at all; this one has the opening bytes FF D8 but lacks the
  // closing FF D9. Neither may replace the good frame received before.
  agent->sendFrame("\xFF\xD8 só o começo");
  std::string shot = session_.home().file("tela.jpg");
  ok({"tela", "-o", shot});
  EXPECT_EQ(readFile(shot), AgentScript{}.firstFrame);
}

TEST_F(Hostile, DaemonOnlyCommandsRefuseASessaoOfAnotherMachine) {
  auto agent = startAgent();
  connectLive();
  writeFile(session_.home().file("up.bin"), "dados");
  const std::string other = "111122223333";
  // Disconnect comes last in the list: had it been obeyed despite the wrong ID, the checks after
  // the loop would find no session.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"enviar", "up.bin", "--sessao", other},
                                             {"chat", "oi", "--sessao", other},
                                             {"desconectar", "--sessao", other}}) {
    Json refused = failing(args);
    EXPECT_EQ(refused["error"],
              "a sessão aberta é com outro computador (ID " + machineId_ + "), não com " + other)
        << args[0];
  }
  EXPECT_TRUE(agent->received().empty()) << "nothing reached the far end";
  // With the right ID the command goes through. A single message in the chat also proves that the
  // refused "oi" was not stored.
  EXPECT_EQ(ok({"chat", "oi", "--sessao", machineId_})["mensagens"].size(), 1u);
  EXPECT_EQ(ok({"status"})["state"], "ao vivo");
}

TEST_F(Hostile, TypingStopsWhenTheClientHasGone) {
  auto agent = startAgent();
  connectLive();
  // 400 pieces take six seconds of pauses; the client gives up after a fraction of that.
  cli::AskOptions options;
  Json request{{"cmd", "type"}, {"text", std::string(16 * 400, 'x')}};
  // The client's limit is 400 ms. At about 15 ms per piece (6 s for 400) some 27 pieces go out
  // before it leaves, well under the 100 allowed below.
  auto answer = cli::askAt(session_.socketPath(), std::chrono::milliseconds(400), request, options);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  auto typed = [&] { return ofType(agent->received(), "input").size(); };
  // Lets pieces already on their way arrive before the first count. If typing went on, the second
  // that follows would add more than 60.
  std::this_thread::sleep_for(500ms);
  const std::size_t soon = typed();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(typed(), soon) << "no piece after the client left";
  EXPECT_LT(soon, 100u);
}

TEST_F(Hostile, AiPermissionWithdrawnLeavesTheSessionReachable) {
  auto account = server_->createAccount({.email = "retirada@tembrix.test", .aiAllowed = true});
  SessionHarness session(*server_, account.token);
  auto agent = startAgent();
  ASSERT_EQ(session.connect(machineId_, password_).exitCode, 0);
  const pid_t daemon = session.daemonPid();
  ASSERT_GT(daemon, 0);
  // Compared further down as the beginning of the later log: new lines may be added, but a second
  // connect must not empty or replace the file of a running daemon.
  const std::string logBefore = readFile(session.home().file("cfg/sessao.log"));
  server_->setAiAllowed(account.email, false);

  ToolRun again = session.connect(machineId_, password_);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.json()["error"],
            "já existe uma sessão aberta (ID " + machineId_ + "): use varnelo desconectar antes");
  EXPECT_EQ(session.daemonPid(), daemon) << "the live daemon keeps its socket";
  EXPECT_EQ(readFile(session.home().file("cfg/sessao.log")).rfind(logBefore, 0), 0u)
      << "the log is not emptied";

  // Disconnect works without the permission, otherwise a user who lost it could not end the open
  // session.
  ToolRun ended = session.varnelo({"desconectar"});
  EXPECT_EQ(ended.exitCode, 0) << ended.out;
  ASSERT_TRUE(reapDescendant(daemon));
  EXPECT_NE(access(session.socketPath().c_str(), F_OK), 0);
}

TEST_F(Hostile, OneCommandAsksTheCloudOnce) {
  auto account = server_->createAccount({.email = "uma-vez@tembrix.test", .aiAllowed = true});
  SessionHarness session(*server_, account.token);
  auto agent = startAgent();
  ASSERT_EQ(session.connect(machineId_, password_).exitCode, 0);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"tela", "-o", session.home().file("t.jpg"), "--esperar=300"}, {"clicar", "5", "5"}, {"status"}}) {
    // Connecting may have asked the cloud too, so the test looks at the difference around one
    // command. The screenshot that waits for a still screen may not ask more than the others.
    const int before = aiChecks(*server_, account.email);
    ToolRun run = session.varnelo(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(aiChecks(*server_, account.email) - before, 1) << args[0];
  }
  // A withdrawn permission shows at the very next command.
  server_->setAiAllowed(account.email, false);
  EXPECT_EQ(session.varnelo({"chat"}).json()["error"],
            "o controle por IA exige autorização ativa da sua conta na nuvem");
}

TEST_F(Hostile, TerminationSignalEndsTheDaemonInOrder) {
  auto agent = startAgent();
  connectLive();
  const pid_t daemon = session_.daemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  auto status = reapDescendant(daemon);
  ASSERT_TRUE(status);
  // The daemon handles the signal and exits by itself with 0; a process killed by SIGTERM would
  // not count as exited.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(access(session_.socketPath().c_str(), F_OK), 0) << "the socket goes with the daemon";
  std::string log = readFile(session_.home().file("cfg/sessao.log"));
  EXPECT_NE(log.find("sinal SIGTERM recebido: encerrando"), std::string::npos) << log;
  EXPECT_NE(log.find("estado: encerrado encerrada por um sinal de término"), std::string::npos) << log;
  const std::string last = "sessão em segundo plano terminada\n";
  // Keeps the subtraction below from wrapping around when the log is shorter than the line
  // expected at its end.
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;

  // The next launch keeps the old log beside the new one.
  connectLive();
  EXPECT_EQ(readFile(session_.home().file("cfg/sessao.log.1")), log);
}

TEST_F(Hostile, AFailedLocalWriteEndsTheDownloadAtOnce) {
  AgentScript script;
  script.remoteFiles = {{"/tmp/grande.bin", std::string(2 * 1024 * 1024, 'g')}};
  auto agent = startAgent(script);
  // The daemon inherits a 1 MiB file size limit: its writes past that fail as on a full disk.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Just the soft limit is lowered. The hard one stays, because a process without privileges could
  // not raise it again and the limit could not be restored below.
  rlimit small{1024 * 1024, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  ToolRun connected = session_.connect(machineId_, password_);
  // Resource limits pass to child processes, so the daemon keeps the small one while the test gets
  // its own back. This comes before the check of the result, so a failed connect does not leave
  // the test limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_EQ(connected.exitCode, 0) << connected.out;

  std::string folder = session_.home().file("destino");
  mkdir(folder.c_str(), 0700);
  Json failed = failing({"baixar", "/tmp/grande.bin", "-o", folder});
  // Writing past the limit also raises SIGXFSZ, which ends a process by default. The daemon must
  // survive that signal to report this error and keep the session going.
  EXPECT_EQ(failed["error"],
            "não foi possível gravar o arquivo neste computador: " + std::string(strerror(EFBIG)));
  EXPECT_TRUE(agent->waitUntil([](const auto& all) {
    for (const auto& r : ofType(all, "download"))
      if (r.message.Action == "cancel") return true;
    return false;
  })) << "the agent is told to stop";
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(ok({"status"})["state"], "ao vivo");
}

TEST_F(Hostile, AnUploadCutOffByTheEndOfTheSessionSaysSoAtOnce) {
  auto agent = startAgent();
  connectLive();
  agent->holdUploadAcks();
  writeFile(session_.home().file("cortado.bin"), std::string(3 * 1024 * 1024, 'c'));
  auto upload = std::async(std::launch::async, [&] {
    return session_.varnelo({"enviar", "cortado.bin"}, "", 15s);
  });
  for (int i = 0; i < 200 && agent->uploadChunks() < 4; ++i)
    std::this_thread::sleep_for(25ms);
  // The window is full, so the upload is now waiting for an acknowledgement that will not come.
  // What ends it is the loss of the session.
  ASSERT_EQ(agent->uploadChunks(), 4);
  agent.reset();  // the far end goes away; the relay ends the session
  ToolRun cut = upload.get();
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_EQ(cut.json()["error"], "sessão encerrada") << cut.out;
}

TEST_F(Hostile, TheChatKeepsTheAgentsBounds) {
  auto agent = startAgent();
  connectLive();
  agent->sendChat(std::string(2500, 'l'));
  for (int i = 0; i < 204; ++i)
    agent->sendChat("linha " + std::to_string(i));
  Json chat = Json::object();
  // The emptiness test comes first because back() needs at least one element, and on the first
  // round the list does not exist yet.
  for (int i = 0; i < 100 && (chat["mensagens"].empty() || chat["mensagens"].back()["texto"] != "linha 203");
       ++i) {
    chat = ok({"chat"});
    std::this_thread::sleep_for(20ms);
  }
  // 1 long line and 204 short ones make 205. Keeping the newest 200 drops the long line and "linha
  // 0" to "linha 3", so "linha 4" is now the first.
  ASSERT_EQ(chat["mensagens"].size(), 200u);
  EXPECT_EQ(chat["mensagens"][0]["texto"], "linha 4");
  // Kept while it was among the newest 200: cut to 2,000 characters.
  agent->sendChat(std::string(2500, 'z'));
  for (int i = 0; i < 100 && chat["mensagens"].back()["texto"].get<std::string>()[0] != 'z'; ++i)
    chat = ok({"chat"});
  EXPECT_EQ(chat["mensagens"].back()["texto"], std::string(2000, 'z'));
}

TEST_F(Hostile, AHiddenDownloadFileLeftByADeadDaemonIsRemovedAtTheNextStart) {
  auto agent = startAgent();
  // A file has to be listed in sessao.downloads and also carry the hidden download name to be
  // removed. The other file is listed in its turn too, but its ordinary name protects it.
  const std::string stale = session_.home().file(".varnelo-download-AbC123");
  const std::string foreign = session_.home().file("relatorio.txt");
  writeFile(stale, "meio arquivo");
  writeFile(foreign, "meu");
  for (const auto& [named, removed] :
       std::vector<std::pair<std::string, bool>>{{foreign, false}, {stale, true}}) {
    writeFile(session_.home().file("cfg/sessao.downloads"), named);
    connectLive();
    EXPECT_EQ(access(named.c_str(), F_OK) != 0, removed) << named;
    // The list goes in both rounds, even when the file it names was left in place.
    EXPECT_NE(access(session_.home().file("cfg/sessao.downloads").c_str(), F_OK), 0);
    // The cleanup happens as a daemon starts, so this one has to end before the next round
    // connects again.
    session_.endDaemon();
  }
}

}  // namespace
}  // namespace vn::testing
