#pragma once
// One application per user session. The first launch holds a lock file and listens on a local socket
// in a folder only its user can enter; a later launch finds the lock taken, asks the first one through
// the socket to bring its main window forward, and ends. The running instance serves only peers of
// its own user.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    // This is the one instance: it listens for later launches.
    primary,
    // Another instance runs and has been asked to come forward: this one ends.
    handedOver,
    // Another instance holds the lock but did not answer: this one ends without a window, rather
    // than fight the first one over the machine's identity.
    unreachable,
    // Nothing trustworthy to coordinate through (a folder that is not the user's own): this one
    // runs on alone.
    alone,
  };

  // `folder` must be, or become, a directory of the user's own with mode 0700.
  explicit SingleInstance(QString folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // The per-user folder: $XDG_RUNTIME_DIR/tembrix-remote, else tembrix-remote-<uid> in the
  // temporary folder.
  static QString defaultFolder();

  // Decides this process's role; `bringForward` runs on the main thread each time a later launch
  // asks, while this is the primary instance.
  Role start(std::function<void()> bringForward);

 private:
  void serve();

  QString folder_;
  int lockFd_ = -1;
  QLocalServer server_;
  std::function<void()> bringForward_;
};
