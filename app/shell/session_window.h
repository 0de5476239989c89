#pragma once
// One window of the session scene. When first shown it takes its session's settings out of the store
// by its UUID; with nothing to take (no UUID, or a UUID already taken or never stored) it closes
// itself on the next turn of the event loop. While it holds a session it keeps the application busy
// for the update rule.

#include <QMainWindow>
#include <QUuid>
#include <optional>

class Scenes;

class SessionWindow final : public QMainWindow {
  Q_OBJECT
 public:
  SessionWindow(Scenes& scenes, std::optional<QUuid> sessionID);
  ~SessionWindow() override;

  const std::optional<QUuid>& sessionID() const { return sessionID_; }
  bool holdsSession() const { return holds_; }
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
};
