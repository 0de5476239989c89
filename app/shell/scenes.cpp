/*
 * Creates the application's windows on demand, brings existing ones forward, and gives main and
 * session windows a menu bar whose commands lead back here. Windows are held through QPointer,
 * which turns null when its window is deleted, so a null pointer means "build it again" for the
 * main and settings windows and "skip it" in the session list. Closing the main window only hides
 * it, while session and settings windows are deleted on close.
 */
#include "shell/scenes.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "control/updates.h"
#include "foundation/text.h"
#include "sessionwindow/page/native_page.h"
#include "sessionwindow/session_window.h"
#include "shell/content.h"

namespace {

QMessageBox* notice(QWidget* parent, const QString& title, const QString& text) {
  // Non-modal: a message must never hold up the event loop the agent and the sessions run on.
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  // The callers drop the returned pointer, so the box has to free itself, also when there was no
  // active window to parent it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  return box;
}

}  // namespace

Scenes::Scenes(SessionStore& sessions, AgentController& agent, AccountStore& account, QObject* parent)
    : QObject(parent), sessions_(sessions), agent_(agent), account_(account) {}

Scenes::~Scenes() {
  // These windows have no QObject parent, so nothing else deletes them with this object. Pointers
  // to windows already gone are null, and deleting null does nothing.
  for (const auto& window : sessionWindows_)
    delete window.data();
  delete settings_.data();
  delete main_.data();
}

QMainWindow* Scenes::openMain() {
  if (!main_) {
    main_ = new QMainWindow();
    main_->setObjectName(QStringLiteral("connect"));
    main_->setWindowTitle(L("Tembrix Remote"));
    installMenus(main_);
    main_->setCentralWidget(makeMainContent(*this, main_));
    // The content's ideal size plus the menu bar, within the screen. adjustSize() would cap a window
    // at two thirds of the screen and cut the content short of its ideal height.
    QSize size = main_->sizeHint();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // The screen caps the hint, then the minimum wins over both: a hint of 900x1200 on 1440x860
      // gives 900x860, but a minimum height of 880 would make it 900x880.
      size = size.boundedTo(screen->availableGeometry().size()).expandedTo(main_->minimumSizeHint());
      // First placed at the centre of the screen.
      main_->setGeometry(
          QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, screen->availableGeometry()));
    } else {
      main_->resize(size);
    }
  }
  // Clears only the minimized bit, so a maximized or full-screen window returns as it was.
  main_->setWindowState(main_->windowState() & ~Qt::WindowMinimized);
  main_->show();
  main_->raise();
  main_->activateWindow();
  return main_;
}

SessionWindow* Scenes::openSession(const std::optional<QUuid>& id) {
  // Drops the entries of deleted windows first, which lets the loop below dereference each one
  // unchecked.
  sessionWindows_.removeAll(nullptr);
  // Without an id there is nothing to match, so each such call opens another window.
  if (id) {
    for (const auto& window : sessionWindows_) {
      if (window->sessionID() == id) {
        window->show();
        window->raise();
        window->activateWindow();
        return window;
      }
    }
  }
  auto* window = new SessionWindow(id, sessions_, [] { return makeNativeSessionPage(); });
  window->setAttribute(Qt::WA_DeleteOnClose);
  installMenus(window);
  sessionWindows_.append(window);
  window->show();
  return window;
}

// Being const, this filters out null entries instead of pruning them as openSession() does.
QList<SessionWindow*> Scenes::sessionWindows() const {
  QList<SessionWindow*> out;
  for (const auto& window : sessionWindows_)
    if (window) out.append(window);
  return out;
}

QWidget* Scenes::openSettings() {
  // Null before the first call and again after each close, so reopening builds fresh content.
  if (!settings_) {
    settings_ = new QWidget();
    settings_->setObjectName(QStringLiteral("settings"));
    settings_->setAttribute(Qt::WA_DeleteOnClose);
    settings_->setWindowTitle(L("Ajustes"));
    auto* layout = new QVBoxLayout(settings_);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = makeSettingsContent(*this, settings_);
    layout->addWidget(content);
    // The window takes the form's size, so the form's backdrop fills all of it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }
  settings_->show();
  settings_->raise();
  settings_->activateWindow();
  return settings_;
}

void Scenes::about() {
  notice(QApplication::activeWindow(), L("Sobre o Tembrix Remote"),
         QStringLiteral("Tembrix Remote %1").arg(QCoreApplication::applicationVersion()));
}

void Scenes::checkForUpdates() {
  const QString text = MacUpdates::shared().controller().checkNow();
  // An empty answer means there is nothing to tell the user, so no box appears.
  if (!text.isEmpty()) notice(QApplication::activeWindow(), L("Buscar atualizações…"), text);
}

// Each window gets its own actions, all aimed at this object. Their shortcuts work per window, so
// the same keys in several windows don't clash. On macOS the menu roles move actions into the
// system's application menu.
void Scenes::installMenus(QMainWindow* window) {
  QMenuBar* bar = window->menuBar();

  QMenu* app = bar->addMenu(L("Tembrix Remote"));
  app->setObjectName(QStringLiteral("appMenu"));
  QAction* about = app->addAction(L("Sobre o Tembrix Remote"), this, &Scenes::about);
  about->setMenuRole(QAction::AboutRole);
  QAction* updates = app->addAction(L("Buscar atualizações…"), this, &Scenes::checkForUpdates);
  updates->setMenuRole(QAction::ApplicationSpecificRole);
  app->addSeparator();
  QAction* settings = app->addAction(L("Ajustes…"), this, &Scenes::openSettings);
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  settings->setMenuRole(QAction::PreferencesRole);
  app->addSeparator();
  // Queued, so quitting starts from the event loop once the menu's own handling has returned.
  QAction* quit =
      app->addAction(L("Sair do Tembrix Remote"), qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  quit->setShortcut(QKeySequence::Quit);
  quit->setMenuRole(QAction::QuitRole);

  QMenu* file = bar->addMenu(L("Arquivo"));
  file->setObjectName(QStringLiteral("fileMenu"));
  QAction* connect = file->addAction(L("Nova conexão"), this, &Scenes::openMain);
  connect->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  connect->setObjectName(QStringLiteral("newConnection"));
}

void Scenes::requestAttention() {
  QWidget* target = main_ && main_->isVisible() ? main_.data() : QApplication::activeWindow();
  if (!target) {
    // There is no early exit, so the visible session window opened last wins.
    for (const auto& window : sessionWindows_)
      if (window && window->isVisible()) target = window;
  }
  // With nothing to show it on, the request is dropped; a closed main window is not reopened.
  if (!target) return;
  // Zero: the alert lasts until the window is active.
  QApplication::alert(target, 0);
  target->raise();
  target->activateWindow();
}
