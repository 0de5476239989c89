/*
 * Draws the stock Qt widgets in the kit's look by wrapping Fusion in a proxy style.
 * AppStyle::apply registers the fonts, installs the style and then sets the palette. From then on
 * Qt calls drawPrimitive, which sends check boxes, push buttons, framed line edits and group boxes
 * to the free functions here and leaves the rest to Fusion, coloured by the palette. The drawing
 * functions keep no state: they work from the style option and restore the painter before
 * returning.
 */
#include "kit/app_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include "kit/theme.h"

namespace {

// `over` drawn at its opacity on the opaque `under`: the stock parts need solid colours.
QColor blend(const QColor& under, const QColor& over) {
  // Each channel is under × (1 − a) + over × a, and the result is opaque. White at 0.10 over a
  // channel of 0.20 gives 0.18 + 0.10 = 0.28.
  const qreal a = over.alphaF();
  return QColor::fromRgbF(under.redF() * (1 - a) + over.redF() * a,
                          under.greenF() * (1 - a) + over.greenF() * a,
                          under.blueF() * (1 - a) + over.blueF() * a);
}

// The gradient runs corner to corner in the painter's coordinates, so it has to be built anew for
// each box.
QLinearGradient accent(const QRectF& box) {
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0, Theme::violet());
  fill.setColorAt(1, Theme::pink());
  return fill;
}

void drawCheckBox(const QStyleOption* option, QPainter* painter) {
  // Half a unit in, a one-unit outline falls on whole pixels instead of smearing over two, and
  // stays inside the rectangle. A 16-unit indicator leaves a box 15 wide.
  const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
  const bool enabled = option->state & QStyle::State_Enabled;
  const bool on = option->state & QStyle::State_On;
  const bool partly = option->state & QStyle::State_NoChange;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setOpacity(enabled ? 1 : 0.4);
  if (on || partly) {
    // Checked is the kit's accent with a white mark: never to be mistaken for the empty box.
    painter->setPen(Qt::NoPen);
    painter->setBrush(accent(box));
    painter->drawRoundedRect(box, 4, 4);
    // The mark thickens with the box but never falls below 1.6: a box 15 wide gives 15 / 8 =
    // 1.875.
    QPen mark(Qt::white, qMax(1.6, box.width() / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(mark);
    painter->setBrush(Qt::NoBrush);
    const qreal w = box.width();
    const qreal h = box.height();
    // The partly checked state is tested first, so it shows a dash and not a tick even if State_On
    // is set too.
    if (partly) {
      painter->drawLine(QPointF(box.left() + w * 0.28, box.center().y()),
                        QPointF(box.right() - w * 0.28, box.center().y()));
    } else {
      // The points are fractions of the box, so the tick scales with it. In a box 15 wide starting
      // at 0.5 it runs from (4.1, 8.3) down to (6.8, 11) and up to (11.9, 5.3).
      QPainterPath tick;
      tick.moveTo(box.left() + w * 0.24, box.top() + h * 0.52);
      tick.lineTo(box.left() + w * 0.42, box.top() + h * 0.70);
      tick.lineTo(box.left() + w * 0.76, box.top() + h * 0.32);
      painter->drawPath(tick);
    }
  } else {
    // Empty: a dark well with a light rim, so the box shows on the dark window.
    const bool hover = option->state & QStyle::State_MouseOver;
    painter->setPen(QPen(hover && enabled ? Theme::muted() : Theme::faint(), 1));
    painter->setBrush(QColor::fromRgbF(0, 0, 0, 0.22));
    painter->drawRoundedRect(box, 4, 4);
  }
  painter->restore();
}

void drawButtonPanel(const QStyleOption* option, QPainter* painter) {
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  // An option of another type casts to null and is drawn as an ordinary button.
  const bool isDefault = button != nullptr && (button->features & QStyleOptionButton::DefaultButton);
  const bool enabled = option->state & QStyle::State_Enabled;
  // A checked toggle button carries State_On, so it keeps the pressed look after the pointer lets
  // go.
  const bool down = option->state & (QStyle::State_Sunken | QStyle::State_On);
  const bool hover = option->state & QStyle::State_MouseOver;
  // The wider inset leaves room for the focus ring, which is drawn one unit outside this box.
  const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // A disabled default button loses the accent and takes the plain, faintest fill below.
  if (isDefault && enabled) {
    painter->setPen(QPen(Theme::white(0.25), 0.5));
    painter->setBrush(accent(box));
    painter->setOpacity(down ? 0.85 : 1);
  } else {
    painter->setPen(QPen(Theme::stroke(), 1));
    // The order sets the priority: disabled beats pressed, and pressed beats hover.
    painter->setBrush(Theme::white(!enabled ? 0.04 : down ? 0.16 : hover ? 0.13 : 0.09));
  }
  painter->drawRoundedRect(box, 7, 7);
  // State_KeyboardFocusChange limits the ring to focus reached by keyboard, so a mouse click does
  // not bring it up.
  if (option->state & QStyle::State_HasFocus && option->state & QStyle::State_KeyboardFocusChange) {
    // A pressed default button has left the opacity at 0.85, which would dim the ring too.
    painter->setOpacity(1);
    painter->setPen(QPen(Theme::violet(), 1.5));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(box.adjusted(-1, -1, 1, 1), 8, 8);
  }
  painter->restore();
}

void drawEntryPanel(const QStyleOption* option, QPainter* painter) {
  const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
  const bool focused = option->state & QStyle::State_HasFocus;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QColor border = focused ? Theme::violet() : Theme::stroke();
  // Changes only this local copy of the colour, so the fill and the shared theme colour keep their
  // own opacity.
  if (focused) border.setAlphaF(0.8);
  painter->setPen(QPen(border, 1));
  painter->setBrush(QColor::fromRgbF(0, 0, 0, 0.22));
  painter->drawRoundedRect(box, 7, 7);
  painter->restore();
}

void drawSection(const QStyleOption* option, QPainter* painter) {
  const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(Theme::stroke(), 1));
  painter->setBrush(Theme::glass());
  painter->drawRoundedRect(box, 10, 10);
  painter->restore();
}

}  // namespace

namespace AppStyle {

QPalette palette() {
  const QColor window = Theme::base();
  QPalette p;
  // Each group is filled in explicitly, so an inactive window keeps the same colours as an active
  // one. Only the three text roles differ, and only when disabled.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::Base, blend(window, Theme::white(0.06)));
    p.setColor(group, QPalette::AlternateBase, blend(window, Theme::white(0.10)));
    p.setColor(group, QPalette::Button, blend(window, Theme::white(0.10)));
    p.setColor(group, QPalette::Light, blend(window, Theme::white(0.22)));
    p.setColor(group, QPalette::Midlight, blend(window, Theme::white(0.16)));
    p.setColor(group, QPalette::Mid, blend(window, Theme::white(0.13)));
    p.setColor(group, QPalette::Dark, window.darker(160));
    p.setColor(group, QPalette::Shadow, Qt::black);
    p.setColor(group, QPalette::Highlight, Theme::violet());
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::ToolTipBase, blend(window, Theme::white(0.12)));
    p.setColor(group, QPalette::ToolTipText, Qt::white);
    p.setColor(group, QPalette::Link, Theme::cyan());
    p.setColor(group, QPalette::LinkVisited, Theme::violet());
    p.setColor(group, QPalette::BrightText, Theme::pink());
    p.setColor(group, QPalette::PlaceholderText, Theme::faint());
    const QColor text = group == QPalette::Disabled ? blend(window, Theme::faint()) : QColor(Qt::white);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
      p.setColor(group, role, text);
  }
  return p;
}

// The palette goes in after the style so that it, and not the style's standard palette, has the
// last word. QApplication takes ownership of the style.
void apply(QApplication& app) {
  Type::registerFonts();
  QApplication::setStyle(new ProductStyle);
  app.setPalette(palette());
}

}  // namespace AppStyle

// The proxy takes ownership of the Fusion style, which answers whatever is not overridden here.
ProductStyle::ProductStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
  setObjectName(QStringLiteral("product"));
}

void ProductStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  switch (element) {
    case PE_IndicatorCheckBox:
      return drawCheckBox(option, painter);
    case PE_PanelButtonCommand:
      return drawButtonPanel(option, painter);
    case PE_PanelLineEdit:
      // A line edit without a frame reports a line width of 0, as one embedded in another control
      // usually does. It falls through to Fusion, so no second border appears inside that control.
      if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
          frame && frame->lineWidth > 0)
        return drawEntryPanel(option, painter);
      break;
    case PE_FrameGroupBox:
      return drawSection(option, painter);
    default:
      break;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

int ProductStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    // Both metrics must stay equal for a square box. Radio buttons use separate metrics and keep
    // Fusion's size.
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
      return 16;
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

void ProductStyle::polish(QWidget* widget) {
  // WA_Hover makes Qt repaint the widget when the pointer enters or leaves; without it the
  // State_MouseOver branches above could show a stale look.
  QProxyStyle::polish(widget);
  // The stock buttons and check boxes answer the pointer as the kit's controls do.
  if (qobject_cast<QAbstractButton*>(widget) != nullptr) widget->setAttribute(Qt::WA_Hover);
}
