/*
 * Keeps one process-wide list of session models and owns the CLIServer that reaches them. The
 * server gets two callbacks instead of the list itself, one for the live sessions and one for the
 * enabled setting, so sessions can come and go while it runs.
 */
#include "sessionwindow/cli_bridge.h"

#include <QSettings>
#include <algorithm>

#include "control/settings.h"
#include "sessionwindow/cli_server.h"
#include "sessionwindow/session_model.h"

CLIBridge& CLIBridge::shared() {
  static CLIBridge bridge;
  return bridge;
}

bool CLIBridge::enabled() {
  const QSettings settings;
  return defaults::flag(settings, QString::fromLatin1(enabledKey), true);
}

// Defined here, where CLIServer is a complete type, as destroying server_ requires.
CLIBridge::~CLIBridge() = default;

const nlohmann::json& CLIBridge::permissionDenied() {
  return cliPermissionDenied();
}

void CLIBridge::prune() {
  std::erase_if(sessions_, [](const QPointer<SessionModel>& model) { return model.isNull(); });
}

void CLIBridge::registerSession(SessionModel* model) {
  prune();
  // Registering a model again moves it to the end instead of listing it twice.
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
    // An entry turns null when its model is destroyed. This const method skips such entries and
    // leaves their removal to prune.
    if (!entry.isNull()) live.append(entry.data());
  }
  return live;
}

void CLIBridge::start() {
  // Tests for listening, not for a server object: one that exists but is not listening gets
  // replaced.
  if (listening()) return;
  CLIRegistry registry{[this] {
                         std::vector<std::weak_ptr<CLISession>> live;
                         for (SessionModel* model : sessions())
                           live.push_back(model->cliSession());
                         return live;
                       },
                       &CLIBridge::enabled};
  server_ = std::make_unique<CLIServer>(std::move(registry));
  server_->start();
}

void CLIBridge::stop() {
  if (!server_) return;
  server_->stop();
  server_.reset();
}

bool CLIBridge::listening() const {
  return server_ != nullptr && server_->listening();
}
