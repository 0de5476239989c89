/*
 * Paints the latest remote frame and turns local mouse, wheel, key, text and drop events into
 * signals. Painting, scroll ranges and pointer mapping all take their numbers from geometry(), so
 * what is drawn and where a click lands agree. A new frame size, a change of fit or a resize must
 * go through updateScrollBars() to keep the ranges in step. Pressed keys are remembered until
 * released, so that losing focus can let go of them.
 */
#include "sessionwindow/page/remote_screen_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUrl>
#include <QWheelEvent>

#include "sessionwindow/page/key_names.h"

namespace {

// An empty name marks a button that is not forwarded; press and release both drop it.
QString buttonName(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return QStringLiteral("left");
    case Qt::RightButton:
      return QStringLiteral("right");
    case Qt::MiddleButton:
      return QStringLiteral("middle");
    default:
      return {};
  }
}

// Folders, missing paths and web links are skipped, so an empty list means there is nothing to
// accept.
QStringList localFiles(const QMimeData* data) {
  QStringList paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (QFileInfo(path).isFile()) paths << path;
  }
  return paths;
}

// Ctrl+Q is kept out of shortcut forwarding so that it still reaches the local application.
bool quitsApplication(const QKeyEvent* key) {
  return key->key() == Qt::Key_Q && key->modifiers().testFlag(Qt::ControlModifier);
}

}  // namespace

RemoteScreenView::RemoteScreenView(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("remoteScreen"));
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  setAcceptDrops(true);
  // Without tracking, Qt would report moves only while a button is down.
  viewport()->setMouseTracking(true);
  // Qt no longer clears the viewport before painting, so paintEvent must cover every pixel itself.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAutoFillBackground(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  updateScrollBars();
}

void RemoteScreenView::showFrame(QImage frame) {
  // Compared before the move below replaces the old frame; frames of unchanged size skip the
  // scroll bar work.
  const bool resized = frame.size() != frame_.size();
  frame_ = std::move(frame);
  if (resized) updateScrollBars();
  viewport()->update();
}

// Only stored: the next call of geometry() picks it up, and no repaint is requested.
void RemoteScreenView::setRemoteSize(QSize size) {
  remoteSize_ = size;
}

void RemoteScreenView::setFit(bool fit) {
  if (fit_ == fit) return;
  fit_ = fit;
  updateScrollBars();
  viewport()->update();
}

// Built afresh on each call, so a caller never sees an outdated scroll position or viewport size.
ScreenGeometry RemoteScreenView::geometry() const {
  ScreenGeometry geometry;
  geometry.viewport = viewport()->size();
  geometry.frame = frame_.size();
  geometry.remote = remoteSize_;
  geometry.fit = fit_;
  geometry.scroll = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
  return geometry;
}

void RemoteScreenView::updateScrollBars() {
  ScreenGeometry shape = geometry();
  // The first pass measures against the viewport as it would be with no bars shown, so bars that
  // are visible now do not influence whether they are needed.
  shape.viewport = maximumViewportSize();
  const QSize range = shape.scrollRange();
  horizontalScrollBar()->setRange(0, range.width());
  verticalScrollBar()->setRange(0, range.height());
  horizontalScrollBar()->setPageStep(viewport()->width());
  verticalScrollBar()->setPageStep(viewport()->height());
  setHorizontalScrollBarPolicy(fit_ ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(fit_ ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  // The bars take room of their own: recompute with the viewport they leave.
  const QSize left = geometry().scrollRange();
  horizontalScrollBar()->setRange(0, left.width());
  verticalScrollBar()->setRange(0, left.height());
}

QPoint RemoteScreenView::remoteAt(QPointF viewportPoint) const {
  return geometry().remotePixel(viewportPoint);
}

// Accepting a ShortcutOverride makes Qt deliver the combination as an ordinary key press instead
// of triggering a local shortcut. Only combinations with Ctrl are claimed; others, such as Alt
// alone, take the normal path.
bool RemoteScreenView::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride && forwardsShortcuts_) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers().testFlag(Qt::ControlModifier) && !quitsApplication(key)) {
      event->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(event);
}

void RemoteScreenView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const QRectF shown = geometry().frameRect();
  // With nothing to show, the whole viewport must still be filled, since Qt does not clear it.
  if (shown.isEmpty()) {
    painter.fillRect(viewport()->rect(), Qt::black);
    return;
  }
  // Only the bars around the frame are cleared, so that the frame itself is painted once.
  const QRectF whole(viewport()->rect());
  // Four strips: above, below, left and right. In a viewport 600 high with the frame shown from 75
  // to 525, the top strip is 75 high and the bottom one 600 - 525 + 1 = 76; the extra pixel covers
  // fractional edges and is clipped.
  painter.fillRect(QRectF(whole.left(), whole.top(), whole.width(), shown.top() - whole.top()), Qt::black);
  painter.fillRect(QRectF(whole.left(), shown.bottom(), whole.width(), whole.bottom() - shown.bottom() + 1),
                   Qt::black);
  painter.fillRect(QRectF(whole.left(), shown.top(), shown.left() - whole.left(), shown.height()), Qt::black);
  painter.fillRect(QRectF(shown.right(), shown.top(), whole.right() - shown.right() + 1, shown.height()),
                   Qt::black);
  // Smoothing is used only when the frame is really scaled; at its own size it would cost time for
  // no gain.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, fit_ && shown.size() != QSizeF(frame_.size()));
  painter.drawImage(shown, frame_);
}

void RemoteScreenView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
}

// The frame's position is worked out from the bar values while painting, so scrolling needs a
// repaint rather than moved child widgets.
void RemoteScreenView::scrollContentsBy(int, int) {
  viewport()->update();
}

void RemoteScreenView::mousePressEvent(QMouseEvent* event) {
  const QString button = buttonName(event->button());
  if (button.isEmpty()) return;
  // Takes the keyboard along with the click, before the press is announced.
  setFocus(Qt::MouseFocusReason);
  emit buttonPressed(remoteAt(event->position()), button);
}

void RemoteScreenView::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click; the remote computer counts clicks itself.
  mousePressEvent(event);
}

void RemoteScreenView::mouseReleaseEvent(QMouseEvent* event) {
  const QString button = buttonName(event->button());
  if (button.isEmpty()) return;
  emit buttonReleased(remoteAt(event->position()), button);
}

void RemoteScreenView::mouseMoveEvent(QMouseEvent* event) {
  emit pointerMoved(remoteAt(event->position()));
}

void RemoteScreenView::wheelEvent(QWheelEvent* event) {
  const QPoint angle = event->angleDelta();
  // An event without an angle has no turn to report.
  if (angle.isNull()) return;
  // Qt counts a turn to the left as positive; the remote computer counts scrolling right.
  emit wheelTurned(remoteAt(event->position()), angle.y(), -angle.x());
  event->accept();
}

void RemoteScreenView::keyPressEvent(QKeyEvent* event) {
  // The lookup gets the native scan code as well as Qt's key and modifiers; an empty result means
  // no code is known.
  const QString code = keyCodeName(event->nativeScanCode(), event->key(), event->modifiers());
  if (code.isEmpty()) {
    // A key the remote computer has no code for can still type its text.
    if (!event->text().isEmpty() && event->text().at(0).isPrint()) emit textEntered(event->text());
    return;
  }
  // A set, so the repeated presses of a held key leave one entry and need one release.
  heldKeys_.insert(code);
  emit keyPressed(code);
}

void RemoteScreenView::keyReleaseEvent(QKeyEvent* event) {
  // Auto-repeat arrives as release and press pairs; the remote computer repeats on its own.
  if (event->isAutoRepeat()) return;
  const QString code = keyCodeName(event->nativeScanCode(), event->key(), event->modifiers());
  if (code.isEmpty()) return;
  heldKeys_.remove(code);
  emit keyReleased(code);
}

// Only committed text is sent; composition still in progress is ignored.
void RemoteScreenView::inputMethodEvent(QInputMethodEvent* event) {
  if (!event->commitString().isEmpty()) emit textEntered(event->commitString());
  event->accept();
}

QVariant RemoteScreenView::inputMethodQuery(Qt::InputMethodQuery query) const {
  // Tells the input method that this widget takes text, although it has no editor of its own.
  if (query == Qt::ImEnabled) return true;
  return QAbstractScrollArea::inputMethodQuery(query);
}

// Once focus is gone, key releases go to another widget, and without this the remote computer
// would see those keys as still held.
void RemoteScreenView::focusOutEvent(QFocusEvent* event) {
  releaseHeldKeys();
  QAbstractScrollArea::focusOutEvent(event);
}

void RemoteScreenView::releaseHeldKeys() {
  // The set is emptied before any signal goes out, so a slot that leads back here finds nothing to
  // release twice, and the loop walks a copy that cannot change.
  const QSet<QString> held = std::exchange(heldKeys_, {});
  for (const QString& code : held)
    emit keyReleased(code);
}

// Returning false makes Qt pass Tab and Shift+Tab on to keyPressEvent instead of moving the focus.
bool RemoteScreenView::focusNextPrevChild(bool) {
  // Tab belongs to the remote computer.
  return false;
}

// A drag must be accepted here for Qt to send the later move and drop events; one without local
// files is left unaccepted.
void RemoteScreenView::dragEnterEvent(QDragEnterEvent* event) {
  if (!localFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void RemoteScreenView::dragMoveEvent(QDragMoveEvent* event) {
  if (!localFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void RemoteScreenView::dropEvent(QDropEvent* event) {
  // Files are checked again at the drop, so one that vanished during the drag is left out, and
  // nothing is emitted if none remain.
  const QStringList paths = localFiles(event->mimeData());
  if (paths.isEmpty()) return;
  event->acceptProposedAction();
  emit filesDropped(paths);
}
