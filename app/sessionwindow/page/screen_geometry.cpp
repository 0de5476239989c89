/*
 * Places the remote frame in the viewport and turns viewport points back into remote pixels.
 * remotePixel inverts the rectangle that frameRect computes, so a click lands on what is drawn
 * under it in both modes. Nothing is cached: results follow from the struct's fields at the time
 * of the call.
 */
#include "sessionwindow/page/screen_geometry.h"

#include <algorithm>
#include <cmath>

QRectF ScreenGeometry::frameRect() const {
  if (frame.isEmpty() || viewport.isEmpty()) return {};
  if (fit) {
    // The smaller ratio lets both sides fit: a 1920×1080 frame in a 960×1080 viewport gets
    // min(0.5, 1) = 0.5, is shown as 960×540 and starts at y = 270.
    const double scale =
        std::min(double(viewport.width()) / frame.width(), double(viewport.height()) / frame.height());
    const QSizeF shown(frame.width() * scale, frame.height() * scale);
    return {QPointF((viewport.width() - shown.width()) / 2, (viewport.height() - shown.height()) / 2), shown};
  }
  const QSize range = scrollRange();
  const double x = range.width() > 0 ? -std::clamp(scroll.x(), 0, range.width())
                                     : (viewport.width() - frame.width()) / 2.0;
  const double y = range.height() > 0 ? -std::clamp(scroll.y(), 0, range.height())
                                      : (viewport.height() - frame.height()) / 2.0;
  return {QPointF(x, y), QSizeF(frame)};
}

QPoint ScreenGeometry::remotePixel(QPointF widgetPoint) const {
  const QSize target = remote.isEmpty() ? frame : remote;
  const QRectF shown = frameRect();
  if (target.isEmpty() || shown.isEmpty()) return {0, 0};
  const double fx = (widgetPoint.x() - shown.left()) / shown.width();
  const double fy = (widgetPoint.y() - shown.top()) / shown.height();
  const int x = static_cast<int>(std::floor(fx * target.width()));
  const int y = static_cast<int>(std::floor(fy * target.height()));
  return {std::clamp(x, 0, target.width() - 1), std::clamp(y, 0, target.height() - 1)};
}

QSize ScreenGeometry::scrollRange() const {
  if (fit || frame.isEmpty()) return {0, 0};
  return {std::max(0, frame.width() - viewport.width()), std::max(0, frame.height() - viewport.height())};
}
