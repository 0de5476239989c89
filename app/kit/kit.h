#pragma once
// The look of the main window, its panels and the account views: the backdrop, the glass card, the
// orb and the primary button. Drawing only; none of these holds application state.

#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>

class QGraphicsDropShadowEffect;

namespace kit {
// A soft shadow: `image` blurred with a radius of about `radius` pixels (three box passes).
QImage blurred(const QImage& image, qreal radius);
}  // namespace kit

// Fills its whole area with the application's dark violet gradients.
class GradientBackdrop : public QWidget {
 public:
  explicit GradientBackdrop(QWidget* parent = nullptr);
  // Paints the backdrop into any rectangle (windows that draw it behind their own content).
  static void paint(QPainter& painter, const QRectF& rect);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A translucent rounded card with a hairline border and a deep shadow, holding any content.
class GlassCard : public QWidget {
 public:
  explicit GlassCard(qreal radius = 20, QWidget* parent = nullptr);
  qreal radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal radius_;
};

// Puts `content` on a new glass card with corner radius `radius` and returns the card.
GlassCard* glass(QWidget* content, qreal radius = 20);

// The round emblem that heads a panel: a turning halo of colour, a breathing ring and a glossy disc
// carrying a symbol. It draws beyond its `size` square (halo and ring), on a canvas laid over its
// parent, so that layouts place it by its disc.
class Orb : public QWidget {
 public:
  Orb(QList<QColor> colors, QString symbol, qreal size = 132, bool animated = true,
      QWidget* parent = nullptr);
  ~Orb() override;

  // New colours cross-fade over half a second.
  void setColors(QList<QColor> colors);
  void setSymbol(QString symbol);
  void setAnimated(bool animated);

  const QList<QColor>& colors() const { return colors_; }
  const QString& symbol() const { return symbol_; }
  qreal diameter() const { return size_; }
  bool animated() const { return animated_; }
  bool turning() const { return turn_; }
  bool breathing() const { return breathe_; }

  // Draws the orb centred in `rect` (a square larger than the disc: halo and ring reach beyond it).
  void paintOrb(QPainter& painter, const QRectF& square) const;

 protected:
  bool event(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Canvas;
  void placeCanvas();
  void startMotion();
  QList<QColor> shownColors() const;
  const QImage& haloImage(const QList<QColor>& colors, qreal dpr) const;

  QList<QColor> colors_;
  QList<QColor> fromColors_;
  QString symbol_;
  qreal size_;
  bool animated_;
  bool turn_ = false;
  bool breathe_ = false;
  qreal angle_ = 0;   // halo rotation, 0…2π
  qreal breath_ = 0;  // 0 at rest, 1 fully breathed out
  qreal fade_ = 1;    // 0 shows fromColors_, 1 colors_
  QPointer<QWidget> canvas_;
  QVariantAnimation turnAnimation_;
  QVariantAnimation breatheAnimation_;
  QVariantAnimation fadeAnimation_;
  mutable QImage halo_;
  mutable QList<QColor> haloColors_;
  mutable QImage discShadow_;
  mutable QColor discShadowColor_;
  mutable QImage glyphShadow_;
  mutable QString glyphShadowSymbol_;
};

// The look of a form's main action: a gradient capsule with a white label.
struct PrimaryButtonStyle {
  QList<QColor> colors;
  PrimaryButtonStyle();
  explicit PrimaryButtonStyle(QList<QColor> colors) : colors(std::move(colors)) {}

  // Draws the button's capsule and label into `rect`.
  void paint(QPainter& painter, const QRectF& rect, const QString& text, const QString& trailingSymbol,
             bool enabled, bool pressed) const;
};

// A push button drawn in a PrimaryButtonStyle, as wide as offered and at least 50 high. An optional
// trailing symbol stands 8 apart after the title.
class PrimaryButton : public QPushButton {
 public:
  explicit PrimaryButton(const QString& text, PrimaryButtonStyle style = {}, QWidget* parent = nullptr);
  void setTrailingSymbol(const QString& symbol);
  const QString& trailingSymbol() const { return trailingSymbol_; }
  const PrimaryButtonStyle& style() const { return style_; }
  void setStyle(PrimaryButtonStyle style);
  // The opacity and scale the button is drawn at now (for tests and the accessibility of the look).
  qreal drawnOpacity() const;
  qreal drawnScale() const;
  bool castsShadow() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The capsule, not the corners of its rectangle, takes the clicks.
  bool hitButton(const QPoint& pos) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateShadow();
  PrimaryButtonStyle style_;
  QString trailingSymbol_;
  QGraphicsDropShadowEffect* shadow_;
};
