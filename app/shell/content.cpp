// What fills the windows: the main window's panels and the settings window come from the main
// window's library; a session window still shows the settings it received until its own content
// lands.
#include <QFormLayout>
#include <QLabel>

#include "control/session_store.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "mainwindow/environment.h"
#include "mainwindow/main_view.h"
#include "mainwindow/settings_view.h"
#include "shell/content.h"
#include "shell/scenes.h"

namespace {

MainEnvironment environmentOf(Scenes& scenes) {
  return {&scenes.sessions(), &scenes.agent(), &scenes.account(),
          [&scenes](const QUuid& id) { scenes.openSession(id); }, [&scenes] { scenes.openSettings(); }};
}

}  // namespace

QWidget* makeMainContent(Scenes& scenes, QWidget* parent) { return new MainView(environmentOf(scenes), parent); }

QWidget* makeSettingsContent(Scenes& scenes, QWidget* parent) {
  return new SettingsView(environmentOf(scenes), parent);
}

QWidget* makeSessionContent(Scenes&, const QUuid&, const SessionConfig& config, QWidget* parent) {
  auto* content = new QWidget(parent);
  content->setObjectName(QStringLiteral("sessionContent"));
  auto* form = new QFormLayout(content);
  auto* computer = new QLabel(Format::grouped(config.computerID, 3), content);
  computer->setObjectName(QStringLiteral("sessionComputer"));
  auto* relay = new QLabel(config.relay, content);
  relay->setObjectName(QStringLiteral("sessionRelay"));
  form->addRow(L("Computador"), computer);
  form->addRow(L("Servidor"), relay);
  // The password is never shown.
  form->addRow(L("Senha"), new QLabel(QStringLiteral("••••••••"), content));
  return content;
}
