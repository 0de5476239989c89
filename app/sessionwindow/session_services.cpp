/*
 * Backs the session's desktop services with Qt and the desktop's message bus. system() fills one
 * struct with shared objects and callbacks, through which its holder reaches timers, the
 * clipboard, dialogs and windows. The file chooser and the file manager call return at once and
 * finish later in the event loop, so their helper objects delete themselves. Timers follow the
 * opposite rule: each lives as long as the handle its caller keeps.
 */
#include "sessionwindow/session_services.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "foundation/account_store.h"
#include "foundation/text.h"
#include "sessionwindow/cli_commands.h"

namespace {

// The caller has to keep the handle, because dropping it also stops a one-shot timer that has not
// fired yet.
class QtTimerHandle final : public TimerHandle {
 public:
  explicit QtTimerHandle(QTimer* timer) : timer_(timer) {}
  ~QtTimerHandle() override { cancel(); }

  // The handle may go from inside the timer's own callback, so the timer is deleted later.
  void cancel() override {
    // The pointer is empty after the first cancel, so the destructor can follow an explicit
    // cancel() without stopping or deleting the timer twice.
    if (timer_.isNull()) return;
    timer_->stop();
    timer_->deleteLater();
    timer_.clear();
  }

 private:
  QPointer<QTimer> timer_;
};

class QtTimers final : public SessionTimers {
 public:
  std::unique_ptr<TimerHandle> after(std::chrono::milliseconds delay, std::function<void()> fire) override {
    return start(delay, std::move(fire), true);
  }
  std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                     std::function<void()> fire) override {
    return start(interval, std::move(fire), false);
  }

 private:
  static std::unique_ptr<TimerHandle> start(std::chrono::milliseconds delay, std::function<void()> fire,
                                            bool once) {
    // The timer has no parent; only its handle ends it. A one-shot timer that has fired also stays
    // allocated until the handle goes.
    auto* timer = new QTimer();
    timer->setSingleShot(once);
    timer->setInterval(delay);
    // The callback is stored in the timer's own connection. It therefore survives dropping its
    // handle while it runs, since the timer is only deleted once control is back in the event
    // loop.
    QObject::connect(timer, &QTimer::timeout, timer, [fire = std::move(fire)] { fire(); });
    timer->start();
    return std::make_unique<QtTimerHandle>(timer);
  }
};

// Counts the clipboard's change notifications: the desktop keeps no counter of its own.
class SystemClipboard final : public LocalClipboard {
 public:
  SystemClipboard() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Only the regular clipboard is counted, as mouse selections raise a different signal. Using
    // the member as receiver ends the connection together with this object. Text set through
    // setText() raises the count as well, so a change in the count alone does not mean that
    // another program copied something.
    QObject::connect(clipboard, &QClipboard::dataChanged, &watcher_, [this] { ++count_; });
  }

  qint64 changeCount() const override { return count_; }
  QString text() const override { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }
  void setText(const QString& text) override {
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  }

 private:
  QObject watcher_;
  qint64 count_ = 0;
};

// Opens the folder that holds the file, not the file itself: /tmp/in/a.pdf opens /tmp/in.
void openFolderOf(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// The desktop's file manager selects the file when it offers the common interface; otherwise the
// folder is opened.
void showInFileManager(const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openFolderOf(path);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  // The call is asynchronous so that a slow file manager cannot freeze the windows. A missing
  // service, or no answer within 5000 ms, arrives as an error and leads to the plain folder.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [path](QDBusPendingCallWatcher* done) {
                     if (done->isError()) openFolderOf(path);
                     done->deleteLater();
                   });
}

void chooseUploadFile(QWidget* parent, std::function<void(const QString&)> chosen) {
  auto* dialog = new QFileDialog(parent != nullptr ? parent->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  // The program's working folder means nothing to the person choosing a file to send.
  dialog->setDirectory(QDir::homePath());
  dialog->setLabelText(QFileDialog::Accept, L("Enviar"));
  dialog->setWindowTitle(L("O arquivo vai para Downloads › Tembrix Remote no computador remoto."));
  // Cancelling the dialog emits no fileSelected, so the callback runs only for a real choice.
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [chosen = std::move(chosen)](const QString& path) {
                     if (!path.isEmpty()) chosen(path);
                   });
  // open() returns immediately and blocks only the parent window. The dialog must live on the heap
  // for that, and deletes itself when closed.
  dialog->open();
}

}  // namespace

std::shared_ptr<SessionTimers> makeQtTimers() {
  return std::make_shared<QtTimers>();
}

// Each call starts a new count at 0, so counts from two instances cannot be compared.
std::shared_ptr<LocalClipboard> makeSystemClipboard() {
  return std::make_shared<SystemClipboard>();
}

SessionServices SessionServices::system() {
  SessionServices services;
  services.timers = makeQtTimers();
  services.clipboard = makeSystemClipboard();
  services.downloadsFolder = [] {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  };
  services.showInFolder = showInFileManager;
  services.chooseFile = chooseUploadFile;
  services.windowActive = [](QWidget* screen) {
    // Without a screen the answer is false, the same as for a window in the background.
    return screen != nullptr && screen->window()->isActiveWindow();
  };
  services.requestAttention = [](QWidget* screen) {
    // Qt skips a window that is already active. Duration 0 keeps the alert until the window is
    // activated, and a null widget alerts all top-level windows.
    QApplication::alert(screen != nullptr ? screen->window() : nullptr, 0);
  };
  services.cliTimer = makeQtTimer();
  services.allowsAI = [](const QString& token, const QString& relay, QObject* context,
                         std::function<void(bool)> done) {
    AccountStore::shared().allowsAI(token, relay, context, std::move(done));
  };
  return services;
}
