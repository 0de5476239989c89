#include "sessionwindow/cli_bridge.h"

#include <QSettings>
#include <algorithm>

#include "control/settings.h"
#include "sessionwindow/session_model.h"

CLIBridge& CLIBridge::shared() {
  static CLIBridge bridge;
  return bridge;
}

bool CLIBridge::enabled() {
  const QSettings settings;
  return defaults::flag(settings, QString::fromLatin1(enabledKey), true);
}

const nlohmann::json& CLIBridge::permissionDenied() {
  static const nlohmann::json answer = {
      {"ok", false},
      {"desligado", true},
      {"error", "O controle por IA exige autorização ativa da sua conta na nuvem."},
  };
  return answer;
}

void CLIBridge::prune() {
  std::erase_if(sessions_, [](const QPointer<SessionModel>& model) { return model.isNull(); });
}

void CLIBridge::registerSession(SessionModel* model) {
  prune();
  std::erase_if(sessions_, [model](const QPointer<SessionModel>& entry) { return entry.data() == model; });
  if (model != nullptr) sessions_.emplace_back(model);
}

void CLIBridge::unregisterSession(SessionModel* model) {
  prune();
  std::erase_if(sessions_, [model](const QPointer<SessionModel>& entry) { return entry.data() == model; });
}

QList<SessionModel*> CLIBridge::sessions() const {
  QList<SessionModel*> live;
  for (const QPointer<SessionModel>& entry : sessions_) {
    if (!entry.isNull()) live.append(entry.data());
  }
  return live;
}

// The socket server is not served yet: starting and stopping open nothing.
void CLIBridge::start() {}

void CLIBridge::stop() {}
