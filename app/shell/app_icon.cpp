#include "shell/app_icon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

static void loadAppIconResource() {
  static const bool loaded = [] {
    Q_INIT_RESOURCE(app_icon);
    return true;
  }();
  (void)loaded;
}

namespace AppIcon {

QIcon icon() {
  loadAppIconResource();
  QSvgRenderer renderer(QStringLiteral(":/tembrix/app-icon.svg"));
  QIcon result;
  if (!renderer.isValid()) return result;
  // Rendered to pixmaps here rather than left to the SVG icon engine, so that window managers get
  // every size even where that plugin is missing.
  for (int side : sizes) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    painter.end();
    result.addPixmap(QPixmap::fromImage(image));
  }
  return result;
}

}  // namespace AppIcon
