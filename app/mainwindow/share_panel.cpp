/*
 * Builds the page that shares this computer and keeps it in step with the agent controller. Clicks
 * only call the controller (start, stop, newPassword, answer). Its change signals lead to
 * SharePanel::refresh, which reads the whole state again and pushes it into the orb, the title,
 * the two credential rows, the switch and the status line. The status line listens to no
 * controller signal itself: it redraws when the panel calls setConfigured. Relay and access key
 * changes take the same route, because both decide whether the switch can be used.
 */
#include "mainwindow/share_panel.h"

#include <QClipboard>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <QProcess>  // agent_controller.h keeps a QPointer<QProcess>

#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/theme.h"
#include "mainwindow/toggle.h"

namespace {

// Works on a copy of the label's own palette, so only the text colour changes and the other roles
// stay as they were.
void colourLabel(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

// A small indeterminate progress indicator: an arc going round.
class Spinner : public QWidget {
 public:
  // Each tick turns the arc by 8 degrees, so a full turn takes 45 ticks of 16 ms, or 720 ms. The
  // timer is not started here but when the widget is shown.
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 8) % 360;
      update();
    });
  }

 protected:
  // The timer follows visibility, so the status line controls the animation with setVisible alone
  // and a hidden spinner causes no repaints.
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::white(0.18), 2));
    // A 2 pixel pen reaches 1 pixel to each side of its path, so the 1.5 inset keeps the ring half
    // a pixel inside the 14 pixel square and its edge is not cut off.
    painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    painter.setPen(QPen(Theme::muted(), 2, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, starting at three o'clock and growing
    // anticlockwise. The minus sign makes the arc travel clockwise: at angle_ 90 it starts at six
    // o'clock. Its length stays at 100 degrees.
    painter.drawArc(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), -angle_ * 16, 100 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

QWidget* divider(QWidget* parent) {
  class Divider : public QWidget {
   public:
    using QWidget::QWidget;

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      // The gradient is built from the current width on each paint, so its strongest point stays
      // in the middle when the line is resized.
      QLinearGradient fill(0, 0, width(), 0);
      fill.setColorAt(0, Qt::transparent);
      fill.setColorAt(0.5, Theme::stroke());
      fill.setColorAt(1, Qt::transparent);
      painter.fillRect(rect(), fill);
    }
  };
  auto* line = new Divider(parent);
  line->setFixedHeight(1);
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

IconButton::IconButton(QString symbol, QString tip, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
  // The button draws a symbol and no text, so the tip also serves as its name for screen readers.
  setToolTip(tip);
  setAccessibleName(tip);
  setFixedSize(30, 30);
  setCursor(Qt::PointingHandCursor);
}

void IconButton::setSymbol(const QString& symbol) {
  symbol_ = symbol;
  update();
}

void IconButton::enterEvent(QEnterEvent* event) {
  hover_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Pressed wins over hovered. With neither, the fill is 0 and no background is drawn at all.
  const qreal fill = isDown() ? 0.16 : hover_ ? 0.10 : 0;
  if (fill > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::white(fill));
    painter.drawRoundedRect(QRectF(rect()), 9, 9);
  }
  // Set after the background is painted, so a disabled button fades only its symbol.
  painter.setOpacity(isEnabled() ? 1 : 0.4);
  const qreal glyph = 15;
  painter.drawPixmap(QPointF((width() - glyph) / 2, (height() - glyph) / 2),
                     Symbols::pixmap(symbol_, Theme::muted(), glyph, devicePixelRatioF()));
}

// ---------------------------------------------------------------------------------------------

std::chrono::milliseconds& CredentialRow::copiedFor() {
  // One static value is shared by all rows. Writing through the returned reference affects later
  // copies; a timer that is already running keeps the interval it was started with.
  static std::chrono::milliseconds duration{1200};
  return duration;
}

CredentialRow::CredentialRow(QString label, QString placeholder, QWidget* accessory, QWidget* parent)
    : QWidget(parent), placeholder_(std::move(placeholder)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 14, 0, 14);
  row->setSpacing(6);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* caption = new QLabel(label.toUpper(), this);
  caption->setFont(Type::font(11, QFont::DemiBold, 0.8));
  colourLabel(caption, Theme::muted());
  texts->addWidget(caption);
  valueLabel_ = new QLabel(this);
  valueLabel_->setTextFormat(Qt::PlainText);
  valueLabel_->setFont(Type::font(30, QFont::Bold));
  // Text selected by mouse keeps the spaces shown in the label, unlike the copy button, which
  // removes them.
  valueLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(valueLabel_);
  row->addLayout(texts);
  row->addStretch(1);
  // The accessory is optional and sits just before the copy button. Adding it to this layout makes
  // the row its parent, so a widget created without a parent is owned from here on.
  if (accessory != nullptr) row->addWidget(accessory);
  copy_ = new IconButton(QStringLiteral("doc.on.doc"), L("Copiar"), this);
  row->addWidget(copy_);
  connect(copy_, &QAbstractButton::clicked, this, &CredentialRow::copy);
  refresh();
}

// An empty optional means there is nothing to show yet. copied_ is left alone, so a refresh of the
// panel shortly after a copy does not end the check mark early.
void CredentialRow::setValue(std::optional<QString> value, bool dimmed) {
  value_ = std::move(value);
  dimmed_ = dimmed;
  refresh();
}

void CredentialRow::refresh() {
  valueLabel_->setText(value_.value_or(placeholder_));
  // The condition groups as "no value, or dimmed": a placeholder is faint even when the row itself
  // is not dimmed.
  colourLabel(valueLabel_, !value_ || dimmed_ ? Theme::faint() : QColor(Qt::white));
  copy_->setEnabled(value_.has_value());
  copy_->setSymbol(copied_ ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"));
}

// This is public and can be called without the button, so it checks for a value itself instead of
// relying on the disabled button.
void CredentialRow::copy() {
  if (!value_) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  QString plain = *value_;
  // The stored value is the grouped text meant for reading. A value held as "123 456" goes to the
  // clipboard as "123456".
  plain.remove(QLatin1Char(' '));
  clipboard->setText(plain);
  // Set before refresh, which picks the button's symbol from it. The timer below has this row as
  // its context, so it does not fire into a row that has been destroyed.
  copied_ = true;
  refresh();
  // Every press schedules its own reset; none is cancelled, so the first one ends the check mark.
  QTimer::singleShot(copiedFor(), this, [this] {
    copied_ = false;
    refresh();
  });
}

// ---------------------------------------------------------------------------------------------

AgentStatusLine::AgentStatusLine(AgentController& agent, QWidget* parent) : QWidget(parent), agent_(agent) {
  // A fixed width lets the wrapped lines claim the height they need.
  setFixedWidth(440);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  // The phase line and the approval prompt share the column, and refresh shows exactly one of them
  // at a time.
  line_ = new QWidget(this);
  auto* row = new QHBoxLayout(line_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addStretch(1);
  icon_ = new QLabel(line_);
  spinner_ = new Spinner(line_);
  text_ = new QLabel(line_);
  text_->setObjectName(QStringLiteral("statusText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setFont(Type::font(12));
  text_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  // Aligned to the top so that the symbol stays beside the first line when the text wraps.
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 0);
  row->addStretch(1);
  column->addWidget(line_);

  prompt_ = new QWidget(this);
  auto* promptColumn = new QVBoxLayout(prompt_);
  promptColumn->setContentsMargins(0, 0, 0, 0);
  promptColumn->setSpacing(10);
  auto* question = new QLabel(L("A senha está certa. Permitir que controlem este computador?"), prompt_);
  question->setFont(Type::font(12));
  question->setWordWrap(true);
  question->setAlignment(Qt::AlignHCenter);
  colourLabel(question, Theme::orange());
  promptColumn->addWidget(question);
  auto* buttons = new QWidget(prompt_);
  // The row of buttons is 300 wide; the margins leave room for the buttons' glow.
  buttons->setFixedWidth(300 + 2 * 20);
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(20, 0, 20, 24);
  buttonRow->setSpacing(10);
  refuse_ =
      new PrimaryButton(L("Recusar"), PrimaryButtonStyle({Theme::white(0.18), Theme::white(0.12)}), buttons);
  allow_ = new PrimaryButton(L("Permitir"), PrimaryButtonStyle({Theme::mint(), Theme::rgb(0.13, 0.77, 0.55)}),
                             buttons);
  refuse_->setObjectName(QStringLiteral("refuse"));
  allow_->setObjectName(QStringLiteral("allow"));
  // A stray Return or Space meant for something else must never let someone in: neither answer is
  // a default button, and "Permitir" takes focus only from a click.
  for (QPushButton* button : {refuse_, allow_}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  allow_->setFocusPolicy(Qt::ClickFocus);
  buttonRow->addWidget(refuse_);
  buttonRow->addWidget(allow_);
  promptColumn->addWidget(buttons, 0, Qt::AlignHCenter);
  column->addWidget(prompt_);
  // Takes up the spare height that the minimum below creates, so a short phase line stays at the
  // top.
  column->addStretch(1);
  // The line keeps the prompt's height in every phase, so that the page above it stays in place
  // when the phase changes; only a failure text longer than that makes it grow.
  setMinimumHeight(prompt_->sizeHint().height());
  // The buttons only pass the answer on. The prompt is not hidden here; it goes when refresh finds
  // that the controller has left the request phase. agent_ is a reference, so the controller must
  // outlive this widget.
  connect(refuse_, &QAbstractButton::clicked, this, [this] { agent_.answer(false); });
  connect(allow_, &QAbstractButton::clicked, this, [this] { agent_.answer(true); });
  // No privacy settings pane exists on an X11 desktop for screen capture, so the permission button
  // that would open one is not offered; the failure text still says what is missing.
  refresh();
}

// Refreshes even when the value is unchanged. SharePanel::refresh depends on that, since this call
// is also how a new phase reaches the line; an early return for equal values would leave an old
// phase on screen.
void AgentStatusLine::setConfigured(bool configured) {
  configured_ = configured;
  refresh();
}

// Reads the controller's phase directly, so it can already be true before refresh has swapped the
// line for the prompt.
bool AgentStatusLine::asking() const {
  return agent_.phase().is(Phase::Kind::request);
}

QString AgentStatusLine::text() const {
  return asking() ? QString() : text_->text();
}

// Each phase sets only what differs from the defaults below: no symbol, muted colour, not busy.
// Only the starting phase is busy and it has no symbol, so the spinner and the symbol never show
// together.
void AgentStatusLine::refresh() {
  const Phase& phase = agent_.phase();
  QString text;
  QString symbol;
  QColor colour = Theme::muted();
  bool busy = false;
  switch (phase.kind) {
    case Phase::Kind::off:
      text = configured_ ? L("Ninguém pode acessar este computador agora.")
                         : L("Configure o servidor nos Ajustes para compartilhar.");
      symbol = QStringLiteral("lock.fill");
      colour = Theme::faint();
      break;
    case Phase::Kind::starting:
      text = L("Conectando ao servidor…");
      busy = true;
      break;
    case Phase::Kind::waiting:
      text = L("Aguardando conexão.");
      symbol = QStringLiteral("antenna.radiowaves.left.and.right");
      break;
    // Nothing to set: the line is hidden in this phase, and the prompt's wording was fixed in the
    // constructor.
    case Phase::Kind::request:
      break;
    case Phase::Kind::inSession:
      text = L("Alguém está vendo e usando este computador agora.");
      symbol = QStringLiteral("exclamationmark.circle.fill");
      colour = Theme::orange();
      break;
    case Phase::Kind::failed:
      // This text comes with the phase, so its length is not known here and the wrapping below has
      // to cope with it.
      text = L(phase.text);
      symbol = QStringLiteral("exclamationmark.triangle.fill");
      colour = Theme::coral();
      break;
  }
  const bool request = phase.is(Phase::Kind::request);
  colour_ = colour;
  symbol_ = symbol;
  line_->setVisible(!request);
  prompt_->setVisible(request);
  text_->setText(text);
  colourLabel(text_, colour);
  spinner_->setVisible(busy);
  icon_->setVisible(!symbol.isEmpty());
  // A line that fits stays one line; only a longer one wraps, over the whole width beside its symbol.
  int room = width();
  if (busy) room -= spinner_->width() + 6;
  if (!symbol.isEmpty()) room -= 13 + 6;
  // With a symbol, room is 440 - 19 = 421. With a label margin of 0, a text 410 wide needs 414 and
  // stays on one line, while one 418 wide needs 422 and wraps.
  const bool fits = text_->fontMetrics().horizontalAdvance(text) + 2 * text_->margin() + 4 <= room;
  text_->setWordWrap(!fits);
  if (fits) {
    // Undoes setFixedWidth from an earlier long text. That call sets both the minimum and the
    // maximum, so both must be reset, or a short text after a long failure would keep the wide
    // label.
    text_->setMinimumWidth(0);
    text_->setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    text_->setFixedWidth(room);
  }
  if (!symbol.isEmpty()) icon_->setPixmap(Symbols::pixmap(symbol, colour, 13, devicePixelRatioF()));
}

// ---------------------------------------------------------------------------------------------

SharePanel::Look SharePanel::lookFor(const Phase& phase) {
  // The live colours serve starting and waiting; the warm ones mark the phases in which somebody
  // wants in or is already in.
  const QList<QColor> live{Theme::violet(), Theme::pink(), Theme::cyan()};
  const QList<QColor> warm{Theme::orange(), Theme::coral(), Theme::rgb(1.0, 0.76, 0.29)};
  const QString laptop = QStringLiteral("laptopcomputer");
  switch (phase.kind) {
    case Phase::Kind::off:
      return {L("Compartilhamento desligado"),
              {Theme::rgb(0.43, 0.42, 0.52), Theme::rgb(0.29, 0.28, 0.38), Theme::rgb(0.54, 0.53, 0.64)},
              laptop};
    case Phase::Kind::starting:
      return {L("Conectando ao servidor"), live, laptop};
    case Phase::Kind::waiting:
      return {L("Pronto para receber conexão"), live, laptop};
    case Phase::Kind::request:
      return {L("Alguém quer acessar"), warm, laptop};
    case Phase::Kind::inSession:
      return {L("Sessão em andamento"), warm, QStringLiteral("dot.radiowaves.left.and.right")};
    case Phase::Kind::failed:
      return {L("Não foi possível compartilhar"),
              {Theme::coral(), Theme::rgb(0.64, 0.24, 1.0), Theme::pink()},
              laptop};
  }
  // A kind without a case above ends here and gives an empty title, no colours and no symbol.
  return {};
}

SharePanel::SharePanel(const MainEnvironment& env, QString relay, QWidget* parent)
    : QWidget(parent), env_(env), relay_(std::move(relay)) {
  setObjectName(QStringLiteral("SharePanel"));
  setPalette(Theme::darkPalette());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(36, 12, 36, 12);
  column->setSpacing(0);
  column->addStretch(1);

  // The orb and the title need a look when they are built, so it is worked out here once before
  // the first refresh.
  const Look look = lookFor(env_.agent->phase());
  orb_ = new Orb(look.colors, look.symbol, 104, env_.agent->isOn(), this);
  column->addWidget(orb_, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  title_ = new QLabel(look.title, this);
  title_->setFont(Type::font(26, QFont::Bold, -0.5));
  title_->setAlignment(Qt::AlignHCenter);
  column->addWidget(title_);
  column->addSpacing(20);

  auto* credentials = new QWidget;
  auto* credentialColumn = new QVBoxLayout(credentials);
  credentialColumn->setContentsMargins(20, 0, 20, 0);
  credentialColumn->setSpacing(0);
  idRow_ = new CredentialRow(L("ID deste computador"), QStringLiteral("— — — —"), nullptr, credentials);
  idRow_->valueLabel()->setObjectName(QStringLiteral("computerID"));
  // Created without a parent because the password row adopts it as its accessory. It has to exist
  // before that row is built.
  newPassword_ = new IconButton(QStringLiteral("arrow.clockwise"), L("Gerar nova senha"));
  passwordRow_ = new CredentialRow(L("Senha"), QStringLiteral("— —"), newPassword_, credentials);
  credentialColumn->addWidget(idRow_);
  credentialColumn->addWidget(divider(credentials));
  credentialColumn->addWidget(passwordRow_);
  GlassCard* credentialCard = glass(credentials, 22);
  credentialCard->setFixedWidth(440);  // the panel is always wider than 440 + its margins
  column->addWidget(credentialCard, 0, Qt::AlignHCenter);
  column->addSpacing(12);

  auto* access = new QWidget;
  auto* accessRow = new QHBoxLayout(access);
  accessRow->setContentsMargins(20, 14, 20, 14);
  accessRow->setSpacing(14);
  auto* accessTexts = new QVBoxLayout;
  accessTexts->setSpacing(2);
  auto* accessTitle = new QLabel(L("Permitir acesso"), access);
  accessTitle->setFont(Type::font(14, QFont::DemiBold));
  auto* accessNote = new QLabel(L("Quem tiver o ID e a senha pode controlar este computador."), access);
  accessNote->setFont(Type::font(12));
  colourLabel(accessNote, Theme::muted());
  accessTexts->addWidget(accessTitle);
  accessTexts->addWidget(accessNote);
  accessRow->addLayout(accessTexts);
  accessRow->addStretch(1);
  switch_ = new Toggle(Theme::mint(), access);
  switch_->setAccessibleName(L("Permitir acesso"));
  accessRow->addWidget(switch_);
  GlassCard* accessCard = glass(access, 18);
  accessCard->setFixedWidth(440);  // the panel is always wider than 440 + its margins
  column->addWidget(accessCard, 0, Qt::AlignHCenter);
  column->addSpacing(12);

  status_ = new AgentStatusLine(*env_.agent, this);
  column->addWidget(status_, 0, Qt::AlignHCenter);
  column->addStretch(1);

  // The result is not read here: a changed code reaches the password row through codeChanged and
  // refresh.
  connect(newPassword_, &QAbstractButton::clicked, this, [this] { env_.agent->newPassword(); });
  // The switch only asks; it shows what the controller publishes.
  connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
    if (on) {
      // The address and key are taken as they are at the moment of the click.
      env_.agent->start(relay_, env_.sessions->accessKey());
    } else {
      env_.agent->stop();
    }
    // A checkable button flips itself before it emits clicked, so the switch already shows the
    // wish. This puts it back to the controller's real state: if start did not turn the agent on,
    // the switch returns to off.
    refresh();
  });
  // Each signal runs the same full refresh, so the page does not depend on which of them arrives
  // first.
  for (auto signal : {&AgentController::phaseChanged, &AgentController::computerIDChanged,
                      &AgentController::codeChanged, &AgentController::needsPermissionChanged})
    connect(env_.agent, signal, this, &SharePanel::refresh);
  connect(env_.sessions, &SessionStore::accessKeyChanged, this, &SharePanel::refresh);
  // Must come last, because refresh touches each of the widgets built above.
  refresh();
}

// Does not restart the agent: the new address is used the next time the switch is turned on.
void SharePanel::setRelay(const QString& relay) {
  relay_ = relay;
  refresh();
}

bool SharePanel::configured() const {
  return Format::validRelay(relay_) && !env_.sessions->accessKey().isEmpty();
}

// Runs each time the page is shown, not just the first time, so prepare must tolerate repeated
// calls.
void SharePanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  env_.agent->prepare();
}

void SharePanel::refresh() {
  AgentController& agent = *env_.agent;
  const Look look = lookFor(agent.phase());
  orb_->setColors(look.colors);
  orb_->setSymbol(look.symbol);
  orb_->setAnimated(agent.isOn());
  title_->setText(look.title);
  // While the agent is off, a known ID and password stay readable but faint.
  const bool dimmed = !agent.isOn();
  // An empty ID becomes "no value", which makes the row show its placeholder and disable copying.
  // The password below is treated the same way, in groups of 4 instead of 3.
  idRow_->setValue(
      agent.computerID().isEmpty() ? std::nullopt : std::optional(Format::grouped(agent.computerID(), 3)),
      dimmed);
  passwordRow_->setValue(
      agent.code().isEmpty() ? std::nullopt : std::optional(Format::grouped(agent.code(), 4)), dimmed);
  newPassword_->setEnabled(!agent.code().isEmpty());
  const bool isConfigured = configured();
  switch_->setEnabled(isConfigured);
  // setChecked can emit toggled but not clicked, so following the controller here does not call
  // start or stop again.
  switch_->setChecked(agent.isOn());
  status_->setConfigured(isConfigured);
}
