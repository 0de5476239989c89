#pragma once
// One window of the session scene. When first shown it takes its session's settings out of the store
// by its UUID and starts its session model with them; with nothing to take (no UUID, or a UUID
// already taken or never stored) it closes itself on the next turn of the event loop. While it holds
// a session it keeps the application busy for the update rule; closing it stops the session.

#include <QMainWindow>
#include <QUuid>
#include <memory>
#include <optional>

class Scenes;
class SessionModel;

class SessionWindow final : public QMainWindow {
  Q_OBJECT
 public:
  SessionWindow(Scenes& scenes, std::optional<QUuid> sessionID);
  ~SessionWindow() override;

  const std::optional<QUuid>& sessionID() const { return sessionID_; }
  bool holdsSession() const { return holds_; }
  // The session's model once the window has taken its settings; null before and for an empty window.
  SessionModel* model() const { return model_.get(); }
  // The session has failed or ended: the window no longer holds the application busy.
  void sessionFinished();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void release();

  Scenes& scenes_;
  const std::optional<QUuid> sessionID_;
  bool taken_ = false;
  bool holds_ = false;
  std::unique_ptr<SessionModel> model_;
};
