/*
 * Takes a computer's ID and password and turns them into a session. Typed text goes from the line
 * editor through DigitField::edited(), which reduces it to digits and signals the change;
 * ControlPanel stores the value, writes it back to the field and calls refresh() to update status
 * and button. This echo between panel and field ends because both sides stop on an equal value.
 * connectSession() then checks everything again, builds the config, adds it to the session store
 * and asks the environment to open it.
 */
#include "mainwindow/control_panel.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <climits>

#include "control/session_store.h"
#include "foundation/account_store.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/theme.h"

namespace {
// palette() gives a value, so the change takes effect only when the edited copy is set again; the
// other colour roles stay as they were.
void colourLabel(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}
}  // namespace

// ---------------------------------------------------------------------------------------------

DigitField::DigitField(QString title, QString placeholder, int length, int group, Overflow onOverflow,
                       QWidget* parent)
    : QWidget(parent), length_(length), group_(group), onOverflow_(std::move(onOverflow)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 12, 18, 12);
  row->setSpacing(14);
  auto* caption = new QLabel(title.toUpper(), this);
  caption->setFont(Type::font(11, QFont::DemiBold, 0.8));
  // The fixed caption width lines up the digits of stacked fields: 18 + 52 + 14 puts each editor
  // 84 px from the left edge.
  caption->setFixedWidth(52);
  colourLabel(caption, Theme::muted());
  row->addWidget(caption, 0, Qt::AlignVCenter);
  editor_ = new QLineEdit(this);
  editor_->setFrame(false);
  editor_->setPlaceholderText(L(placeholder));
  editor_->setAccessibleName(title);
  editor_->setFont(Type::font(26, QFont::DemiBold));
  editor_->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;border:none;color:white;}"));
  QPalette palette = editor_->palette();
  palette.setColor(QPalette::PlaceholderText, Theme::faint());
  palette.setColor(QPalette::Text, Qt::white);
  editor_->setPalette(palette);
  row->addWidget(editor_, 1);
  // Focus goes to the inner editor, not to this widget, so the editor's focus events have to be
  // watched from here to animate the border.
  editor_->installEventFilter(this);
  highlightAnimation_.setDuration(150);
  highlightAnimation_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&highlightAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    highlight_ = value.toReal();
    update();
  });
  // textEdited fires for user input but not for setText(), so show() can rewrite the text without
  // coming back into edited().
  connect(editor_, &QLineEdit::textEdited, this, &DigitField::edited);
  connect(editor_, &QLineEdit::returnPressed, this, &DigitField::returnPressed);
}

void DigitField::edited(const QString& text) {
  // Keep the cursor after the same number of digits as in what was typed.
  const int before = Format::digits(text.left(editor_->cursorPosition()), INT_MAX).size();
  const QString all = Format::digits(text, INT_MAX);
  // With a handler, surplus digits go to the owner uncut: 20 digits pasted into the ID field reach
  // the panel together and are split into 12 and 8. The panel's handler calls setDigits() on this
  // field before it returns, so digits_ may be new by the time show() runs.
  if (all.size() > length_ && onOverflow_) {
    onOverflow_(all);
    // The owner decides what this field now holds; show it even when nothing changed.
    show(qMin(before, int(digits_.size())));
    return;
  }
  const QString kept = all.left(length_);
  // A ninth digit typed at the end of a full 8-digit field leaves kept equal to digits_: no signal
  // goes out, but show() still removes the extra character from the editor.
  const bool changed = kept != digits_;
  digits_ = kept;
  show(qMin(before, int(kept.size())));
  // Signalled last, because the panel answers with setDigits() of the same value; with digits_ and
  // the text already up to date, that call returns at once and leaves the cursor alone.
  if (changed) emit digitsChanged(digits_);
}

void DigitField::setDigits(const QString& digits) {
  // Equal digits with a differing text still fall through, so the grouping is restored without a
  // signal.
  if (digits == digits_ && editor_->text() == Format::grouped(digits, group_)) return;
  const bool changed = digits != digits_;
  digits_ = digits;
  show(int(digits_.size()));
  if (changed) emit digitsChanged(digits_);
}

// Walks the grouped text until the wanted number of digits has passed, not counting spaces. For
// "123 456" and 4 the cursor lands at 5, just after the 4; for 3 it stops at 3, before the space.
void DigitField::show(int digitsBeforeCursor) {
  const QString shown = Format::grouped(digits_, group_);
  editor_->setText(shown);
  int position = 0;
  for (int seen = 0; position < shown.size() && seen < digitsBeforeCursor; ++position)
    if (shown[position] != QLatin1Char(' ')) ++seen;
  editor_->setCursorPosition(position);
}

bool DigitField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    // Starting from the present highlight_ avoids a jump when focus leaves halfway: at 0.4 the
    // border fades from 0.4 to 0.
    highlightAnimation_.stop();
    highlightAnimation_.setStartValue(highlight_);
    highlightAnimation_.setEndValue(event->type() == QEvent::FocusIn ? 1.0 : 0.0);
    highlightAnimation_.start();
  }
  return QWidget::eventFilter(watched, event);
}

void DigitField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.22));
  painter.drawRoundedRect(box, 14, 14);
  painter.setBrush(Qt::NoBrush);
  // The resting hairline fades out as the focused gradient border fades in.
  if (highlight_ < 1) {
    painter.setOpacity(1 - highlight_);
    painter.setPen(QPen(Theme::stroke(), 1));
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
  }
  if (highlight_ > 0) {
    painter.setOpacity(highlight_);
    QLinearGradient edge(box.topLeft(), box.topRight());
    edge.setColorAt(0, Theme::violet());
    edge.setColorAt(1, Theme::pink());
    painter.setPen(QPen(QBrush(edge), 1.6));
    // Inset by half the 1.6 pen so the stroke stays inside the box; the radius shrinks with it, 14
    // - 0.8 = 13.2, to follow the corner of the fill.
    painter.drawRoundedRect(box.adjusted(0.8, 0.8, -0.8, -0.8), 13.2, 13.2);
  }
}

// ---------------------------------------------------------------------------------------------

ControlPanel::ControlPanel(const MainEnvironment& env, QWidget* parent) : QWidget(parent), env_(env) {
  setObjectName(QStringLiteral("ControlPanel"));
  setPalette(Theme::darkPalette());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(36, 12, 36, 12);
  column->setSpacing(0);
  column->addStretch(1);
  column->addWidget(
      new Orb({Theme::violet(), Theme::pink(), Theme::cyan()}, QStringLiteral("display"), 112, true, this), 0,
      Qt::AlignHCenter);
  column->addSpacing(18);
  auto* title = new QLabel(L("Controlar outro computador"), this);
  title->setFont(Type::font(26, QFont::Bold, -0.5));
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  column->addSpacing(6);
  auto* hint =
      new QLabel(L("Digite o ID e a senha que aparecem no Tembrix Remote do outro computador."), this);
  hint->setFont(Type::font(13.5));
  hint->setAlignment(Qt::AlignHCenter);
  hint->setWordWrap(true);
  colourLabel(hint, Theme::muted());
  column->addWidget(hint);
  column->addSpacing(22);

  auto* fields = new QWidget;
  auto* fieldColumn = new QVBoxLayout(fields);
  fieldColumn->setContentsMargins(20, 20, 20, 20);
  fieldColumn->setSpacing(12);
  idField_ = new DigitField(
      QStringLiteral("ID"), QStringLiteral("000 000 000 000"), 12, 3,
      [this](const QString& digits) {
        // A pasted ID and password in one go: the first 12 digits are the ID,
        // the next 8 the password, anything after that is dropped.
        setComputerID(digits.left(12));
        if (digits.size() > 12) setCode(digits.mid(12, 8));
      },
      fields);
  // Without an overflow handler, digits past the eighth are cut off.
  codeField_ = new DigitField(L("Senha"), QStringLiteral("0000 0000"), 8, 4, {}, fields);
  fieldColumn->addWidget(idField_);
  fieldColumn->addWidget(codeField_);
  fieldColumn->addSpacing(6);
  button_ = new PrimaryButton(L("Conectar"), PrimaryButtonStyle({Theme::violet(), Theme::pink()}), fields);
  button_->setTrailingSymbol(QStringLiteral("arrow.right"));
  button_->setDefault(true);
  fieldColumn->addWidget(button_);
  GlassCard* card = glass(fields, 22);
  card->setFixedWidth(440);  // the panel is always wider than 440 + its margins
  column->addWidget(card, 0, Qt::AlignHCenter);
  column->addSpacing(14);

  auto* status = new QWidget(this);
  status->setFixedHeight(30);
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(6);
  statusRow->addStretch(1);
  statusIcon_ = new QLabel(status);
  statusText_ = new QLabel(status);
  statusText_->setFont(Type::font(12));
  statusText_->setTextFormat(Qt::PlainText);
  statusRow->addWidget(statusIcon_);
  statusRow->addWidget(statusText_);
  statusRow->addStretch(1);
  column->addWidget(status);
  column->addStretch(1);

  connect(idField_, &DigitField::digitsChanged, this,
          [this](const QString& digits) { setComputerID(digits); });
  connect(codeField_, &DigitField::digitsChanged, this, [this](const QString& digits) { setCode(digits); });
  connect(idField_, &DigitField::returnPressed, this, &ControlPanel::pressReturn);
  connect(codeField_, &DigitField::returnPressed, this, &ControlPanel::pressReturn);
  connect(button_, &QAbstractButton::clicked, this, &ControlPanel::connectSession);
  // The address is read from the settings on every use; a change there shows here at once.
  connect(&UserDefaults::shared(), &UserDefaults::changed, this, &ControlPanel::refresh);
  connect(env_.sessions, &SessionStore::accessKeyChanged, this, &ControlPanel::refresh);
  refresh();
}

void ControlPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  idField_->editor()->setFocus(Qt::OtherFocusReason);
}

std::optional<ControlPanel::Field> ControlPanel::focus() const {
  if (idField_->focused()) return Field::id;
  if (codeField_->focused()) return Field::code;
  return std::nullopt;
}

bool ControlPanel::configured() const {
  return Format::validRelay(SessionStore::normalizedRelay(UserDefaults::relay())) &&
         !env_.sessions->accessKey().isEmpty();
}

bool ControlPanel::ready() const {
  return configured() && computerID_.size() == 12 && code_.size() == 8;
}

void ControlPanel::setComputerID(const QString& id) {
  if (id == computerID_) {
    // The field may show surplus digits although the ID is the same, so it is brought back in line
    // anyway.
    idField_->setDigits(id);
    return;
  }
  // Set before the field, since setDigits() may emit digitsChanged and re-enter here; the nested
  // call then finds an equal ID and stops.
  computerID_ = id;
  idField_->setDigits(id);
  error_.reset();
  // Moves on by itself only when no password has been entered, so correcting an ID does not pull
  // the cursor away.
  if (computerID_.size() == 12 && code_.isEmpty()) codeField_->editor()->setFocus(Qt::OtherFocusReason);
  refresh();
}

void ControlPanel::setCode(const QString& code) {
  if (code == code_) {
    codeField_->setDigits(code);
    return;
  }
  code_ = code;
  codeField_->setDigits(code);
  error_.reset();
  refresh();
}

void ControlPanel::setError(std::optional<QString> error) {
  error_ = std::move(error);
  refresh();
}

void ControlPanel::pressReturn() {
  // A complete ID with a short password sends Return to the password field; with an incomplete ID
  // ready() is false and Return does nothing.
  if (computerID_.size() == 12 && code_.size() <= 7) {
    codeField_->editor()->setFocus(Qt::OtherFocusReason);
    return;
  }
  if (ready()) connectSession();
}

void ControlPanel::connectSession() {
  const QString relay = SessionStore::normalizedRelay(UserDefaults::relay());
  // Tested here again because connectSession() can be called directly, past the disabled button.
  // Server settings come first, so an unconfigured panel reports that before any missing digits.
  if (!Format::validRelay(relay) || env_.sessions->accessKey().isEmpty()) {
    setError(QStringLiteral("Configure o servidor e a chave nos Ajustes."));
    return;
  }
  if (computerID_.size() != 12 || code_.size() != 8) {
    setError(QStringLiteral("Informe o ID de 12 dígitos e a senha de 8 dígitos."));
    return;
  }
  error_.reset();
  UserDefaults::setRelay(relay);
  const std::optional<QString>& token = env_.account->token();
  const SessionConfig config(relay, env_.sessions->accessKey(), computerID_, code_, token.value_or(QString()),
                             false);
  const QUuid id = env_.sessions->add(config);
  // The password is cleared once the config has been handed over, which also disables the button;
  // the ID stays for the next connection.
  setCode(QString());
  refresh();
  if (env_.openSession) env_.openSession(id);
}

void ControlPanel::refresh() {
  QString text;
  // An error outranks both settings messages and stays until the ID or password changes or a
  // connection goes through.
  if (error_) {
    text = L(*error_);
    statusSymbol_ = QStringLiteral("exclamationmark.triangle.fill");
    statusColour_ = Theme::coral();
  } else if (configured()) {
    text = L("Conexão criptografada. Nada fica salvo neste computador.");
    statusSymbol_ = QStringLiteral("lock.fill");
    statusColour_ = Theme::faint();
  } else {
    text = L("Configure o servidor e a chave nos Ajustes.");
    statusSymbol_ = QStringLiteral("gearshape");
    statusColour_ = Theme::muted();
  }
  statusText_->setText(text);
  colourLabel(statusText_, statusColour_);
  statusIcon_->setPixmap(Symbols::pixmap(statusSymbol_, statusColour_, 13, devicePixelRatioF()));
  button_->setEnabled(ready());
}
