// What fills the windows: the main window's panels and the settings window come from the main
// window's library.

#include "shell/content.h"
#include "kit/environment.h"
#include "mainwindow/main_view.h"
#include "mainwindow/settings_view.h"
#include "shell/scenes.h"

namespace {

MainEnvironment environmentOf(Scenes& scenes) {
  return {&scenes.sessions(), &scenes.agent(), &scenes.account(),
          [&scenes](const QUuid& id) { scenes.openSession(id); }, [&scenes] { scenes.openSettings(); }};
}

}  // namespace

QWidget* makeMainContent(Scenes& scenes, QWidget* parent) {
  return new MainView(environmentOf(scenes), parent);
}

QWidget* makeSettingsContent(Scenes& scenes, QWidget* parent) {
  return new SettingsView(environmentOf(scenes), parent);
}
