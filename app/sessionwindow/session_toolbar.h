#pragma once
// The session window's toolbar: special key chords, the remote monitor, chat, remote files, sending a
// file, fitting the screen to the window and ending the session. It keeps no state of its own: every
// change of the model's published values redraws it.

#include <QToolBar>
#include <functional>

class QLabel;
class QMenu;
class QToolButton;
class SessionModel;

class SessionToolbar final : public QToolBar {
  Q_OBJECT
 public:
  // `endSession` stops the model and closes the window.
  SessionToolbar(SessionModel& model, std::function<void()> endSession, QWidget* parent = nullptr);

  QLabel* subtitleLabel() const { return subtitle_; }
  QToolButton* keysButton() const { return keys_; }
  QMenu* keysMenu() const { return keysMenu_; }
  // Shown only while the remote computer has two or more monitors.
  QToolButton* monitorButton() const { return monitor_; }
  bool monitorMenuPresent() const;
  QMenu* monitorMenu() const { return monitorMenu_; }
  QToolButton* chatButton() const { return chat_; }
  QToolButton* filesButton() const { return files_; }
  QToolButton* sendFileButton() const { return sendFile_; }
  QToolButton* fitButton() const { return fit_; }
  QToolButton* endButton() const { return end_; }
  // The symbol each item shows now, by the item's object name.
  QString symbolOf(const QToolButton* button) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QToolButton* addItem(const char* name, const QString& text, const QString& symbol);
  void setSymbol(QToolButton* button, const QString& symbol);
  void refresh();
  void refreshSendFile();
  void rebuildMonitorMenu();
  void fitLabels();

  SessionModel& model_;
  QLabel* subtitle_;
  QToolButton* keys_;
  QMenu* keysMenu_;
  QToolButton* monitor_;
  QAction* monitorAction_ = nullptr;
  QMenu* monitorMenu_;
  QToolButton* chat_;
  QToolButton* files_;
  QToolButton* sendFile_;
  QToolButton* fit_;
  QToolButton* end_;
};
