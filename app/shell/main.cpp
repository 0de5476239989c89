// Tembrix Remote: the desktop application.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/account_store.h"
#include "kit/app_style.h"
#include "sessionwindow/cli_bridge.h"
#include "shell/lifecycle.h"
#include "shell/scenes.h"
#include "shell/single_instance.h"

namespace {

int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t written = write(quitPipe[1], &byte, 1);
}

// The desktop's request to end (log-out, a termination signal) runs the ordinary quit steps, so that
// the agent still gets its orderly stop.
void quitOnSignals(QApplication& app) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
    char byte;
    [[maybe_unused]] ssize_t got = read(quitPipe[0], &byte, 1);
    notifier->setEnabled(false);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaction(sig, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationVersion(QStringLiteral(TEMBRIX_VERSION));
  lifecycle::configure(app);

  // Decided before the launch steps: a second launch must not wipe or rewrite what the first uses.
  Scenes* shown = nullptr;
  SingleInstance instance(SingleInstance::defaultFolder());
  switch (instance.start([&shown] {
    if (shown) shown->openMain();
  })) {
    case SingleInstance::Role::handedOver:
      return 0;
    case SingleInstance::Role::unreachable:
      fprintf(stderr, "Tembrix Remote já está aberto, mas não respondeu.\n");
      return 1;
    case SingleInstance::Role::primary:
    case SingleInstance::Role::alone:
      break;
  }
  quitOnSignals(app);
  AppStyle::apply(app);

  lifecycle::willFinishLaunching();

  // Kept for the whole run; the agent controller and the account store are the shared ones.
  SessionStore sessions;
  AgentController& agent = AgentController::shared();
  Scenes scenes(sessions, agent, AccountStore::shared());
  shown = &scenes;
  QObject::connect(&agent, &AgentController::attentionRequested, &scenes, &Scenes::requestAttention);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&agent] { lifecycle::willTerminate(agent, CLIBridge::shared()); });

  scenes.openMain();
  QTimer::singleShot(0, &app, [] { lifecycle::didFinishLaunching(CLIBridge::shared()); });
  return app.exec();
}
