#include "kit/kit.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {
void paintBackdropLayers(QPainter& painter, const QRectF& rect) {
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

// Four full-size gradients cost far more than copying their result: windows repaint parts of
// their backdrop on every frame of an animation above it.
const QImage& backdropPicture(QSize size, qreal dpr) {
  struct Entry {
    QSize size;
    qreal dpr;
    QImage picture;
  };
  static std::vector<Entry> entries;  // the few window sizes in use, newest first
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->size == size && qFuzzyCompare(it->dpr, dpr)) {
      std::rotate(entries.begin(), it, it + 1);
      return entries.front().picture;
    }
  }
  QImage picture(size * dpr, QImage::Format_RGB32);
  picture.setDevicePixelRatio(dpr);
  {
    QPainter p(&picture);
    paintBackdropLayers(p, QRectF(QPointF(0, 0), QSizeF(size)));
  }
  constexpr size_t kKept = 4;
  if (entries.size() >= kKept) entries.pop_back();
  entries.insert(entries.begin(), Entry{size, dpr, std::move(picture)});
  return entries.front().picture;
}
}  // namespace

void GradientBackdrop::paint(QPainter& painter, const QRectF& rect) {
  const QSize size = rect.size().toSize();
  const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1;
  if (size.isEmpty() || QSizeF(size) != rect.size()) {
    paintBackdropLayers(painter, rect);
    return;
  }
  painter.drawImage(rect.topLeft(), backdropPicture(size, dpr));
}

void GradientBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect());
}

// ---------------------------------------------------------------------------------------------
// Glass card

namespace {
// The card's shadow: black at 0.35 of the card's own coverage, blurred 24 and 14 lower. The card's
// picture and its shadow are made once per look of the card, the shadow at a quarter of the
// resolution (a blur this wide holds nothing finer): a repaint that only passes over the card, such
// as the orb's frames nearby, costs two copies instead of a new picture and a new blur.
class GlassShadow final : public QGraphicsEffect {
 public:
  explicit GlassShadow(QObject* parent) : QGraphicsEffect(parent) {}

  QRectF boundingRectFor(const QRectF& rect) const override {
    return rect.united(rect.translated(0, kOffset).adjusted(-kBlur, -kBlur, kBlur, kBlur));
  }

 protected:
  void draw(QPainter* painter) override {
    // Device coordinates, as the window's backing store sees them: the card's picture and its
    // shadow are made and drawn there, whatever transform the card is painted under.
    if (source_.isNull() || sourceTransform_ != painter->worldTransform()) {
      sourceTransform_ = painter->worldTransform();
      makePictures();
    }
    if (source_.isNull()) return;
    painter->save();
    painter->setWorldTransform(QTransform());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(shadowRect_, shadow_);
    painter->drawPixmap(sourceOffset_, source_);
    painter->restore();
  }

  void sourceChanged(ChangeFlags) override { source_ = QPixmap(); }

 private:
  static constexpr qreal kBlur = 24;
  static constexpr qreal kOffset = 14;
  static constexpr int kScale = 4;

  void makePictures() {
    QPoint offset;
    source_ = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::NoPad);
    sourceOffset_ = offset;
    if (source_.isNull()) return;
    const QPixmap& source = source_;
    const QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const qreal dpr = source.devicePixelRatio();
    const QSizeF logical = QSizeF(image.size()) / dpr;
    const int pad = qCeil(kBlur / kScale) + 1;
    const int width = qCeil(logical.width() / kScale) + 2 * pad;
    const int height = qCeil(logical.height() / kScale) + 2 * pad;
    // Average coverage of each block of kScale × kScale points.
    std::vector<quint32> sum(static_cast<size_t>(width) * height, 0);
    std::vector<quint32> count(sum.size(), 0);
    const qreal step = kScale * dpr;
    for (int y = 0; y < image.height(); ++y) {
      const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
      const int sy = pad + static_cast<int>(y / step);
      for (int x = 0; x < image.width(); ++x) {
        const size_t at = static_cast<size_t>(sy) * width + pad + static_cast<int>(x / step);
        sum[at] += row[x] >> 24;
        ++count[at];
      }
    }
    QImage small(width, height, QImage::Format_ARGB32_Premultiplied);
    small.fill(Qt::transparent);
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<quint32*>(small.scanLine(y));
      for (int x = 0; x < width; ++x) {
        const size_t at = static_cast<size_t>(y) * width + x;
        if (count[at] == 0) continue;
        row[x] = quint32(qRound(0.35 * sum[at] / count[at])) << 24;
      }
    }
    shadow_ = kit::blurred(small, kBlur / kScale);
    shadowRect_ = QRectF(offset.x() - pad * kScale, offset.y() - pad * kScale + kOffset, width * kScale,
                         height * kScale);
  }

  QPixmap source_;  // the card and its content, as last painted
  QPoint sourceOffset_;
  QTransform sourceTransform_;
  QImage shadow_;
  QRectF shadowRect_;
};
}  // namespace

GlassCard::GlassCard(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {
  setGraphicsEffect(new GlassShadow(this));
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
constexpr int kTurnMs = 9000;
constexpr int kBreathMs = 3200;  // out and back in: 1.6 s each way
constexpr int kFadeMs = 500;
constexpr qreal kHaloBlur = 26;

qreal easeInOut(qreal t) {
  return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
}

// a × (1 − t) + b × t over premultiplied pixels: the picture of the colours in between, since
// every layer is linear in its colours.
QImage crossFaded(const QImage& a, const QImage& b, qreal t) {
  QImage mixed(b.size(), QImage::Format_ARGB32_Premultiplied);
  mixed.setDevicePixelRatio(b.devicePixelRatio());
  mixed.fill(Qt::transparent);
  QPainter painter(&mixed);
  painter.setCompositionMode(QPainter::CompositionMode_Plus);
  painter.setOpacity(1 - t);
  painter.drawImage(QPointF(0, 0), a);
  painter.setOpacity(t);
  painter.drawImage(QPointF(0, 0), b);
  return mixed;
}

QList<QColor> atLeastTwo(QList<QColor> colors) {
  if (colors.isEmpty()) colors = {Theme::violet()};
  if (colors.size() < 2) colors.append(colors.first());
  return colors;
}

// The frames of a turning, breathing orb, made without a filtered rotation: the blurred halo is
// kept in polar form (it is smooth, so a pixel's nearest polar sample is as good as a filtered
// one), each output pixel knows its radius and angle, the hairline ring is an exact antialiased
// circle computed from that radius, and the still body is laid over it. One table walk and one
// copy to the screen per frame.
class OrbFrames {
 public:
  // `reach`: radius in pixels, from the centre of `halo` and `body`, beyond which both are clear
  // and the ring never comes; `ringRadius` and `penWidth` in pixels at rest.
  void prepare(const QImage& halo, const QImage& bodyImage, int reach, qreal ringRadius, qreal penWidth,
               qreal dpr) {
    reach_ = reach;
    ringRadius_ = ringRadius;
    penWidth_ = penWidth;
    angles_ = qMax(360, qCeil(2 * M_PI * reach));
    const qreal centre = halo.width() / 2.0;
    polar_.assign(static_cast<size_t>(reach + 1) * angles_, 0);
    for (int r = 0; r <= reach; ++r) {
      for (int a = 0; a < angles_; ++a) {
        const qreal theta = 2 * M_PI * a / angles_;
        polar_[static_cast<size_t>(r) * angles_ + a] =
            sample(halo, centre + r * std::cos(theta), centre + r * std::sin(theta));
      }
    }
    const int side = 2 * reach;
    out_ = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    out_.setDevicePixelRatio(dpr);
    out_.fill(Qt::transparent);
    pixels_.clear();
    const int offset = qRound(centre) - reach;
    // The ring never leaves this band, however far it breathes out.
    const qreal ringInner = ringRadius - penWidth, ringOuter = ringRadius * 1.06 + penWidth;
    for (int y = 0; y < side; ++y) {
      auto* row = reinterpret_cast<quint32*>(out_.scanLine(y));
      for (int x = 0; x < side; ++x) {
        const int bx = x + offset, by = y + offset;
        const quint32 body = bx >= 0 && by >= 0 && bx < bodyImage.width() && by < bodyImage.height()
                                 ? reinterpret_cast<const quint32*>(bodyImage.constScanLine(by))[bx]
                                 : 0;
        row[x] = body;
        const qreal dx = x + 0.5 - reach, dy = y + 0.5 - reach;
        const qreal d = std::hypot(dx, dy);
        const int r = qRound(d);
        const bool underHalo = r <= reach;
        const bool underRing = d >= ringInner && d <= ringOuter;
        // Where the disc covers everything, or nothing moves, the first picture stays.
        if ((body >> 24) == 255 || (!underHalo && !underRing)) continue;
        const int a = qRound(std::atan2(dy, dx) / (2 * M_PI) * angles_);
        pixels_.push_back({static_cast<quint32>(y * side + x), underHalo ? r * angles_ : -1,
                           static_cast<float>(d), static_cast<quint16>(((a % angles_) + angles_) % angles_),
                           body});
      }
    }
    shift_ = -1;
    breathStep_ = -1;
  }

  // The halo turned clockwise on screen by `angle` radians, the ring at breath `breath` (0…1),
  // the body over both; centred in a square of 2 × reach pixels.
  const QImage& frame(qreal angle, qreal breath) {
    int shift = qRound(angle / (2 * M_PI) * angles_) % angles_;
    if (shift < 0) shift += angles_;
    const int breathStep = qRound(breath * 255);
    if (shift == shift_ && breathStep == breathStep_) return out_;
    shift_ = shift;
    breathStep_ = breathStep;
    const float scale = 1 + 0.06f * breathStep / 255;
    const float radius = static_cast<float>(ringRadius_) * scale;
    const float halfPen = static_cast<float>(penWidth_) * scale / 2;
    const float ringAlpha = 0.09f * (1 - 0.5f * breathStep / 255);
    auto* out = reinterpret_cast<quint32*>(out_.bits());
    for (const Pixel& p : pixels_) {
      quint32 pixel = 0;
      if (p.polarRow >= 0) {
        int a = p.angle - shift;
        if (a < 0) a += angles_;
        pixel = polar_[static_cast<size_t>(p.polarRow) + a];
      }
      const float cover = halfPen + 0.5f - std::abs(p.distance - radius);
      if (cover > 0) pixel = over(whiteAt(ringAlpha * std::min(cover, 1.0f)), pixel);
      out[p.index] = over(p.body, pixel);
    }
    return out_;
  }

  int reach() const { return reach_; }

 private:
  static quint32 whiteAt(float alpha) {
    const auto v = static_cast<quint32>(alpha * 255 + 0.5f);
    return v << 24 | v << 16 | v << 8 | v;
  }
  // Premultiplied source-over, two channels per multiplication.
  static quint32 over(quint32 top, quint32 below) {
    const quint32 keep = 255 - (top >> 24);
    if (keep == 255) return below;
    if (keep == 0) return top;
    quint32 redBlue = (below & 0xff00ff) * keep;
    redBlue = ((redBlue + ((redBlue >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    quint32 alphaGreen = ((below >> 8) & 0xff00ff) * keep;
    alphaGreen = (alphaGreen + ((alphaGreen >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
    return top + (redBlue | alphaGreen);
  }
  // Bilinear sample at a point given in pixel-edge coordinates, premultiplied channels.
  static quint32 sample(const QImage& image, qreal x, qreal y) {
    x -= 0.5;
    y -= 0.5;
    const int x0 = qFloor(x), y0 = qFloor(y);
    const qreal fx = x - x0, fy = y - y0;
    auto at = [&](int px, int py) -> quint32 {
      if (px < 0 || py < 0 || px >= image.width() || py >= image.height()) return 0;
      return reinterpret_cast<const quint32*>(image.constScanLine(py))[px];
    };
    const quint32 p00 = at(x0, y0), p10 = at(x0 + 1, y0), p01 = at(x0, y0 + 1), p11 = at(x0 + 1, y0 + 1);
    quint32 out = 0;
    for (int c = 0; c < 32; c += 8) {
      const qreal top = ((p00 >> c) & 0xff) * (1 - fx) + ((p10 >> c) & 0xff) * fx;
      const qreal bottom = ((p01 >> c) & 0xff) * (1 - fx) + ((p11 >> c) & 0xff) * fx;
      out |= quint32(qBound(0, qRound(top * (1 - fy) + bottom * fy), 255)) << c;
    }
    return out;
  }

  int reach_ = 0;
  int angles_ = 0;
  qreal ringRadius_ = 0;
  qreal penWidth_ = 1;
  std::vector<quint32> polar_;  // (reach + 1) rows of `angles_` halo pixels
  // An output pixel that changes from frame to frame.
  struct Pixel {
    quint32 index;    // in the output square
    qint32 polarRow;  // start of its polar row, or -1 beyond the halo
    float distance;   // of its centre from the orb's centre
    quint16 angle;    // its angle at rest
    quint32 body;     // the still body over it
  };
  std::vector<Pixel> pixels_;
  QImage out_;
  int shift_ = -1;
  int breathStep_ = -1;
};
}  // namespace

// The frames of the moving parts, for the layers they were made from.
struct Orb::MovingParts {
  qint64 haloKey = 0;
  qint64 bodyKey = 0;
  OrbFrames frames;
};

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
      animated_(animated),
      moving_(std::make_unique<MovingParts>()) {
  setFixedSize(qCeil(size_), qCeil(size_));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  frameTimer_.setInterval(1000 / kFrameRate);
  connect(&frameTimer_, &QTimer::timeout, this, &Orb::onFrame);
  placeCanvas();
}

Orb::~Orb() {
  delete canvas_.data();
}

void Orb::setColors(QList<QColor> colors) {
  if (colors == colors_) return;
  // The fade starts from what is shown now, also when an earlier fade is still under way. An orb
  // never drawn yet has nothing to fade from.
  from_ = layers_.halo.isNull() ? Picture{} : shownPicture(layers_.dpr);
  colors_ = std::move(colors);
  fading_ = true;
  fadeClock_.start();
  updateTicking();
  if (canvas_) canvas_->update();
}

void Orb::setSymbol(QString symbol) {
  if (symbol == symbol_) return;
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
    turn_ = breathe_ = false;
    angle_ = breath_ = 0;
    updateTicking();
    if (canvas_) canvas_->update();
  }
}

void Orb::startMotion() {
  if (!animated_ || turn_) return;
  turn_ = breathe_ = true;
  motionClock_.start();
  updateTicking();
}

void Orb::updateTicking() {
  const bool shown = canvas_ != nullptr && exposed_ && isVisible();
  if (shown && (turn_ || fading_)) {
    if (!frameTimer_.isActive()) frameTimer_.start();
  } else {
    frameTimer_.stop();
  }
}

qreal Orb::fadeProgress() const {
  if (!fading_) return 1;
  return qMin<qreal>(1, qreal(fadeClock_.elapsed()) / kFadeMs);
}

void Orb::onFrame() {
  if (canvas_ == nullptr) return;
  if (turn_) {
    const qint64 t = motionClock_.elapsed();
    angle_ = 2 * M_PI * qreal(t % kTurnMs) / kTurnMs;
    breath_ = (1 - std::cos(2 * M_PI * qreal(t % kBreathMs) / kBreathMs)) / 2;
  }
  const bool fadeFrame = fading_;
  if (fading_ && fadeProgress() >= 1) {
    fading_ = false;
    from_ = {};
    updateTicking();
  }
  if (fadeFrame) {
    canvas_->update();
    return;
  }
  // Only the prepared square around the centre moves; the rest of the canvas stays as it was.
  const int reach = moving_->frames.reach();
  if (reach == 0) {
    canvas_->update();
    return;
  }
  const qreal half = reach / canvas_->devicePixelRatioF();
  const QPointF centre(kOrbBleed + size_ / 2, kOrbBleed + size_ / 2);
  canvas_->update(QRectF(centre.x() - half, centre.y() - half, 2 * half, 2 * half).toAlignedRect());
}

void Orb::drawLayers(Layers& layers) const {
  const qreal dpr = layers.dpr;
  const QList<QColor>& colors = layers.colors;
  const int side = qCeil((size_ + 2 * kOrbBleed) * dpr);
  const QPointF centre(size_ / 2 + kOrbBleed, size_ / 2 + kOrbBleed);
  auto canvas = [&] {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
  };

  // Halo: an angular gradient whose ring of colour closes on the first colour again.
  QImage ring = canvas();
  {
    QPainter p(&ring);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    QConicalGradient conical(centre, 0);
    QList<QColor> stops = colors;
    stops.append(stops.first());
    for (qsizetype i = 0; i < stops.size(); ++i)
      conical.setColorAt(qreal(i) / (stops.size() - 1), stops[i]);
    p.setPen(Qt::NoPen);
    p.setBrush(conical);
    p.drawEllipse(centre, size_ / 2, size_ / 2);
  }
  const QImage blurredRing = kit::blurred(ring, kHaloBlur * dpr);
  layers.halo = canvas();
  {
    QPainter p(&layers.halo);
    p.setOpacity(0.6);
    p.drawImage(0, 0, blurredRing);
  }
  layers.halo.setDevicePixelRatio(dpr);

  // Body: the disc's coloured shadow, the disc with its gloss and rim, the symbol with its shadow.
  QImage shadow = canvas();
  {
    QPainter p(&shadow);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    QColor tint = colors[1];
    tint.setAlphaF(0.55);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(QRectF(kOrbBleed + 8, kOrbBleed + 8, size_ - 16, size_ - 16));
  }
  shadow = kit::blurred(shadow, 22 * dpr);
  layers.body = canvas();
  QPainter p(&layers.body);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QPointF(0, 12 * dpr), shadow);
  p.scale(dpr, dpr);
  const QRectF disc(kOrbBleed + 8, kOrbBleed + 8, size_ - 16, size_ - 16);
  QLinearGradient fill(disc.topLeft(), disc.bottomRight());
  fill.setColorAt(0, colors[0]);
  fill.setColorAt(1, colors[1]);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(disc);
  QRadialGradient gloss(QPointF(disc.left() + 0.3 * disc.width(), disc.top() + 0.22 * disc.height()),
                        0.45 * size_);
  gloss.setColorAt(0, Theme::white(0.38));
  gloss.setColorAt(1, Theme::white(0));
  p.setBrush(gloss);
  p.drawEllipse(disc);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Theme::white(0.25), 1));
  p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));

  const qreal symbolSize = 0.32 * size_ * 1.15;
  const QRectF symbolBox(centre.x() - symbolSize / 2, centre.y() - symbolSize / 2, symbolSize, symbolSize);
  QImage glyphShadow = kit::blurred(
      Symbols::pixmap(layers.symbol, QColor::fromRgbF(0, 0, 0, 0.25), symbolSize, dpr).toImage(), 4 * dpr);
  glyphShadow.setDevicePixelRatio(dpr);
  p.drawImage(symbolBox.topLeft() + QPointF(0, 2), glyphShadow);
  p.drawPixmap(symbolBox.topLeft(), Symbols::pixmap(layers.symbol, Qt::white, symbolSize, dpr));
  p.end();
  layers.body.setDevicePixelRatio(dpr);
}

const Orb::Layers& Orb::currentLayers(qreal dpr) const {
  const QList<QColor> wanted = atLeastTwo(colors_);
  if (layers_.halo.isNull() || layers_.colors != wanted || layers_.symbol != symbol_ ||
      !qFuzzyCompare(layers_.dpr, dpr)) {
    layers_.colors = wanted;
    layers_.symbol = symbol_;
    layers_.dpr = dpr;
    drawLayers(layers_);
  }
  return layers_;
}

Orb::Picture Orb::shownPicture(qreal dpr) const {
  const Layers& now = currentLayers(dpr);
  const qreal fade = easeInOut(fadeProgress());
  // A fade drawn at another pixel ratio than it started at simply shows the new colours.
  if (fade >= 1 || from_.halo.isNull() || from_.halo.size() != now.halo.size()) return {now.halo, now.body};
  return {crossFaded(from_.halo, now.halo, fade), crossFaded(from_.body, now.body, fade)};
}

void Orb::paintOrb(QPainter& painter, const QRectF& square) const {
  const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1;
  const QPointF centre = square.center();
  const QPointF origin(square.left() - kOrbBleed, square.top() - kOrbBleed);
  const Picture picture = shownPicture(dpr);
  const QImage& halo = picture.halo;
  const QImage& body = picture.body;
  // Frames on screen take the prepared parts; a fade, or a painter that scales or turns, draws them
  // the long way.
  const bool prepared = !fading_ && painter.transform().type() <= QTransform::TxTranslate;

  const qreal ringRadius = size_ / 2 + 16 - 0.5;
  if (prepared) {
    MovingParts& moving = *moving_;
    if (moving.haloKey != halo.cacheKey() || moving.bodyKey != body.cacheKey()) {
      moving.haloKey = halo.cacheKey();
      moving.bodyKey = body.cacheKey();
      // Everything the layers hold lies within the blur of the halo, the disc's shadow or the
      // breathed-out ring.
      const int haloBox = qMax(1, qRound(kHaloBlur * dpr / 3.0));
      const int shadowBox = qMax(1, qRound(22 * dpr / 3.0));
      const qreal reach =
          qMax(qMax(size_ / 2 * dpr + 3 * haloBox, (size_ / 2 - 8 + 12) * dpr + 3 * shadowBox),
               (ringRadius * 1.06 + 1) * dpr);
      moving.frames.prepare(halo, body, qCeil(reach) + 2, ringRadius * dpr, dpr, dpr);
    }
    const QImage& frame = moving.frames.frame(angle_, breath_);
    const qreal reach = moving.frames.reach() / dpr;
    painter.drawImage(QPointF(centre.x() - reach, centre.y() - reach), frame);
    return;
  }

  // 1. Halo, turning about the centre.
  painter.save();
  if (angle_ != 0) {
    painter.translate(centre);
    painter.rotate(qRadiansToDegrees(angle_));
    painter.translate(-centre);
  }
  painter.drawImage(origin, halo);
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
  painter.drawEllipse(centre, ringRadius, ringRadius);
  painter.restore();

  // 3 and 4. Disc and symbol, with their shadows.
  painter.drawImage(origin, body);
}

void Orb::placeCanvas() {
  QWidget* host = parentWidget();
  if (host == nullptr) {
    delete canvas_.data();
    updateTicking();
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
  updateTicking();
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
  exposed_ = true;
  placeCanvas();
  startMotion();
  updateTicking();
}

// Also sent when the window is minimised: nothing is drawn then, so nothing ticks.
void Orb::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  exposed_ = false;
  if (canvas_) canvas_->hide();
  frameTimer_.stop();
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
