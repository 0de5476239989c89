#pragma once
// The hand-off of a session's connection settings from the panel that opens a session window to
// that window. Only the UUID travels through the window system; the settings, the machine password
// among them, stay in memory and are handed over exactly once. Main thread only.

#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <map>
#include <optional>

struct SessionConfig {
  SessionConfig(QString relay, QString accessKey, QString computerID, QString code, QString token,
                bool remember)
      : relay(std::move(relay)),
        accessKey(std::move(accessKey)),
        computerID(std::move(computerID)),
        code(std::move(code)),
        token(std::move(token)),
        remember(remember) {}

  const QString relay;
  const QString accessKey;
  const QString computerID;
  const QString code;
  QString token;
  bool remember = false;
};

class SessionStore final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString accessKey READ accessKey WRITE setAccessKey NOTIFY accessKeyChanged)

 public:
  struct Options {
    // The access key the build brings with it; empty when it has none.
    std::function<QString()> builtInKey;
    // Reads the saved relay access key of the keyring; the answer comes later, on the main thread.
    std::function<void(QObject* context, std::function<void(std::optional<QString>)> reply)> savedKey;
  };

  SessionStore();
  explicit SessionStore(Options options, QObject* parent = nullptr);

  const QString& accessKey() const { return accessKey_; }
  void setAccessKey(const QString& key);

  QUuid add(const SessionConfig& config);
  std::optional<SessionConfig> take(const QUuid& id);
  int pendingCount() const { return static_cast<int>(pending_.size()); }

  // Fills the access key once per store: the built-in key wins; otherwise the keyring's key, only
  // when the user chose to save it ("saveKey"). The keyring answers later; a key set meanwhile (the
  // user typing one) is newer and stays.
  void loadSavedKey();

  // Blanks and line ends trimmed, trailing slashes removed; nothing else changes or is checked.
  static QString normalizedRelay(const QString& relay);

 signals:
  void accessKeyChanged();

 private:
  Options options_;
  QString accessKey_;
  std::map<QUuid, SessionConfig> pending_;
  bool loadedKey_ = false;
  // Counts the changes of the access key.
  quint64 keyChanges_ = 0;
};
