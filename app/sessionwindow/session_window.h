#pragma once
// One remote-session window. When first shown it takes its session's settings out of the store by
// its UUID and starts its own session model with them; with nothing to take (no UUID, or one already
// taken or never stored) it closes itself on the next turn of the event loop. From then on it only
// shows the model: the remote screen, a card for every phase but live, the transfer bar, the AI badge,
// the chat popover, the remote file browser and the toolbar. While its session is being set up or
// runs, its UUID holds back an update's relaunch.

#include <QMainWindow>
#include <QPointer>
#include <QUuid>
#include <memory>
#include <optional>

#include "sessionwindow/session_page.h"
#include "sessionwindow/session_services.h"
#include "sessionwindow/side_panels.h"

class MacUpdates;
class QLabel;
class SessionModel;
class SessionStore;
class SessionToolbar;

// The card that tells where a session stands: a symbol or a spinner, a title, a detail and the
// card's actions.
class StatusCard final : public QWidget {
  Q_OBJECT
 public:
  StatusCard(std::optional<QString> symbol, const QString& title, const QString& detail,
             QList<QWidget*> actions, QWidget* parent = nullptr);

  const std::optional<QString>& symbol() const { return symbol_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  const QList<QWidget*>& actions() const { return actions_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QString> symbol_;
  QLabel* title_;
  QLabel* detail_;
  QList<QWidget*> actions_;
};

class SessionWindow final : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr QSize kMinimumSize{720, 460};
  static constexpr QSize kDefaultSize{1280, 800};

  // `updates` defaults to the application's shared instance.
  SessionWindow(std::optional<QUuid> sessionID, SessionStore& store, SessionPageFactory pageFactory,
                SessionServices services = SessionServices::system(), MacUpdates* updates = nullptr,
                QWidget* parent = nullptr);
  ~SessionWindow() override;

  const std::optional<QUuid>& sessionID() const { return sessionID_; }
  SessionModel& model() const { return *model_; }
  // The window's UUID is among the busy ones of the update rule.
  bool holdsSession() const;

  SessionToolbar* toolbar() const { return toolbar_; }
  RemoteScreen* screen() const { return screen_; }
  // The card of the current phase; null while live.
  StatusCard* card() const { return card_; }
  // Present from the moment the model sets a transfer (or turns AI control on) until it clears it;
  // the widget stays a moment longer while it slides away.
  TransferBar* transferBar() const { return transferShown_ ? transferBar_ : nullptr; }
  AIBadge* aiBadge() const { return badgeShown_ ? badge_ : nullptr; }
  RemoteFilesSheet* filesSheet() const { return filesSheet_; }
  ChatPopover* chatPopover() const { return chat_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void appear();
  void finish();
  void showPhase();
  void showTitle();
  void showTransfer();
  void showBadge();
  void showFiles();
  void showChat();
  void place();
  void placeChat();
  void slide(QWidget* widget, bool in);

  const std::optional<QUuid> sessionID_;
  SessionStore& store_;
  MacUpdates& updates_;
  std::unique_ptr<SessionModel> model_;
  bool appeared_ = false;
  bool closed_ = false;

  QWidget* stage_;
  RemoteScreen* screen_;
  SessionToolbar* toolbar_;
  QPointer<StatusCard> card_;
  TransferBar* transferBar_;
  bool transferShown_ = false;
  AIBadge* badge_;
  bool badgeShown_ = false;
  QPointer<QWidget> scrim_;
  QPointer<RemoteFilesSheet> filesSheet_;
  QPointer<ChatPopover> chat_;
};
