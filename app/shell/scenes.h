#pragma once
// The application's three kinds of window: the one main window, a session window per remote
// computer (keyed by the UUID of its handed-over settings) and the settings window, with the menu
// commands that the main and session windows carry.

#include <QList>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <optional>

class AccountStore;
class AgentController;
class SessionStore;
class SessionWindow;

class Scenes final : public QObject {
  Q_OBJECT
 public:
  Scenes(SessionStore& sessions, AgentController& agent, AccountStore& account, QObject* parent = nullptr);
  ~Scenes() override;

  SessionStore& sessions() const { return sessions_; }
  AgentController& agent() const { return agent_; }
  AccountStore& account() const { return account_; }

  // Shows the main window, or brings the one main window forward.
  QMainWindow* openMain();
  // A session window for this UUID: a new one, or the one already open for it.
  SessionWindow* openSession(const std::optional<QUuid>& id);
  QWidget* openSettings();
  void about();
  void checkForUpdates();

  QMainWindow* mainWindow() const { return main_; }
  QList<SessionWindow*> sessionWindows() const;
  QWidget* settingsWindow() const { return settings_; }

  // The menu bar of a main or session window.
  void installMenus(QMainWindow* window);
  // Asks for the user's attention: a new access request waits in the main window.
  void requestAttention();

 private:
  SessionStore& sessions_;
  AgentController& agent_;
  AccountStore& account_;
  QPointer<QMainWindow> main_;
  QPointer<QWidget> settings_;
  QList<QPointer<SessionWindow>> sessionWindows_;
};
