// The visual kit's states that a person relies on: a disabled primary button, a pressed one, a still
// orb and an orb changing colour, the card's default corners, and every symbol the panels name.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTest>

#include "kit/app_style.h"
#include "kit/kit.h"
#include "kit/theme.h"
#include "tests/mainwindow/widget_fixture.h"

namespace {

// The mean colour of a check box's indicator, drawn on the window colour.
QColor indicatorColour(bool checked) {
  QCheckBox box(QStringLiteral("Lembrar a senha"));
  box.setChecked(checked);
  box.resize(box.sizeHint());
  QImage picture(box.size(), QImage::Format_ARGB32);
  picture.fill(Theme::base());
  box.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  QStyleOptionButton option;
  option.initFrom(&box);
  const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  qreal r = 0, g = 0, b = 0;
  int n = 0;
  for (int y = indicator.top(); y <= indicator.bottom(); ++y)
    for (int x = indicator.left(); x <= indicator.right(); ++x, ++n) {
      const QColor c = picture.pixelColor(x, y);
      r += c.redF();
      g += c.greenF();
      b += c.blueF();
    }
  return n == 0 ? QColor() : QColor::fromRgbF(r / n, g / n, b / n);
}

TEST(Kit, StockWindowsMenusAndDialogsTakeTheProductsLook) {
  ensureWidgetApp();
  EXPECT_NE(dynamic_cast<ProductStyle*>(QApplication::style()), nullptr);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Redefinir?"), QStringLiteral("Texto"));
  QMenu menu;
  QWidget window;
  for (QWidget* widget : {static_cast<QWidget*>(&box), static_cast<QWidget*>(&menu), &window}) {
    EXPECT_EQ(widget->palette().color(QPalette::Window), Theme::base());
    EXPECT_EQ(widget->palette().color(QPalette::WindowText), QColor(Qt::white));
  }
  EXPECT_EQ(window.palette().color(QPalette::Highlight), Theme::violet());

  // Checked and unchecked boxes are told apart at a glance: far apart in colour, the checked one in
  // the kit's accent, the empty one dark on the dark window.
  const QColor off = indicatorColour(false);
  const QColor on = indicatorColour(true);
  ASSERT_TRUE(off.isValid() && on.isValid());
  const qreal distance = std::abs(on.redF() - off.redF()) + std::abs(on.greenF() - off.greenF()) +
                         std::abs(on.blueF() - off.blueF());
  EXPECT_GT(distance, 0.6);
  EXPECT_LT(off.lightnessF(), 0.3);
  EXPECT_GT(on.redF(), on.greenF());
  EXPECT_GT(on.blueF(), on.greenF());
}

TEST(Kit, PrimaryButtonDimsWhenDisabledAndShrinksWhilePressed) {
  ensureWidgetApp();
  PrimaryButton button(QStringLiteral("Conectar"));
  button.resize(300, 50);
  button.show();
  EXPECT_EQ(button.drawnOpacity(), 1);
  EXPECT_EQ(button.drawnScale(), 1);
  EXPECT_TRUE(button.castsShadow());
  EXPECT_GE(button.height(), 50);
  EXPECT_EQ(button.style().colors, (QList<QColor>{Theme::violet(), Theme::pink()}));

  button.setDown(true);
  EXPECT_EQ(button.drawnOpacity(), 0.85);
  EXPECT_EQ(button.drawnScale(), 0.985);
  button.setDown(false);

  button.setEnabled(false);
  EXPECT_EQ(button.drawnOpacity(), 0.35);
  EXPECT_FALSE(button.castsShadow());
  button.setDown(true);
  EXPECT_EQ(button.drawnScale(), 1);
  // The capsule's corners are not part of the button.
  EXPECT_FALSE(button.hitButton(QPoint(1, 1)));
  EXPECT_TRUE(button.hitButton(QPoint(150, 25)));
}

TEST(Kit, StillOrbRestsAndColourChangesCrossFade) {
  ensureWidgetApp();
  QWidget host;
  auto* still =
      new Orb({Theme::violet(), Theme::pink(), Theme::cyan()}, QStringLiteral("display"), 112, false, &host);
  auto* moving =
      new Orb({Theme::violet(), Theme::pink(), Theme::cyan()}, QStringLiteral("display"), 112, true, &host);
  host.resize(400, 200);
  host.show();
  EXPECT_FALSE(still->turning());
  EXPECT_FALSE(still->breathing());
  EXPECT_TRUE(moving->turning());
  EXPECT_TRUE(moving->breathing());
  moving->setAnimated(false);
  EXPECT_FALSE(moving->turning());

  QImage before(200, 200, QImage::Format_ARGB32_Premultiplied);
  auto centreColour = [&](Orb* orb) {
    before.fill(Qt::black);
    QPainter painter(&before);
    orb->paintOrb(painter, QRectF(44, 44, 112, 112));
    return before.pixelColor(70, 130);  // inside the disc, away from the symbol and the gloss
  };
  const QColor violetDisc = centreColour(still);
  still->setColors({Theme::orange(), Theme::coral(), Theme::rgb(1.0, 0.76, 0.29)});
  const QColor atOnce = centreColour(still);
  EXPECT_NEAR(atOnce.redF(), violetDisc.redF(), 0.05);  // nothing jumps
  // The fade takes half a second of animation time; a loaded machine may deliver its ticks late, so
  // the test waits for the new colours rather than for a fixed time.
  QColor after;
  EXPECT_TRUE(waitFor(
      [&] {
        after = centreColour(still);
        return after.redF() > violetDisc.redF() + 0.2 && after.blueF() < violetDisc.blueF() - 0.2;
      },
      10000))
      << "red " << after.redF() << " blue " << after.blueF();
}

TEST(Kit, GlassDefaultsToTwentyPointCornersAndSymbolsExist) {
  ensureWidgetApp();
  std::unique_ptr<GlassCard> card(glass(new QWidget));
  EXPECT_EQ(card->radius(), 20);
  const char* names[] = {"square.grid.2x2",
                         "display",
                         "person.3",
                         "person.2.wave.2",
                         "person.crop.circle.fill",
                         "rectangle.portrait.and.arrow.right",
                         "gearshape",
                         "dot.radiowaves.left.and.right",
                         "laptopcomputer",
                         "arrow.clockwise",
                         "checkmark",
                         "doc.on.doc",
                         "lock.fill",
                         "antenna.radiowaves.left.and.right",
                         "exclamationmark.circle.fill",
                         "exclamationmark.triangle.fill",
                         "arrow.right"};
  for (const char* name : names) {
    EXPECT_TRUE(Symbols::has(name)) << name;
    const QImage drawn = Symbols::pixmap(name, Qt::white, 24).toImage();
    int covered = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x)
        covered += drawn.pixelColor(x, y).alpha() > 128;
    EXPECT_GT(covered, 10) << name;
  }
}

}  // namespace
