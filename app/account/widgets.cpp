#include "account/widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/theme.h"

static void initAccountSymbols() {
  Q_INIT_RESOURCE(account_symbols);
}

namespace account {

void loadSymbols() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  initAccountSymbols();
}

void setColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

QLabel* label(const QString& text, qreal size, QFont::Weight weight, const QColor& color, QWidget* parent) {
  auto* out = new QLabel(text, parent);
  out->setFont(Type::font(size, weight));
  setColor(out, color);
  return out;
}

QLabel* symbol(const QString& name, const QColor& color, qreal size, QWidget* parent) {
  loadSymbols();
  auto* out = new QLabel(parent);
  out->setObjectName(QStringLiteral("symbol:") + name);
  out->setPixmap(Symbols::pixmap(name, color, size, 2));
  out->setFixedSize(qCeil(size), qCeil(size));
  return out;
}

QToolButton* plainButton(const QString& text, const QString& symbolName, qreal size, const QColor& color,
                         QWidget* parent) {
  loadSymbols();
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(Type::font(size, QFont::Medium));
  if (!symbolName.isEmpty()) {
    button->setIcon(Symbols::icon(symbolName, color, size + 2));
    button->setToolButtonStyle(text.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  } else {
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  }
  button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1; }")
                            .arg(color.name(QColor::HexArgb)));
  return button;
}

QPushButton* smallButton(const QString& text, QWidget* parent, bool destructive) {
  auto* button = new QPushButton(text, parent);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(Type::font(11.5, QFont::Medium));
  const QString color = destructive ? Theme::coral().name() : QStringLiteral("white");
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: rgba(255,255,255,20); border: 1px "
                     "solid rgba(255,255,255,34); border-radius: 8px; padding: 4px 10px; }"
                     "QPushButton:hover { background: rgba(255,255,255,36); }"
                     "QPushButton:disabled { color: rgba(255,255,255,87); }")
          .arg(color));
  return button;
}

void styleScroll(QScrollArea* scroll) {
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  // The scroll area fills its content by default; the backdrop must show through.
  if (scroll->widget() != nullptr) scroll->widget()->setAutoFillBackground(false);
  styleList(scroll);
}

void styleList(QAbstractScrollArea* scroll) {
  scroll->viewport()->setAutoFillBackground(false);
  scroll->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(255,255,255,56); border-radius: 3px; min-height: 24px; "
      "}"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
}

Spinner::Spinner(qreal size, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
  setObjectName(QStringLiteral("Spinner"));
  setFixedSize(qCeil(size), qCeil(size));
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 8) % 360;
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal width = qMax(2.0, this->width() / 10.0);
  const QRectF box = QRectF(rect()).adjusted(width, width, -width, -width);
  QColor track = color_;
  track.setAlphaF(0.2);
  painter.setPen(QPen(track, width));
  painter.drawEllipse(box);
  painter.setPen(QPen(color_, width, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

StatusLine::StatusLine(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("StatusLine"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addStretch(1);
  icon_ = new QLabel(this);
  icon_->setFixedSize(13, 13);
  row->addWidget(icon_);
  text_ = new QLabel(this);
  text_->setFont(Type::font(12));
  row->addWidget(text_);
  row->addStretch(1);
}

void StatusLine::show(const std::optional<QString>& error, const QString& note, const QString& noteSymbol) {
  loadSymbols();
  error_ = error.has_value();
  const QColor color = error_ ? Theme::coral() : Theme::faint();
  const QString name = error_ ? QStringLiteral("exclamationmark.triangle.fill") : noteSymbol;
  icon_->setPixmap(Symbols::pixmap(name, color, 13, 2));
  icon_->setObjectName(QStringLiteral("symbol:") + name);
  text_->setText(error_ ? L(*error) : L(note));
  setColor(text_, color);
}

Sheet::Sheet(int width, QWidget* parent) : QDialog(parent) {
  setModal(true);
  setWindowModality(Qt::WindowModal);
  setFixedWidth(width);
  setAttribute(Qt::WA_StyledBackground, false);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, Theme::base());
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::Text, Qt::white);
  setPalette(dark);
}

void Sheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  GradientBackdrop::paint(painter, rect());
}

QPushButton* sheetButton(const QString& text, QWidget* parent, bool primary) {
  auto* button = new QPushButton(text, parent);
  button->setFont(Type::font(13, primary ? QFont::DemiBold : QFont::Normal));
  button->setMinimumWidth(96);
  button->setStyleSheet(
      primary ? QStringLiteral(
                    "QPushButton { color: white; border: none; border-radius: 8px; padding: 6px 14px;"
                    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #7a5cff, stop:1 #ff4fa3); }"
                    "QPushButton:disabled { background: rgba(255,255,255,20); color: rgba(255,255,255,87); }")
              : QStringLiteral(
                    "QPushButton { color: white; border: 1px solid rgba(255,255,255,34); border-radius: 8px;"
                    " padding: 6px 14px; background: rgba(255,255,255,20); }"));
  return button;
}

}  // namespace account
