/*
 * Runs a health check loop for a relay address while the card is visible, and draws the card's
 * dot, texts and settings button. Showing the card starts the loop: check() sends a request or
 * finds the address unusable, then finish() publishes the result and arms the timer that calls
 * check() again. Two members steer this: running_ says whether to go on, and reply_ marks a
 * request in flight. stopLoop() clears both when the card is hidden or destroyed, or when its
 * address changes during the loop.
 */
#include "mainwindow/server_status_bar.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPainter>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "foundation/format.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/theme.h"
#include "mainwindow/one_line_label.h"
#include "kit/pressable.h"

namespace {

// One timing shared by all cards, built on first use. check() reads the limit for each request and
// finish() the period for each sleep, so a change leaves a current request or sleep as it was.
ServerStatusBar::Timing& sharedTiming() {
  static ServerStatusBar::Timing timing;
  return timing;
}

// Keeps nothing between probes, and nothing from one probe to the next.
class NoCookies final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
};

class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(15, 15); }
  QColor colour;
  bool glow = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Through QRectF the centre of the 15 by 15 widget is (7.5, 7.5), so the halo of radius 7.5
    // just reaches the edges; the integer QRect would give 7.
    const QPointF c = QRectF(rect()).center();
    if (glow) {
      QRadialGradient halo(c, 7.5);
      QColor inner = colour;
      inner.setAlphaF(0.6);
      QColor clear = colour;
      clear.setAlphaF(0);
      // The fade starts at 0.45 × 7.5 = 3.375, just inside the solid dot's radius of 3.5, so no
      // gap shows between dot and halo.
      halo.setColorAt(0.45, inner);
      halo.setColorAt(1, clear);
      painter.setPen(Qt::NoPen);
      painter.setBrush(halo);
      painter.drawEllipse(c, 7.5, 7.5);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(c, 3.5, 3.5);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

SettingsButton::SettingsButton(QWidget* parent) : QWidget(parent) {
  pressable::install(this, QAccessible::Button);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(L("Ajustes"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SettingsButton::sizeHint() const {
  // The first three terms make 21, the x at which paintEvent draws the text. Text 40 wide and 15
  // high gives 21 + 40 + 4 = 65 by 16 + 4 = 20.
  const QFontMetrics metrics(Type::font(12, QFont::Medium));
  // Room for the focus ring on every side.
  return {2 + 14 + 5 + metrics.horizontalAdvance(L("Ajustes")) + 4, qMax(16, metrics.height()) + 4};
}

void SettingsButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal y = (height() - 13) / 2.0;
  painter.drawPixmap(QPointF(2, y),
                     Symbols::pixmap(QStringLiteral("gearshape"), Theme::muted(), 13, devicePixelRatioF()));
  painter.setFont(Type::font(12, QFont::Medium));
  painter.setPen(Theme::muted());
  painter.drawText(QRectF(21, 0, width() - 21, height()), Qt::AlignVCenter | Qt::AlignLeft, L("Ajustes"));
  if (keyboardFocus_) pressable::paintFocusRing(painter, rect(), 6);
}

void SettingsButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void SettingsButton::keyPressEvent(QKeyEvent* event) {
  if (pressable::isActivationKey(event)) return activate();
  QWidget::keyPressEvent(event);
}

void SettingsButton::focusInEvent(QFocusEvent* event) {
  // The ring appears for focus gained by other means than a mouse click, such as Tab.
  keyboardFocus_ = event->reason() != Qt::MouseFocusReason;
  update();
  QWidget::focusInEvent(event);
}

void SettingsButton::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  update();
  QWidget::focusOutEvent(event);
}

// ---------------------------------------------------------------------------------------------

void ServerStatusBar::setTiming(Timing timing) {
  sharedTiming() = timing;
}
ServerStatusBar::Timing ServerStatusBar::timing() {
  return sharedTiming();
}

ServerStatusBar::ServerStatusBar(QString relay, QWidget* parent)
    : GlassCard(14, parent), relay_(std::move(relay)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* dot = new StatusDot(this);
  dot_ = dot;
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  hostLabel_ = new OneLineLabel(this);
  hostLabel_->setFont(Type::font(12, QFont::Medium));
  stateLabel_ = new OneLineLabel(this);
  stateLabel_->setFont(Type::font(11));
  QPalette mutedPalette = stateLabel_->palette();
  mutedPalette.setColor(QPalette::WindowText, Theme::muted());
  stateLabel_->setPalette(mutedPalette);
  QPalette whitePalette = hostLabel_->palette();
  whitePalette.setColor(QPalette::WindowText, Qt::white);
  hostLabel_->setPalette(whitePalette);
  for (QLabel* label : {hostLabel_, stateLabel_}) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    // Ignored keeps a long host name from widening the card: the labels take the width left beside
    // the dot and elide their text to it.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lines->addWidget(label);
  }
  row->addLayout(lines, 1);
  column->addLayout(row);
  settings_ = new SettingsButton(this);
  column->addWidget(settings_, 0, Qt::AlignLeft);
  connect(settings_, &SettingsButton::clicked, this, &ServerStatusBar::openSettings);

  sleep_.setSingleShot(true);
  connect(&sleep_, &QTimer::timeout, this, &ServerStatusBar::check);
  // Needs the dot and both labels in place. Probing waits for showEvent, so a new card starts in
  // the checking state.
  refreshTexts();
}

ServerStatusBar::~ServerStatusBar() {
  // Passing false keeps stateChanged from being emitted during destruction.
  stopLoop(false);
}

QString ServerStatusBar::hostOf(const QString& relay) {
  if (Format::validRelay(relay)) {
    const QUrl url(relay);
    if (url.isValid() && !url.host().isEmpty()) return url.host();
  }
  return L("Nenhum servidor");
}

QString ServerStatusBar::host() const {
  return hostOf(relay_);
}

QString ServerStatusBar::stateText() const {
  switch (state_) {
    case ServerState::checking:
      return L("Verificando…");
    case ServerState::online:
      return L("Online · conexão segura");
    case ServerState::offline:
      return L("Servidor indisponível");
    case ServerState::unset:
      return L("Defina nos Ajustes");
  }
  return {};
}

void ServerStatusBar::setRelay(const QString& relay) {
  if (relay == relay_) return;
  relay_ = relay;
  refreshTexts();
  // While hidden, only the texts change and the next showEvent probes the new address. In a
  // running loop the old state stays up until the new result, unless a request was cut short,
  // which shows offline meanwhile.
  if (running_) {
    // A probe of the old address ends as a failure; the new address is probed at once.
    stopLoop(true);
    startLoop();
  }
}

void ServerStatusBar::showEvent(QShowEvent* event) {
  GlassCard::showEvent(event);
  startLoop();
}

void ServerStatusBar::hideEvent(QHideEvent* event) {
  GlassCard::hideEvent(event);
  stopLoop(false);
}

void ServerStatusBar::startLoop() {
  if (running_) return;
  running_ = true;
  check();
}

void ServerStatusBar::stopLoop(bool markCancelledOffline) {
  running_ = false;
  sleep_.stop();
  const bool wasProbing = reply_ != nullptr;
  if (reply_) {
    QNetworkReply* reply = reply_;
    // abort() emits finished at once, so reply_ is cleared and the connection cut first; the
    // handler must not report a cancelled probe through finish().
    reply_ = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
  }
  if (session_) session_->deleteLater();
  session_ = nullptr;
  if (wasProbing && markCancelledOffline) setState(ServerState::offline);
}

void ServerStatusBar::check() {
  if (!running_ || reply_) return;
  const std::optional<QUrl> health = Format::healthURL(relay_);
  // An unusable address sends nothing and is not counted in probes_, yet finish() still arms the
  // timer, so it is examined again after each period.
  if (!Format::validRelay(relay_) || !health) {
    finish(ServerState::unset);
    return;
  }
  ++probes_;
  // A session of its own for every probe: no cookies, no cache, no connection kept for the next.
  session_ = new QNetworkAccessManager(this);
  session_->setCookieJar(new NoCookies(session_));
  QNetworkRequest request(*health);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setTransferTimeout(int(timing().limit.count()));
  reply_ = session_->get(request);
  QNetworkReply* reply = reply_;
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    if (reply != reply_) return;
    ServerState result = ServerState::offline;
    if (reply->error() == QNetworkReply::NoError &&
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
      const QByteArray body = reply->readAll();
      // Stateless decoding treats a sequence cut off at the end as an error. The body must be
      // exactly "ok": even a trailing newline leaves the result offline.
      QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      const QString text = utf8(body);
      if (!utf8.hasError() && text == QLatin1String("ok")) result = ServerState::online;
    }
    // Cleared before finish(), so that slots see probing() as false and a setRelay() call from one
    // of them can start a new request.
    reply_ = nullptr;
    reply->deleteLater();
    if (session_) session_->deleteLater();
    session_ = nullptr;
    finish(result);
  });
}

// The timer is armed after both signals because a slot may hide the card and stop the loop;
// running_ then reads false and no sleep begins.
void ServerStatusBar::finish(ServerState state) {
  setState(state);
  emit probeFinished();
  // The next probe starts a full period after this one ended, so probes never overlap.
  if (running_) sleep_.start(timing().period);
}

// Emits even when the state is unchanged. The texts and dot are refreshed first, so slots find the
// card already matching the new state.
void ServerStatusBar::setState(ServerState state) {
  state_ = state;
  refreshTexts();
  emit stateChanged(state);
}

void ServerStatusBar::refreshTexts() {
  hostLabel_->setText(host());
  stateLabel_->setText(stateText());
  // The cast holds because the constructor puts a StatusDot in dot_, which the header can only
  // declare as a QWidget.
  auto* dot = static_cast<StatusDot*>(dot_);
  dot->colour = state_ == ServerState::online    ? Theme::mint()
                : state_ == ServerState::offline ? Theme::coral()
                                                 : Theme::faint();
  dot->glow = state_ == ServerState::online;
  dot->update();
}
