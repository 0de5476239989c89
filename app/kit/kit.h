#pragma once
// The look of the main window, its panels and the account views: the backdrop, the glass card, the
// orb and the primary button. Drawing only; none of these holds application state.

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>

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
// parent, so that layouts place it by its disc. The blurred and layered parts are drawn once per
// colours, symbol and pixel ratio and reused; only the turn and the ring change from frame to
// frame, at a pace the eye needs, and nothing runs while the orb is hidden.
class Orb : public QWidget {
 public:
  // Frames per second of the turn, the breath and the colour fade.
  static constexpr int kFrameRate = 15;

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
  // Whether frames are being drawn now (moving or fading while shown).
  bool ticking() const { return frameTimer_.isActive(); }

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
  struct MovingParts;
  // The parts that only change with the colours, the symbol or the pixel ratio.
  struct Layers {
    QList<QColor> colors;
    QString symbol;
    qreal dpr = 0;
    QImage halo;  // blurred ring of colour, at its final opacity, unrotated
    QImage body;  // disc shadow, disc, gloss, rim and symbol
  };

  // What is on screen of the colours being faded out.
  struct Picture {
    QImage halo;
    QImage body;
  };

  void placeCanvas();
  void startMotion();
  void updateTicking();
  void onFrame();
  qreal fadeProgress() const;
  const Layers& currentLayers(qreal dpr) const;
  Picture shownPicture(qreal dpr) const;
  void drawLayers(Layers& layers) const;

  QList<QColor> colors_;
  QString symbol_;
  qreal size_;
  bool animated_;
  bool turn_ = false;
  bool breathe_ = false;
  bool fading_ = false;
  bool exposed_ = false;  // shown and not minimised
  qreal angle_ = 0;       // halo rotation, 0…2π
  qreal breath_ = 0;      // 0 at rest, 1 fully breathed out
  QPointer<QWidget> canvas_;
  QTimer frameTimer_;
  QElapsedTimer motionClock_;
  QElapsedTimer fadeClock_;
  mutable Layers layers_;
  Picture from_;
  std::unique_ptr<MovingParts> moving_;  // the turned halo and the breathing ring, ready to copy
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
