/*
 * Supplies the colours, fonts and tinted symbol pixmaps that widgets draw with. font() goes
 * through family(), which runs registerFonts() first, so the family name is settled once and then
 * shared through registeredFamily(). Symbols travel from an SVG in the linked resources to a
 * coloured pixmap, and QPixmapCache keeps the result for later calls. A QGuiApplication has to
 * exist before the font and pixmap functions are used.
 */
#include "kit/theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QScreen>
#include <QSvgRenderer>

// The symbols live in a static library, whose resource registration the linker would drop unless
// something refers to it.
static void loadSymbolResources() {
  // Q_INIT_RESOURCE has to be expanded outside any namespace, which is why this function sits at
  // file level; the static limits the work to the first call.
  static const bool loaded = [] {
    Q_INIT_RESOURCE(symbols);
    return true;
  }();
  (void)loaded;
}

namespace Theme {

QColor rgb(qreal r, qreal g, qreal b, qreal opacity) {
  return QColor::fromRgbF(r, g, b, opacity);
}
QColor white(qreal opacity) {
  return QColor::fromRgbF(1, 1, 1, opacity);
}

// Each accessor builds its colour on the first call, so it also works from other static
// initialisers, and the returned reference stays valid while the program runs. The variadic
// parameter lets arguments with commas through.
#define TEMBRIX_COLOUR(name, ...)            \
  const QColor& name() {                     \
    static const QColor colour(__VA_ARGS__); \
    return colour;                           \
  }

TEMBRIX_COLOUR(base, rgb(0.07, 0.04, 0.15))
TEMBRIX_COLOUR(violet, rgb(0.48, 0.36, 1.0))
TEMBRIX_COLOUR(pink, rgb(1.0, 0.31, 0.64))
TEMBRIX_COLOUR(cyan, rgb(0.21, 0.78, 1.0))
TEMBRIX_COLOUR(orange, rgb(1.0, 0.54, 0.24))
TEMBRIX_COLOUR(coral, rgb(1.0, 0.31, 0.43))
TEMBRIX_COLOUR(mint, rgb(0.24, 0.91, 0.64))
TEMBRIX_COLOUR(glass, white(0.075))
TEMBRIX_COLOUR(stroke, white(0.13))
TEMBRIX_COLOUR(muted, white(0.66))
TEMBRIX_COLOUR(faint, white(0.34))

#undef TEMBRIX_COLOUR

QPalette darkPalette() {
  QPalette dark;
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText,
                    QPalette::ToolTipText, QPalette::HighlightedText})
    dark.setColor(role, Qt::white);
  dark.setColor(QPalette::PlaceholderText, faint());
  for (auto role :
       {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button, QPalette::ToolTipBase})
    dark.setColor(role, base());
  dark.setColor(QPalette::Highlight, violet());
  // setColor() without a group writes all groups, so the disabled shades have to come after the
  // general ones or they would be overwritten.
  dark.setColor(QPalette::Disabled, QPalette::WindowText, faint());
  dark.setColor(QPalette::Disabled, QPalette::Text, faint());
  return dark;
}

}  // namespace Theme

namespace Type {

namespace {
// Where Debian's fonts-inter-variable puts the upright variable font, newest layout first.
const char* const kInterFiles[] = {
    "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf",
    "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf",
    "/usr/share/fonts/opentype/inter/Inter.var.otf",
};

QString& registeredFamily() {
  static QString family;
  return family;
}
}  // namespace

void registerFonts() {
  if (!registeredFamily().isEmpty()) return;
  QString family;
  if (QFontDatabase::hasFamily(QStringLiteral("Inter"))) family = QStringLiteral("Inter");
  for (const char* path : kInterFiles) {
    if (!family.isEmpty()) break;
    if (!QFile::exists(QString::fromLatin1(path))) continue;
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
    // A failed load gives id -1. A file that yields no family leaves the name empty, so the loop
    // goes on to the next path.
    if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty())
      family = QFontDatabase::applicationFontFamilies(id).first();
  }
  if (family.isEmpty()) family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  registeredFamily() = family;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QFont appFont(family);
    appFont.setPixelSize(13);
    QGuiApplication::setFont(appFont);
  }
}

QString family() {
  registerFonts();
  return registeredFamily();
}

QFont font(qreal size, QFont::Weight weight, qreal spacing) {
  QFont f(family());
  // Sizes are given in device-independent pixels; point sizes keep the fractional ones (13.5, 11.5).
  qreal dpi = 96;
  if (QGuiApplication::primaryScreen() != nullptr)
    dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  // Qt turns points back into pixels with the dpi: 13.5 px at 96 dpi becomes 10.125 pt, at 72 dpi
  // it stays 13.5.
  f.setPointSizeF(size * 72.0 / dpi);
  f.setWeight(weight);
  f.setHintingPreference(QFont::PreferNoHinting);
  if (spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return f;
}

}  // namespace Type

namespace Symbols {

namespace {
QString resourcePath(const QString& name) {
  return QStringLiteral(":/tembrix/symbols/%1.svg").arg(name);
}
}  // namespace

bool has(const QString& name) {
  loadSymbolResources();
  return QFile::exists(resourcePath(name));
}

QPixmap pixmap(const QString& name, const QColor& color, qreal size, qreal devicePixelRatio) {
  // 13 px at ratio 1.5 is 19.5 and rounds to 20 device pixels; the floor of 1 avoids an empty
  // image, which a painter cannot draw on.
  const int side = qMax(1, qRound(size * devicePixelRatio));
  // Views ask again for the same few symbols on every update (a transfer's progress among them):
  // each is drawn from its SVG once.
  const QString key = QStringLiteral("tembrix-symbol:%1:%2:%3:%4")
                          .arg(name)
                          .arg(color.rgba(), 0, 16)
                          .arg(side)
                          .arg(devicePixelRatio);
  // The ratio is part of the key because 16 px at ratio 2 and 32 px at ratio 1 both give a side of
  // 32 but need different ratios on the pixmap.
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  loadSymbolResources();
  QSvgRenderer renderer(resourcePath(name));
  // An unknown name or an unreadable SVG leaves the image transparent, and that blank pixmap is
  // cached like the others.
  if (renderer.isValid()) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // The images are drawn in black; the wanted colour replaces them keeping their coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn multiplies the colour by the alpha already there: a half-covered pixel filled with
    // a 0.34 white ends at 0.17.
    painter.fillRect(image.rect(), color);
  }
  QPixmap out = QPixmap::fromImage(image);
  // Set before the insert, so that cached copies carry the ratio too.
  out.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, out);
  return out;
}

QIcon icon(const QString& name, const QColor& color, qreal size) {
  QIcon result;
  result.addPixmap(pixmap(name, color, size, 1));
  result.addPixmap(pixmap(name, color, size, 2));
  return result;
}

}  // namespace Symbols
