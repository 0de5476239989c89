// What fills the windows: the main window's panels and the settings window come from the main
// window's library; a session window shows its machine, a status line and the remote screen until
// its full window lands.
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "control/session_store.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "mainwindow/environment.h"
#include "mainwindow/main_view.h"
#include "mainwindow/settings_view.h"
#include "sessionwindow/session_model.h"
#include "shell/content.h"
#include "shell/scenes.h"

namespace {

MainEnvironment environmentOf(Scenes& scenes) {
  return {&scenes.sessions(), &scenes.agent(), &scenes.account(),
          [&scenes](const QUuid& id) { scenes.openSession(id); }, [&scenes] { scenes.openSettings(); }};
}

QString phaseText(const SessionPhase& phase) {
  using Kind = SessionPhase::Kind;
  switch (phase.kind) {
    case Kind::connecting:
      return L("Conectando…");
    case Kind::verifying:
      return L("Verificando a senha…");
    case Kind::awaitingApproval:
      return L("Aguardando permissão no computador remoto…");
    case Kind::waitingImage:
      return L("Aguardando a imagem…");
    case Kind::live:
      return L("Ao vivo");
    case Kind::failed:
    case Kind::ended:
      return L(phase.text);
  }
  return {};
}

}  // namespace

QWidget* makeMainContent(Scenes& scenes, QWidget* parent) {
  return new MainView(environmentOf(scenes), parent);
}

QWidget* makeSettingsContent(Scenes& scenes, QWidget* parent) {
  return new SettingsView(environmentOf(scenes), parent);
}

QWidget* makeSessionContent(Scenes&, const QUuid&, const SessionConfig& config, SessionModel& model,
                            QWidget* parent) {
  auto* content = new QWidget(parent);
  content->setObjectName(QStringLiteral("sessionContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout();
  header->setContentsMargins(12, 6, 12, 6);
  auto* computer = new QLabel(Format::grouped(config.computerID, 3), content);
  computer->setObjectName(QStringLiteral("sessionComputer"));
  auto* relay = new QLabel(config.relay, content);
  relay->setObjectName(QStringLiteral("sessionRelay"));
  // The password is never shown.
  auto* status = new QLabel(phaseText(model.phase()), content);
  status->setObjectName(QStringLiteral("sessionStatus"));
  header->addWidget(computer);
  header->addWidget(relay);
  header->addStretch(1);
  header->addWidget(status);
  column->addLayout(header);

  auto placeScreen = [column, content, &model] {
    QWidget* screen = model.screenWidget();
    if (!screen || screen->parent() == content) return;
    column->addWidget(screen, 1);
  };
  placeScreen();
  QObject::connect(&model, &SessionModel::screenWidgetChanged, content, placeScreen);
  QObject::connect(&model, &SessionModel::phaseChanged, status,
                   [status, &model] { status->setText(phaseText(model.phase())); });
  return content;
}
