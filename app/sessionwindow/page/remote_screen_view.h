#pragma once
// The widget that shows the remote screen and takes the user's pointer, wheel, keys and dropped
// files. It draws the newest frame (fit: scaled with its aspect kept; 1:1: pixel for pixel with
// scroll bars) and reports input as remote pixels and key codes through its signals; it knows
// nothing of the connection.

#include <QAbstractScrollArea>
#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>

#include "sessionwindow/page/screen_geometry.h"

class RemoteScreenView final : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit RemoteScreenView(QWidget* parent = nullptr);

  void showFrame(QImage frame);
  const QImage& frame() const { return frame_; }
  // The screen size the agent announced; pointer positions are reported in its pixels.
  void setRemoteSize(QSize size);
  void setFit(bool fit);
  bool fit() const { return fit_; }
  // While on, Ctrl shortcuts go to the remote computer instead of the application's menus;
  // Ctrl+Q always quits.
  void setForwardsShortcuts(bool on) { forwardsShortcuts_ = on; }
  bool forwardsShortcuts() const { return forwardsShortcuts_; }
  ScreenGeometry geometry() const;

 signals:
  void pointerMoved(QPoint remote);
  void buttonPressed(QPoint remote, const QString& button);  // "left", "right" or "middle"
  void buttonReleased(QPoint remote, const QString& button);
  // In wheel units (120 a notch): vertical positive scrolls up, horizontal positive scrolls right.
  void wheelTurned(QPoint remote, int vertical, int horizontal);
  void keyPressed(const QString& code);
  void keyReleased(const QString& code);
  void textEntered(const QString& text);
  void filesDropped(const QStringList& localPaths);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void updateScrollBars();
  QPoint remoteAt(QPointF viewportPoint) const;
  void releaseHeldKeys();

  QImage frame_;
  QSize remoteSize_;
  bool fit_ = true;
  bool forwardsShortcuts_ = false;
  QSet<QString> heldKeys_;  // pressed here and not yet released, so focus loss can let them go
};
