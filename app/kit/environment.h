#pragma once
// What the main window and the settings window take from the application: its shared stores and
// the two window-opening actions of the shell.

#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>

class AccountStore;
class AgentController;
class SessionStore;

struct MainEnvironment {
  SessionStore* sessions = nullptr;
  AgentController* agent = nullptr;
  AccountStore* account = nullptr;
  // Opens a window of the session scene for the settings stored under this UUID.
  std::function<void(const QUuid&)> openSession;
  // Opens (or brings forward) the settings window.
  std::function<void()> openSettings;
};

// The user defaults as the windows read and write them, with a signal so that a change made in the
// settings window shows at once in the main window (QSettings itself tells nobody).
class UserDefaults final : public QObject {
  Q_OBJECT
 public:
  static UserDefaults& shared();

  // The "relay" setting as stored (not normalised); empty when absent.
  static QString relay();
  static void setRelay(const QString& relay);
  static bool saveKey();
  static void setSaveKey(bool on);
  static bool cliAccess();
  static void setCliAccess(bool on);

  // Announces a change made by someone else (the shell, a session window).
  void notify(const QString& key) { emit changed(key); }

 signals:
  void changed(const QString& key);
};
