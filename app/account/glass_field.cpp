/*
 * Builds and paints one form row: a caption label beside a frameless line edit, on a rounded box
 * that the widget draws itself. The line edit holds the only copy of the value, and its changes,
 * typed or set by code, go out through the field's own signal. An event filter on the line edit
 * records its focus in focused_, which the next paint reads to choose the border. A form with
 * several rows calls alignLabels() after constructing them, so that the captions share one width.
 */
#include "account/glass_field.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "foundation/text.h"
#include "kit/theme.h"

GlassField::GlassField(const QString& title, const QString& placeholder, bool secure, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("GlassField:") + title);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 11, 16, 11);
  row->setSpacing(12);

  // Looked up first, then upper-cased without regard to the locale.
  label_ = new QLabel(L(title).toUpper(), this);
  // The font has to be set before the width is taken below, since sizeHint() measures the text in
  // the label's current font.
  label_->setFont(Type::font(10.5, QFont::DemiBold, 0.8));
  // A 76-wide column, widened for a label that would not fit in it (Inter sets "NOVA SENHA" wider
  // than that) rather than clipping it.
  label_->setFixedWidth(qMax(76, label_->sizeHint().width()));
  QPalette labelPalette = label_->palette();
  labelPalette.setColor(QPalette::WindowText, Theme::muted());
  label_->setPalette(labelPalette);
  row->addWidget(label_);

  entry_ = new QLineEdit(this);
  entry_->setFrame(false);
  entry_->setFont(Type::font(15, QFont::Medium));
  entry_->setPlaceholderText(placeholder.isEmpty() ? QString() : L(placeholder));
  entry_->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
  entry_->setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette entryPalette = entry_->palette();
  entryPalette.setColor(QPalette::Base, Qt::transparent);
  entryPalette.setColor(QPalette::Text, Qt::white);
  entryPalette.setColor(QPalette::PlaceholderText, Theme::faint());
  entry_->setPalette(entryPalette);
  entry_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: white; }"));
  entry_->installEventFilter(this);
  row->addWidget(entry_, 1);
  // Focus given to the field goes on to the entry, which is how LoginPanel can call setFocus() on
  // the field itself.
  setFocusProxy(entry_);

  connect(entry_, &QLineEdit::textChanged, this, &GlassField::textChanged);
}

QString GlassField::text() const {
  return entry_->text();
}

void GlassField::setText(const QString& text) {
  // Setting equal text does nothing, so two fields connected to each other's setText() stop after
  // one round instead of signalling for ever.
  if (entry_->text() != text) entry_->setText(text);
}

QString GlassField::label() const {
  return label_->text();
}

bool GlassField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == entry_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    focused_ = event->type() == QEvent::FocusIn;
    update();
  }
  return QWidget::eventFilter(watched, event);
}

void GlassField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(box, 12, 12);
  painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, 0.22));
  const qreal width = borderWidth();
  // A pen straddles its path, so the outline moves in by half its width to stay inside the widget:
  // 1.5 gives an inset of 0.75 and a radius of 11.25.
  const qreal inset = width / 2;
  QPen pen;
  pen.setWidthF(width);
  if (focused_) {
    QLinearGradient gradient(box.topLeft(), box.topRight());
    gradient.setColorAt(0, Theme::violet());
    gradient.setColorAt(1, Theme::pink());
    pen.setBrush(gradient);
  } else {
    pen.setColor(Theme::stroke());
  }
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), 12 - inset, 12 - inset);
}

int GlassField::labelWidth() const {
  return label_->width();
}

void GlassField::alignLabels(const QList<GlassField*>& fields) {
  int widest = 0;
  // setFixedWidth() also set the minimum width, so this reads what the constructor worked out:
  // columns of 76, 76 and 90 all become 90.
  for (const GlassField* field : fields)
    widest = qMax(widest, field->label_->minimumWidth());
  for (GlassField* field : fields)
    field->label_->setFixedWidth(widest);
}
