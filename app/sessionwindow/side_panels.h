#pragma once
// The small views of a session window: the AI badge, the chat popover, the remote file browser, the
// transfer bar and the host of the remote screen. They read the session model's published values and
// call its operations; only view-local input (an unsent chat text, the folder the browser shows) lives
// here.

#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "sessionwindow/session_types.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class SessionModel;
class Spinner;

namespace session_look {
// The dark translucent material that the badge, the bar and the phase cards sit on.
void paintMaterial(QPainter& painter, const QRectF& rect, qreal radius);
// A byte count as a file size: decimal units chosen to fit, worded for the user's locale.
QString fileSize(qint64 bytes);
}  // namespace session_look

// A turning arc, the progress indicator of the phase cards and the file browser.
class Spinner final : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(int diameter, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  int diameter_;
  int timer_ = 0;
  int step_ = 0;
};

// Shown while an AI tool drives the session through the command-line bridge.
class AIBadge final : public QWidget {
  Q_OBJECT
 public:
  explicit AIBadge(std::function<void()> turnOff, QWidget* parent = nullptr);
  QPushButton* turnOffButton() const { return turnOffButton_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPushButton* turnOffButton_;
};

// The chat with the person at the remote computer: the lines so far and a field for a new one.
class ChatPopover final : public QWidget {
  Q_OBJECT
 public:
  explicit ChatPopover(SessionModel& model, QWidget* parent = nullptr);

  QLineEdit* field() const { return field_; }
  QPushButton* sendButton() const { return sendButton_; }
  // The hint, or one label per line in the model's order.
  QList<QLabel*> shownLines() const;
  QScrollArea* list() const { return list_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  void submit();

  SessionModel& model_;
  QScrollArea* list_;
  QWidget* lines_;
  QVBoxLayout* linesLayout_;
  QLineEdit* field_;
  QPushButton* sendButton_;
};

// Browses the remote computer's folders and starts downloads. Every presentation starts afresh at
// the list of start places.
class RemoteFilesSheet final : public QWidget {
  Q_OBJECT
 public:
  RemoteFilesSheet(SessionModel& model, std::function<void()> dismiss, QWidget* parent = nullptr);

  // Lists the folder `path` (empty: the start places); on failure the folder shown so far stays.
  void open(const QString& path);

  const QString& path() const { return path_; }
  const QString& parentPath() const { return parent_; }
  const QList<RemoteEntry>& entries() const { return entries_; }
  const std::optional<QString>& error() const { return error_; }
  bool loading() const { return loading_; }

  QToolButton* upButton() const { return up_; }
  QPushButton* closeButton() const { return close_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* errorLabel() const { return errorLabel_; }
  QLabel* emptyLabel() const { return empty_; }
  QListWidget* list() const { return list_; }
  Spinner* spinner() const { return spinner_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void choose(QListWidgetItem* item);
  void showEntries();
  void refresh();

  SessionModel& model_;
  std::function<void()> dismiss_;
  QString path_;
  QString parent_;
  QList<RemoteEntry> entries_;
  std::optional<QString> error_;
  bool loading_ = false;
  quint64 lastRequest_ = 0;

  QToolButton* up_;
  QLabel* title_;
  QPushButton* close_;
  QLabel* errorLabel_;
  QListWidget* list_;
  QLabel* empty_;
  Spinner* spinner_;
};

// The running or just finished upload or download.
class TransferBar final : public QWidget {
  Q_OBJECT
 public:
  TransferBar(std::function<void()> cancel, std::function<void()> close, QWidget* parent = nullptr);

  void setTransfer(const SessionTransfer& transfer);
  const SessionTransfer& transfer() const { return transfer_; }

  QLabel* nameLabel() const { return name_; }
  QLabel* detailLabel() const { return detail_; }
  QProgressBar* progress() const { return progress_; }
  QToolButton* closeButton() const { return button_; }
  // The symbol name the state shows.
  const QString& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elideName();

  std::function<void()> cancel_;
  std::function<void()> close_;
  SessionTransfer transfer_;
  QString symbol_;
  QLabel* icon_;
  QLabel* name_;
  QProgressBar* progress_;
  QLabel* detail_;
  QToolButton* button_;
};

// Hosts the session page's own screen widget. The widget is adopted, never made here, so the page
// and its connection outlive any change of the window's layout.
class RemoteScreen final : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteScreen(SessionModel& model, QWidget* parent = nullptr);
  QWidget* hosted() const { return hosted_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void adopt();

  SessionModel& model_;
  QPointer<QWidget> hosted_;
};
