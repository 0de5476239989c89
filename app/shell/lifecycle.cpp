#include "shell/lifecycle.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <QGuiApplication>
#include <QSessionManager>
#include <QSettings>

#include "control/agent_controller.h"
#include "control/privacy.h"
#include "control/settings.h"
#include "control/updates.h"
#include "foundation/build_defaults.h"
#include "foundation/keychain.h"
#include "sessionwindow/cli_bridge.h"
#include "shell/app_icon.h"

namespace lifecycle {

void configure(QGuiApplication& app) {
  QCoreApplication::setOrganizationName(QStringLiteral("Tembrix"));
  QCoreApplication::setOrganizationDomain(QStringLiteral("quenta.com"));
  QCoreApplication::setApplicationName(QStringLiteral("Tembrix Remote"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Tembrix Remote"));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quenta.varnelo"));
  QGuiApplication::setWindowIcon(AppIcon::icon());
  app.setQuitOnLastWindowClosed(true);
  // Every text of the application is Portuguese; Qt's own dialogs and buttons (the file chooser, a
  // message box's "Cancelar") follow it instead of speaking English beside it.
  auto* qtTexts = new QTranslator(&app);
  if (qtTexts->load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qtbase"),
                    QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(qtTexts);
  else
    delete qtTexts;
  // A desktop session must not bring windows back after a restart: session windows only make sense
  // with settings that are handed over in memory, once.
  QObject::connect(&app, &QGuiApplication::saveStateRequest, &app,
                   [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
}

void willFinishLaunching() {
  QSettings settings;
  settings.setValue(defaults::quitAlwaysKeepsWindows, false);
  const std::optional<QString> relay = defaults::readText(settings, defaults::relay);
  if (!relay || relay->isEmpty()) settings.setValue(defaults::relay, BuildDefaults::relay());
  settings.sync();
  Privacy::wipe();
}

void didFinishLaunching(CLIBridge& bridge) {
  bridge.start();
  MacUpdates::shared().controller();
}

void willTerminate(AgentController& agent, CLIBridge& bridge) {
  agent.shutdown();
  bridge.stop();
  Privacy::wipe();
  // A sign-out or a forgotten password of the last moments still reaches the keyring, unless the
  // keyring hangs: quitting waits for it only briefly.
  Keychain::drain(Keychain::replyBound());
}

}  // namespace lifecycle
