/*
 * Draws an on/off switch from the checked state that QAbstractButton keeps, with the knob at one
 * end or the other.
 */
#include "mainwindow/toggle.h"

#include <QPainter>

#include "kit/theme.h"

Toggle::Toggle(QColor tint, QWidget* parent) : QAbstractButton(parent), tint_(std::move(tint)) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void Toggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(isEnabled() ? 1 : 0.4);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? tint_ : Theme::white(0.16));
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal knob = track.height() - 4;
  // At 42 by 24 the track runs from 1 to 41 and the knob is 18 wide, so x is 3 when off and 21
  // when on.
  const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}
