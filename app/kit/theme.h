#pragma once
// The application's fixed palette, its type and its symbol images. Colours and fonts are made once
// per process on first use and never change.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

namespace Theme {
const QColor& base();
const QColor& violet();
const QColor& pink();
const QColor& cyan();
const QColor& orange();
const QColor& coral();
const QColor& mint();
const QColor& glass();
const QColor& stroke();
const QColor& muted();
const QColor& faint();

// White at the given opacity, the kit's way of drawing hairlines and tints.
QColor white(qreal opacity);
// An sRGB colour from components in 0…1.
QColor rgb(qreal r, qreal g, qreal b, qreal opacity = 1);
// The dark scheme's palette for the main window and everything drawn in it: white text on the
// backdrop, faint prompts.
QPalette darkPalette();
}  // namespace Theme

namespace Type {
// Makes Inter available to the process (the system's variable font, else the embedded copy) and
// makes it the application font. Safe to call more than once.
void registerFonts();
// The interface family: Inter when present.
QString family();
// A font of `size` device-independent pixels. `spacing` is the letter spacing in pixels.
QFont font(qreal size, QFont::Weight weight = QFont::Normal, qreal spacing = 0);
}  // namespace Type

namespace Symbols {
// Whether an image exists for this symbol name.
bool has(const QString& name);
// The symbol drawn in `color`, `size` pixels square, at the given device pixel ratio.
QPixmap pixmap(const QString& name, const QColor& color, qreal size, qreal devicePixelRatio = 1);
QIcon icon(const QString& name, const QColor& color, qreal size);
}  // namespace Symbols
