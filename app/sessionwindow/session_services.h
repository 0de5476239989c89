#pragma once
// What a session model needs of the desktop besides its page: timers, the local clipboard, the
// Downloads folder, the file manager, the file chooser, the active-window check and the attention
// request. `SessionServices::system()` gives the real ones; tests put recording fakes in their place.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class CLITimer;
class QObject;
class QWidget;

// A pending timer; destroying or cancelling it means its callback never runs again.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};

class SessionTimers {
 public:
  virtual ~SessionTimers() = default;
  // Runs `fire` once, `delay` from now, on the main thread.
  virtual std::unique_ptr<TimerHandle> after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  // Runs `fire` every `interval`, on the main thread, until the handle goes.
  virtual std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                             std::function<void()> fire) = 0;
};
std::shared_ptr<SessionTimers> makeQtTimers();

// The desktop's clipboard as plain text. Linux keeps no change counter, so the real one counts the
// changes that it has been told of.
class LocalClipboard {
 public:
  virtual ~LocalClipboard() = default;
  virtual qint64 changeCount() const = 0;
  // The clipboard's plain text; empty when it holds none.
  virtual QString text() const = 0;
  virtual void setText(const QString& text) = 0;
};
std::shared_ptr<LocalClipboard> makeSystemClipboard();

struct SessionServices {
  std::shared_ptr<SessionTimers> timers;
  std::shared_ptr<LocalClipboard> clipboard;
  // The folder that receives downloads.
  std::function<QString()> downloadsFolder;
  // Shows a finished download in the file manager, selected where possible.
  std::function<void(const QString& path)> showInFolder;
  // Asks the user for one file to upload; `chosen` runs only when the user picked one.
  std::function<void(QWidget* parent, std::function<void(const QString& path)> chosen)> chooseFile;
  // Whether the window that holds `screen` is the active window.
  std::function<bool(QWidget* screen)> windowActive;
  // An informational attention request for the application.
  std::function<void(QWidget* screen)> requestAttention;
  // The pauses of the command-line commands and the clock they are measured by.
  std::shared_ptr<CLITimer> cliTimer;
  // Whether the signed-in account, with exactly this token and on this relay's server, allows AI
  // control. `done` runs once, later, on the main thread, unless `context` is gone by then.
  std::function<void(const QString& token, const QString& relay, QObject* context,
                     std::function<void(bool)> done)>
      allowsAI;

  static SessionServices system();
};
