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

// The orb on screen is drawn from prepared frames; any other painter gets it drawn layer by layer.
// Both must show the same picture, at rest and while it turns and breathes.
TEST(Kit, PreparedOrbFramesLookLikeTheLayersDrawnOneByOne) {
  ensureWidgetApp();
  QWidget host;
  auto* orb =
      new Orb({Theme::violet(), Theme::pink(), Theme::cyan()}, QStringLiteral("display"), 112, true, &host);
  host.resize(400, 300);
  host.show();
  auto render = [&](bool prepared) {
    QImage image(240, 240, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(20, 12, 40));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A scale this close to 1 changes no pixel but sends the orb the long way.
    if (!prepared) painter.setTransform(QTransform::fromScale(1.0000001, 1.0000001));
    orb->paintOrb(painter, QRectF(64, 64, 112, 112));
    return image;
  };
  auto largestDifference = [](const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
        largest = std::max({largest, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                            std::abs(p.blue() - q.blue())});
      }
    return largest;
  };
  ASSERT_TRUE(orb->ticking());
  // Some frames in: the halo has turned and the ring has breathed out a little.
  QTest::qWait(400);
  EXPECT_LE(largestDifference(render(true), render(false)), 6);
  orb->setAnimated(false);
  EXPECT_LE(largestDifference(render(true), render(false)), 6);
}

TEST(Kit, OrbDrawsFramesOnlyWhileShownAndMoving) {
  ensureWidgetApp();
  QWidget host;
  auto* moving =
      new Orb({Theme::violet(), Theme::pink(), Theme::cyan()}, QStringLiteral("display"), 96, true, &host);
  auto* still =
      new Orb({Theme::violet(), Theme::pink(), Theme::cyan()}, QStringLiteral("display"), 96, false, &host);
  still->move(200, 0);
  EXPECT_FALSE(moving->ticking()) << "not shown yet";
  host.resize(400, 200);
  host.show();
  EXPECT_TRUE(moving->ticking());
  EXPECT_FALSE(still->ticking());

  host.hide();
  EXPECT_FALSE(moving->ticking());
  EXPECT_TRUE(moving->turning()) << "the flags stay set once shown";
  host.show();
  EXPECT_TRUE(moving->ticking());
  moving->setAnimated(false);
  EXPECT_FALSE(moving->ticking());

  // A colour change on a still orb draws frames for the fade only.
  still->setColors({Theme::orange(), Theme::coral(), Theme::mint()});
  EXPECT_TRUE(still->ticking());
  EXPECT_TRUE(waitFor([&] { return !still->ticking(); }, 5000));
}

// The card's shadow falls below it, darker close to its edge, from what the card holds.
TEST(Kit, GlassCardCastsItsShadowBelow) {
  ensureWidgetApp();
  QWidget host;
  host.resize(300, 260);
  auto* content = new QWidget;
  content->setAutoFillBackground(true);
  QPalette palette = content->palette();
  palette.setColor(QPalette::Window, Qt::white);
  content->setPalette(palette);
  GlassCard* card = glass(content);
  card->setParent(&host);
  card->setGeometry(50, 40, 200, 120);
  host.show();
  QPixmap picture(host.size());
  picture.fill(Qt::white);
  host.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  const QImage image = picture.toImage();
  const int nearEdge = image.pixelColor(150, 170).red();  // 10 below the card
  const int farAway = image.pixelColor(150, 250).red();
  EXPECT_EQ(farAway, 255);
  EXPECT_LT(nearEdge, 235);
  EXPECT_EQ(image.pixelColor(150, 100).red(), 255) << "the card's own content is drawn over its shadow";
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
