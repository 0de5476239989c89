/*
 * Ties a session's lifetime to its window. The first show builds the model and its content; a
 * failed or ended phase, a close and the destructor each go through release(), which can therefore
 * run several times for one window. A session that finishes by itself keeps its model and content
 * on screen until the window closes.
 */
#include "shell/session_window.h"

#include <QCloseEvent>
#include <QTimer>

#include "control/session_store.h"
#include "control/updates.h"
#include "foundation/text.h"
#include "sessionwindow/page/native_page.h"
#include "sessionwindow/session_model.h"
#include "shell/content.h"
#include "shell/scenes.h"

SessionWindow::SessionWindow(Scenes& scenes, std::optional<QUuid> sessionID)
    : scenes_(scenes), sessionID_(std::move(sessionID)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(L("Sessão remota"));
  setUnifiedTitleAndToolBarOnMac(true);
  resize(1280, 800);
  scenes_.installMenus(this);
}

SessionWindow::~SessionWindow() {
  release();
  if (model_) model_->stop();
}

void SessionWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window can be shown again after being hidden, and that must not take the settings twice.
  if (taken_) return;
  taken_ = true;
  const std::optional<SessionConfig> config =
      sessionID_ ? scenes_.sessions().take(*sessionID_) : std::nullopt;
  if (!config) {
    // Deferred so the window doesn't close inside its own show event.
    QTimer::singleShot(0, this, &QWidget::close);
    return;
  }
  MacUpdates::shared().active.insert(*sessionID_);
  holds_ = true;
  model_ = std::make_unique<SessionModel>([] { return makeNativeSessionPage(); });
  connect(model_.get(), &SessionModel::phaseChanged, this, [this] {
    const SessionPhase& phase = model_->phase();
    if (phase.is(SessionPhase::Kind::failed) || phase.is(SessionPhase::Kind::ended)) sessionFinished();
  });
  setCentralWidget(makeSessionContent(scenes_, *sessionID_, *config, *model_, this));
  // Started last, so the phase handler and the content are in place for the first change.
  model_->start(*config);
}

void SessionWindow::sessionFinished() {
  release();
}

void SessionWindow::closeEvent(QCloseEvent* event) {
  release();
  if (model_) model_->stop();
  QMainWindow::closeEvent(event);
}

void SessionWindow::release() {
  if (sessionID_) MacUpdates::shared().active.remove(*sessionID_);
  holds_ = false;
}
