#include "kit/kit.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>
#include <cmath>

#include "kit/theme.h"

namespace kit {

namespace {
// One horizontal or vertical box pass over premultiplied ARGB, with a running sum per channel.
void boxPass(QImage& image, int radius, bool horizontal) {
  const int w = image.width();
  const int h = image.height();
  const int lines = horizontal ? h : w;
  const int length = horizontal ? w : h;
  std::vector<quint32> line(length);
  const int window = 2 * radius + 1;
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> quint32& {
      return horizontal ? reinterpret_cast<quint32*>(image.scanLine(l))[i]
                        : reinterpret_cast<quint32*>(image.scanLine(i))[l];
    };
    for (int i = 0; i < length; ++i)
      line[i] = at(i);
    int sum[4] = {0, 0, 0, 0};
    auto add = [&](int i, int sign) {
      if (i < 0 || i >= length) return;
      const quint32 p = line[i];
      for (int c = 0; c < 4; ++c)
        sum[c] += sign * int((p >> (8 * c)) & 0xff);
    };
    for (int i = -radius; i <= radius; ++i)
      add(i, 1);
    for (int i = 0; i < length; ++i) {
      quint32 out = 0;
      for (int c = 0; c < 4; ++c)
        out |= quint32(qBound(0, sum[c] / window, 255)) << (8 * c);
      at(i) = out;
      add(i - radius, -1);
      add(i + radius + 1, 1);
    }
  }
}
}  // namespace

QImage blurred(const QImage& source, qreal radius) {
  QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Three box passes of this width approximate a gaussian whose extent matches the given radius.
  const int box = qMax(1, qRound(radius / 3.0));
  for (int pass = 0; pass < 3; ++pass) {
    boxPass(image, box, true);
    boxPass(image, box, false);
  }
  return image;
}

}  // namespace kit

// ---------------------------------------------------------------------------------------------
// Backdrop

GradientBackdrop::GradientBackdrop(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void GradientBackdrop::paint(QPainter& painter, const QRectF& rect) {
  painter.save();
  QLinearGradient linear(rect.topLeft(), rect.bottomRight());
  linear.setColorAt(0, Theme::rgb(0.11, 0.07, 0.25));
  linear.setColorAt(0.5, Theme::rgb(0.08, 0.05, 0.17));
  linear.setColorAt(1, Theme::rgb(0.12, 0.05, 0.18));
  painter.fillRect(rect, linear);
  auto glow = [&](const QColor& colour, qreal opacity, QPointF unit, qreal radius) {
    const QPointF centre(rect.left() + unit.x() * rect.width(), rect.top() + unit.y() * rect.height());
    QRadialGradient radial(centre, radius);
    QColor inner = colour;
    inner.setAlphaF(opacity);
    QColor clear = colour;
    clear.setAlphaF(0);
    radial.setColorAt(0, inner);
    radial.setColorAt(1, clear);
    painter.fillRect(rect, radial);
  };
  glow(Theme::violet(), 0.55, {0.1, 0}, 520);
  glow(Theme::pink(), 0.4, {1, 1}, 480);
  glow(Theme::cyan(), 0.16, {0.9, 0.15}, 360);
  painter.restore();
}

void GradientBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect());
}

// ---------------------------------------------------------------------------------------------
// Glass card

GlassCard::GlassCard(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.35));
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 14);
  setGraphicsEffect(shadow);
}

void GlassCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  painter.setPen(Qt::NoPen);
  painter.setBrush(Theme::glass());
  painter.drawRoundedRect(box, radius_, radius_);
  // The border sits inside the edge: half a pixel in.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(Theme::stroke(), 1));
  painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5, radius_ - 0.5);
}

GlassCard* glass(QWidget* content, qreal radius) {
  auto* card = new GlassCard(radius);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(content);
  return card;
}

// ---------------------------------------------------------------------------------------------
// Orb

namespace {
// How far the halo, the ring and the disc's shadow reach beyond the orb's square.
constexpr qreal kOrbBleed = 56;
}  // namespace

class Orb::Canvas : public QWidget {
 public:
  Canvas(Orb* orb, QWidget* parent) : QWidget(parent), orb_(orb) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (orb_ == nullptr) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF square(kOrbBleed, kOrbBleed, orb_->size_, orb_->size_);
    orb_->paintOrb(painter, square);
  }

 private:
  QPointer<Orb> orb_;
};

Orb::Orb(QList<QColor> colors, QString symbol, qreal size, bool animated, QWidget* parent)
    : QWidget(parent),
      colors_(std::move(colors)),
      symbol_(std::move(symbol)),
      size_(size),
      animated_(animated) {
  fromColors_ = colors_;
  setFixedSize(qCeil(size_), qCeil(size_));
  setAttribute(Qt::WA_TransparentForMouseEvents);

  turnAnimation_.setStartValue(0.0);
  turnAnimation_.setEndValue(2 * M_PI);
  turnAnimation_.setDuration(9000);
  turnAnimation_.setLoopCount(-1);
  turnAnimation_.setEasingCurve(QEasingCurve::Linear);
  connect(&turnAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toReal();
    if (canvas_) canvas_->update();
  });
  // Out and back in one 3.2 s cycle, easing at both ends like a breath.
  breatheAnimation_.setStartValue(0.0);
  breatheAnimation_.setEndValue(1.0);
  breatheAnimation_.setDuration(3200);
  breatheAnimation_.setLoopCount(-1);
  connect(&breatheAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    breath_ = (1 - std::cos(2 * M_PI * value.toReal())) / 2;
    if (canvas_) canvas_->update();
  });
  fadeAnimation_.setStartValue(0.0);
  fadeAnimation_.setEndValue(1.0);
  fadeAnimation_.setDuration(500);
  fadeAnimation_.setEasingCurve(QEasingCurve::InOutQuad);
  connect(&fadeAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    fade_ = value.toReal();
    if (canvas_) canvas_->update();
  });
  placeCanvas();
}

Orb::~Orb() {
  delete canvas_.data();
}

void Orb::setColors(QList<QColor> colors) {
  if (colors == colors_) return;
  fromColors_ = shownColors();
  colors_ = std::move(colors);
  fade_ = 0;
  fadeAnimation_.stop();
  fadeAnimation_.start();
  if (canvas_) canvas_->update();
}

void Orb::setSymbol(QString symbol) {
  symbol_ = std::move(symbol);
  if (canvas_) canvas_->update();
}

void Orb::setAnimated(bool animated) {
  if (animated == animated_) return;
  animated_ = animated;
  if (animated_) {
    if (isVisible()) startMotion();
  } else {
    // A still orb rests: halo unrotated, ring at full size and opacity.
    turnAnimation_.stop();
    breatheAnimation_.stop();
    turn_ = breathe_ = false;
    angle_ = breath_ = 0;
    if (canvas_) canvas_->update();
  }
}

void Orb::startMotion() {
  if (!animated_ || turn_) return;
  turn_ = breathe_ = true;
  turnAnimation_.start();
  breatheAnimation_.start();
}

QList<QColor> Orb::shownColors() const {
  if (fade_ >= 1 || fromColors_.isEmpty()) return colors_;
  QList<QColor> mixed;
  const qsizetype n = qMax(colors_.size(), fromColors_.size());
  for (qsizetype i = 0; i < n; ++i) {
    const QColor a = fromColors_.value(qMin(i, fromColors_.size() - 1));
    const QColor b = colors_.isEmpty() ? a : colors_.value(qMin(i, colors_.size() - 1));
    mixed.append(QColor::fromRgbF(
        a.redF() + (b.redF() - a.redF()) * fade_, a.greenF() + (b.greenF() - a.greenF()) * fade_,
        a.blueF() + (b.blueF() - a.blueF()) * fade_, a.alphaF() + (b.alphaF() - a.alphaF()) * fade_));
  }
  return mixed;
}

const QImage& Orb::haloImage(const QList<QColor>& colors, qreal dpr) const {
  if (!halo_.isNull() && haloColors_ == colors && qFuzzyCompare(halo_.devicePixelRatio(), dpr)) return halo_;
  const int side = qCeil((size_ + 2 * kOrbBleed) * dpr);
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    const QPointF centre(size_ / 2 + kOrbBleed, size_ / 2 + kOrbBleed);
    QConicalGradient conical(centre, 0);
    // The ring of colour closes on the first colour again.
    QList<QColor> ring = colors;
    if (!ring.isEmpty()) ring.append(ring.first());
    for (qsizetype i = 0; i < ring.size(); ++i)
      conical.setColorAt(qreal(i) / qMax<qsizetype>(1, ring.size() - 1), ring[i]);
    p.setPen(Qt::NoPen);
    p.setBrush(conical);
    p.drawEllipse(centre, size_ / 2, size_ / 2);
  }
  halo_ = kit::blurred(image, 26 * dpr);
  halo_.setDevicePixelRatio(dpr);
  haloColors_ = colors;
  return halo_;
}

void Orb::paintOrb(QPainter& painter, const QRectF& square) const {
  QList<QColor> colors = shownColors();
  if (colors.isEmpty()) colors = {Theme::violet()};
  if (colors.size() < 2) colors.append(colors.first());
  const QPointF centre = square.center();
  const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1;

  // 1. Halo, turning about the centre.
  painter.save();
  painter.setOpacity(0.6);
  painter.translate(centre);
  painter.rotate(qRadiansToDegrees(angle_));
  painter.translate(-centre);
  const QImage& halo = haloImage(colors, dpr);
  painter.drawImage(QPointF(centre.x() - size_ / 2 - kOrbBleed, centre.y() - size_ / 2 - kOrbBleed), halo);
  painter.restore();

  // 2. Ring, 16 beyond the square, breathing out and fading.
  painter.save();
  const qreal scale = 1 + 0.06 * breath_;
  painter.setOpacity(1 - 0.5 * breath_);
  painter.translate(centre);
  painter.scale(scale, scale);
  painter.translate(-centre);
  painter.setPen(QPen(Theme::white(0.09), 1));
  painter.setBrush(Qt::NoBrush);
  const qreal ringRadius = size_ / 2 + 16 - 0.5;
  painter.drawEllipse(centre, ringRadius, ringRadius);
  painter.restore();

  // 3. Disc with its coloured shadow, gloss and rim.
  const QRectF disc = square.adjusted(8, 8, -8, -8);
  if (discShadow_.isNull() || discShadowColor_ != colors[1] ||
      !qFuzzyCompare(discShadow_.devicePixelRatio(), dpr)) {
    const int side = qCeil((size_ + 2 * kOrbBleed) * dpr);
    QImage shadow(side, side, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    QPainter p(&shadow);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    QColor tint = colors[1];
    tint.setAlphaF(0.55);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(QRectF(kOrbBleed + 8, kOrbBleed + 8, size_ - 16, size_ - 16));
    p.end();
    discShadow_ = kit::blurred(shadow, 22 * dpr);
    discShadow_.setDevicePixelRatio(dpr);
    discShadowColor_ = colors[1];
  }
  painter.drawImage(QPointF(square.left() - kOrbBleed, square.top() - kOrbBleed + 12), discShadow_);
  painter.save();
  QLinearGradient fill(disc.topLeft(), disc.bottomRight());
  fill.setColorAt(0, colors[0]);
  fill.setColorAt(1, colors[1]);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawEllipse(disc);
  QRadialGradient gloss(QPointF(disc.left() + 0.3 * disc.width(), disc.top() + 0.22 * disc.height()),
                        0.45 * size_);
  gloss.setColorAt(0, Theme::white(0.38));
  gloss.setColorAt(1, Theme::white(0));
  painter.setBrush(gloss);
  painter.drawEllipse(disc);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(Theme::white(0.25), 1));
  painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
  painter.restore();

  // 4. Symbol with a small dark shadow.
  const qreal symbolSize = 0.32 * size_ * 1.15;
  const QRectF symbolBox(centre.x() - symbolSize / 2, centre.y() - symbolSize / 2, symbolSize, symbolSize);
  if (glyphShadow_.isNull() || glyphShadowSymbol_ != symbol_ ||
      !qFuzzyCompare(glyphShadow_.devicePixelRatio(), dpr)) {
    const QPixmap dark = Symbols::pixmap(symbol_, QColor::fromRgbF(0, 0, 0, 0.25), symbolSize, dpr);
    glyphShadow_ = kit::blurred(dark.toImage(), 4 * dpr);
    glyphShadow_.setDevicePixelRatio(dpr);
    glyphShadowSymbol_ = symbol_;
  }
  painter.drawImage(symbolBox.topLeft() + QPointF(0, 2), glyphShadow_);
  painter.drawPixmap(symbolBox.topLeft(), Symbols::pixmap(symbol_, Qt::white, symbolSize, dpr));
}

void Orb::placeCanvas() {
  QWidget* host = parentWidget();
  if (host == nullptr) {
    delete canvas_.data();
    return;
  }
  if (!canvas_ || canvas_->parentWidget() != host) {
    delete canvas_.data();
    canvas_ = new Canvas(this, host);
  }
  canvas_->setGeometry(geometry().adjusted(-int(kOrbBleed), -int(kOrbBleed), int(kOrbBleed), int(kOrbBleed)));
  // Drawn under its neighbours: a title below the orb stays on top of the glow.
  canvas_->lower();
  canvas_->setVisible(isVisible());
}

bool Orb::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) placeCanvas();
  return QWidget::event(event);
}

void Orb::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  placeCanvas();
}

void Orb::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeCanvas();
}

void Orb::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  placeCanvas();
  startMotion();
}

void Orb::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (canvas_) canvas_->hide();
}

// ---------------------------------------------------------------------------------------------
// Primary button

PrimaryButtonStyle::PrimaryButtonStyle() : colors{Theme::violet(), Theme::pink()} {}

void PrimaryButtonStyle::paint(QPainter& painter, const QRectF& rect, const QString& text,
                               const QString& trailingSymbol, bool enabled, bool pressed) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(!enabled ? 0.35 : pressed ? 0.85 : 1);
  if (enabled && pressed) {
    const QPointF c = rect.center();
    painter.translate(c);
    painter.scale(0.985, 0.985);
    painter.translate(-c);
  }
  const qreal radius = rect.height() / 2;
  QLinearGradient fill(rect.topLeft(), rect.topRight());
  const QList<QColor> stops = colors.isEmpty() ? QList<QColor>{Theme::violet()} : colors;
  for (qsizetype i = 0; i < stops.size(); ++i)
    fill.setColorAt(stops.size() == 1 ? 0 : qreal(i) / (stops.size() - 1), stops[i]);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, radius, radius);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(Theme::white(0.25), 0.5));
  painter.drawRoundedRect(rect.adjusted(0.25, 0.25, -0.25, -0.25), radius - 0.25, radius - 0.25);

  const QFont font = Type::font(15, QFont::DemiBold);
  painter.setFont(font);
  painter.setPen(Qt::white);
  const QFontMetricsF metrics(font);
  const qreal textWidth = metrics.horizontalAdvance(text);
  const qreal iconSize = trailingSymbol.isEmpty() ? 0 : 15;
  const qreal gap = trailingSymbol.isEmpty() ? 0 : 8;
  const qreal total = textWidth + gap + iconSize;
  const qreal left = rect.center().x() - total / 2;
  painter.drawText(QRectF(left, rect.top(), textWidth + 1, rect.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   text);
  if (!trailingSymbol.isEmpty()) {
    const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1;
    painter.drawPixmap(QPointF(left + textWidth + gap, rect.center().y() - iconSize / 2),
                       Symbols::pixmap(trailingSymbol, Qt::white, iconSize, dpr));
  }
  painter.restore();
}

PrimaryButton::PrimaryButton(const QString& text, PrimaryButtonStyle style, QWidget* parent)
    : QPushButton(text, parent), style_(std::move(style)), shadow_(new QGraphicsDropShadowEffect(this)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(50);
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  shadow_->setBlurRadius(18);
  shadow_->setOffset(0, 10);
  setGraphicsEffect(shadow_);
  updateShadow();
}

void PrimaryButton::setTrailingSymbol(const QString& symbol) {
  trailingSymbol_ = symbol;
  update();
}

void PrimaryButton::setStyle(PrimaryButtonStyle style) {
  style_ = std::move(style);
  updateShadow();
  update();
}

qreal PrimaryButton::drawnOpacity() const {
  return !isEnabled() ? 0.35 : isDown() ? 0.85 : 1;
}
qreal PrimaryButton::drawnScale() const {
  return isEnabled() && isDown() ? 0.985 : 1;
}
bool PrimaryButton::castsShadow() const {
  return shadow_->isEnabled();
}

void PrimaryButton::updateShadow() {
  QColor glow = style_.colors.isEmpty() ? Theme::violet() : style_.colors.last();
  glow.setAlphaF(glow.alphaF() * 0.5);
  shadow_->setColor(glow);
  shadow_->setEnabled(isEnabled());
}

QSize PrimaryButton::sizeHint() const {
  const QFontMetrics metrics(Type::font(15, QFont::DemiBold));
  return {metrics.horizontalAdvance(text()) + 48 + (trailingSymbol_.isEmpty() ? 0 : 23), 50};
}

QSize PrimaryButton::minimumSizeHint() const {
  return {80, 50};
}

void PrimaryButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style_.paint(painter, QRectF(rect()), text(), trailingSymbol_, isEnabled(), isDown());
}

void PrimaryButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateShadow();
  QPushButton::changeEvent(event);
}

bool PrimaryButton::hitButton(const QPoint& pos) const {
  // The capsule, not its corners, is the hit area.
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  return capsule.contains(QPointF(pos));
}
