// The command-line tool driving a session open in the application, end to end: the devtools relay
// and cloud, the real varnelo-agent sharing a private X server (approved through its loopback
// interface), the application's account store signed in against that cloud with its token in a real
// keyring, a session model on the native page, the command-line bridge on its socket, and the real
// `varnelo` program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImageReader>
#include <QSettings>
#include <cstdlib>
#include <thread>

#include "foundation/account_store.h"
#include "foundation/keychain.h"
#include "sessionwindow/cli_bridge.h"
#include "sessionwindow/page/native_page.h"
#include "sessionwindow/session_model.h"
#include "tests/app/keychain_sync.h"
#include "tests/native/x_client.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/real_agent.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace vn::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const char kPermissionText[] = "O controle por IA exige autorização ativa da sua conta na nuvem.";
const char kSwitchedOffText[] =
    "o acesso da linha de comando está desligado nos Ajustes do Tembrix Remote (Linha de comando)";

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Runs the Qt event loop until `condition` holds or `limit` passes.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

struct ToolRun {
  int exit = -1;
  Json answer = Json::object();
};

class CLIOnAppSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new Xvfb(1024, 768);
    server_ = new DevServer();
    static TempDir settings;
    static int argc = 1;
    static char name[] = "cliapp_e2e";
    static char* argv[] = {name, nullptr};
    QCoreApplication::setOrganizationName(QStringLiteral("Tembrix Test"));
    QCoreApplication::setApplicationName(QStringLiteral("cliapp"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, q(settings.path()));
    new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete display_;
  }

  void SetUp() override {
    QSettings settings;
    settings.setValue(QStringLiteral("relay"), q(server_->relayUrl()));
    settings.remove(CLIBridge::enabledKey);
    settings.sync();

    email_ = "ia-" + std::to_string(getpid()) + "@tembrix.test";
    const DevAccount account =
        server_->createAccount({.email = email_, .role = "tecnico", .aiAllowed = true});
    token_ = account.token;
    Keychain::saveSession(q(token_));
    ASSERT_EQ(keychain_sync::session(), q(token_)) << "the keyring holds the session";
    AccountStore::shared().restore();
    ASSERT_TRUE(pumpUntil([] { return AccountStore::shared().stage() == AccountStore::Stage::signedIn(); }));

    ASSERT_TRUE(agent_.start(display_->display(), *server_));

    ::setenv("VARNELO_APP_SOCKET", dir_.file("cli.sock").c_str(), 1);
    CLIBridge::shared().start();
    ASSERT_TRUE(CLIBridge::shared().listening());
  }

  void TearDown() override {
    CLIBridge::shared().stop();
    ::unsetenv("VARNELO_APP_SOCKET");
    if (model_) model_->stop();
    model_.reset();
    agent_.stop();
  }

  // A session window's model on the native page, connected, approved and showing the screen.
  void openSession() {
    model_ = std::make_unique<SessionModel>([] { return makeNativeSessionPage(); });
    model_->start(SessionConfig(q(server_->relayUrl()), q(server_->accessKey()), q(agent_.machineId()),
                                q(agent_.password()), q(token_), false));
    ASSERT_TRUE(pumpUntil([&] { return agent_.asking(); })) << agent_.status().dump();
    ASSERT_TRUE(agent_.approve(true));
    ASSERT_TRUE(pumpUntil([&] { return model_->isLiveForCLI(); }));
  }

  // One run of the real tool, the main thread serving the bridge meanwhile.
  ToolRun tool(std::vector<std::string> words) {
    ProcessOptions options;
    options.args = {buildPath("cmd/varnelo/varnelo")};
    options.args.insert(options.args.end(), words.begin(), words.end());
    options.env = {{"HOME", dir_.file("home")},
                   {"TMPDIR", dir_.path()},
                   {"VARNELO_HOME", dir_.file("cfg")},
                   {"VARNELO_APP_SOCKET", dir_.file("cli.sock")},
                   {"VARNELO_ACTION_STAMP", dir_.file("stamp")}};
    Process process(options);
    std::optional<int> exit;
    EXPECT_TRUE(pumpUntil([&] { return (exit = process.exitCode(0ms)).has_value(); }, 30s));
    if (!exit) process.kill();
    process.drain();
    Json answer = Json::parse(process.stdoutText(), nullptr, false);
    if (!answer.is_object()) {
      ADD_FAILURE() << "no answer from varnelo " << words.front() << ": " << process.stdoutText() << " / "
                    << process.stderrText();
      answer = Json::object();
    }
    return {exit.value_or(-1), std::move(answer)};
  }

  std::string remoteClipboard() {
    return run({.args = {"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                .env = {{"DISPLAY", display_->display()}}},
               5s)
        .out;
  }

  static Xvfb* display_;
  static DevServer* server_;
  TempDir dir_;
  LiveAgent agent_;
  std::string email_, token_;
  std::unique_ptr<SessionModel> model_;
};

Xvfb* CLIOnAppSession::display_ = nullptr;
DevServer* CLIOnAppSession::server_ = nullptr;

TEST_F(CLIOnAppSession, TheToolDrivesTheSessionUntilPermissionAndSettingSayNo) {
  XClient client(display_->display());
  client.fill(0, 0, client.width(), client.height(), 0x306090);
  openSession();
  if (HasFatalFailure()) return;

  ToolRun status = tool({"status"});
  EXPECT_EQ(status.exit, 0) << status.answer.dump();
  EXPECT_EQ(status.answer.value("origem", ""), "app");
  EXPECT_EQ(status.answer.value("id", ""), agent_.machineId());
  EXPECT_EQ(status.answer.value("state", ""), "ao vivo");
  EXPECT_EQ(status.answer.value("width", 0), 1024);
  EXPECT_EQ(status.answer.value("sessoes", Json::array()).size(), 1u);

  // A click lands on the X client at that pixel, and the badge shows while commands arrive.
  client.drain();
  ToolRun click = tool({"clicar", "100", "200"});
  EXPECT_EQ(click.exit, 0) << click.answer.dump();
  EXPECT_EQ(click.answer.value("origem", ""), "app");
  EXPECT_TRUE(model_->aiActive());
  EXPECT_TRUE(client.leftClickArrivesAt(100, 200));

  // Longer than one piece, with accents that take two bytes each.
  const std::string text = "olá, mundo técnico! Ação rápida";
  client.drain();
  ToolRun typed = tool({"digitar", text});
  EXPECT_EQ(typed.exit, 0) << typed.answer.dump();
  EXPECT_EQ(typed.answer.value("caracteres", 0), 31);
  auto keys = client.collect([&](const auto& events) {
    std::vector<XEvent> copy = events;
    return XClient::typedText(copy) == text;
  });
  EXPECT_EQ(XClient::typedText(keys), text);

  // A still screen after the actions, as a JPEG of the remote size.
  const std::string shot = dir_.file("tela.jpg");
  ToolRun screenshot = tool({"tela", "--esperar", "-o", shot});
  EXPECT_EQ(screenshot.exit, 0) << screenshot.answer.dump();
  EXPECT_EQ(screenshot.answer.value("path", ""), shot);
  EXPECT_EQ(screenshot.answer.value("width", 0), 1024);
  EXPECT_EQ(screenshot.answer.value("height", 0), 768);
  EXPECT_TRUE(screenshot.answer.contains("estavel"));
  QImageReader reader(q(shot));
  EXPECT_EQ(reader.format(), "jpeg");
  EXPECT_EQ(reader.size(), QSize(1024, 768));

  // The clipboard both ways, with xclip as the other program on the remote display.
  ToolRun put = tool({"clipboard", "do técnico"});
  EXPECT_EQ(put.exit, 0) << put.answer.dump();
  EXPECT_TRUE(pumpUntil([&] { return remoteClipboard() == "do técnico"; }, 10s)) << remoteClipboard();
  {
    Process xclip({.args = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"},
                   .env = {{"DISPLAY", display_->display()}},
                   .pipeStdin = true});
    xclip.writeStdin("da máquina");
    xclip.closeStdin();
    ToolRun got;
    for (int attempt = 0; attempt < 20 && got.answer.value("texto", "") != "da máquina"; ++attempt) {
      pumpUntil([] { return false; }, 250ms);
      got = tool({"clipboard"});
    }
    EXPECT_EQ(got.answer.value("texto", ""), "da máquina") << got.answer.dump();
    EXPECT_EQ(got.answer.value("origem", ""), "app");
  }

  // The cloud withdraws the permission: the next command is refused.
  server_->setAiAllowed(email_, false);
  client.drain();
  ToolRun refused = tool({"clicar", "10", "10"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.answer.value("ok", true), false);
  EXPECT_EQ(refused.answer.value("desligado", false), true);
  EXPECT_EQ(refused.answer.value("error", ""), kPermissionText);
  EXPECT_EQ(refused.answer.value("origem", ""), "app");
  EXPECT_TRUE(client.collectFor(300ms).empty()) << "nothing reached the remote screen";

  // "Linha de comando" switched off: the bridge says so, even for status.
  server_->setAiAllowed(email_, true);
  QSettings().setValue(CLIBridge::enabledKey, false);
  ToolRun off = tool({"status"});
  EXPECT_EQ(off.exit, 1);
  EXPECT_EQ(off.answer.value("desligado", false), true);
  EXPECT_EQ(off.answer.value("error", ""), kSwitchedOffText);
  EXPECT_EQ(off.answer.value("origem", ""), "app");
}

}  // namespace
}  // namespace vn::testing
