#pragma once
// Where the remote frame sits in the screen widget and which remote pixel a point of the widget
// stands for. Fit mode scales the frame into the widget with its aspect kept and centres it (bars
// on two sides); 1:1 mode shows it pixel for pixel, centred when smaller than the widget and
// scrolled otherwise.

#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSize>

struct ScreenGeometry {
  QSize viewport;  // the widget's drawing area, in its own pixels
  QSize frame;     // the decoded frame, in frame pixels
  QSize remote;    // the size the agent announced; input goes in these pixels
  bool fit = true;
  QPoint scroll;  // 1:1 only: how far the frame is scrolled

  // The frame's rectangle in widget coordinates; empty before the first frame.
  QRectF frameRect() const;
  // The remote pixel under a widget point, clamped to the remote screen; (0, 0) when there is
  // nothing to map onto yet.
  QPoint remotePixel(QPointF widgetPoint) const;
  // 1:1 only: the largest scroll offsets (0 when the frame fits).
  QSize scrollRange() const;
};
