#pragma once
// The product's look for the stock parts of the application: menu bar, menus, message boxes,
// dialogs and the settings window are drawn dark, in the kit's colours and type, like the panels.
// The kit's own custom-painted widgets draw themselves and are left as they are.

#include <QPalette>
#include <QProxyStyle>

class QApplication;

namespace AppStyle {
// The palette of every window: the kit's base colour, white text, faint prompts, violet selection.
QPalette palette();
// Makes the product's style, palette and font the application's. Call once the application exists.
void apply(QApplication& app);
}  // namespace AppStyle

// Fusion, with the kit's check boxes, buttons, entries and grouped sections.
class ProductStyle : public QProxyStyle {
 public:
  ProductStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  void polish(QWidget* widget) override;
  using QProxyStyle::polish;
};
