// Tembrix Remote launched as the program launches it, with every emblem held still once the main
// window is up: what the idle application costs when it draws nothing. A terminating signal ends it
// at once; its embedded agent then sees its input pipe close and ends too.
#include <QApplication>
#include <QTimer>

#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/account_store.h"
#include "kit/kit.h"
#include "sessionwindow/cli_bridge.h"
#include "shell/lifecycle.h"
#include "shell/scenes.h"

namespace {

void holdStill() {
  // Orb declares no meta-object of its own, so it is told apart by its C++ type.
  for (QWidget* window : QApplication::topLevelWidgets())
    for (QWidget* widget : window->findChildren<QWidget*>())
      if (auto* orb = dynamic_cast<Orb*>(widget)) orb->setAnimated(false);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  lifecycle::configure(app);
  lifecycle::willFinishLaunching();
  SessionStore sessions;
  AgentController& agent = AgentController::shared();
  Scenes scenes(sessions, agent, AccountStore::shared());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&agent] { lifecycle::willTerminate(agent, CLIBridge::shared()); });
  scenes.openMain();
  QTimer::singleShot(0, &app, [] { lifecycle::didFinishLaunching(CLIBridge::shared()); });
  // The window builds its panels as it shows them; by then they are all up.
  QTimer::singleShot(0, &app, holdStill);
  QTimer::singleShot(1000, &app, holdStill);
  return app.exec();
}
