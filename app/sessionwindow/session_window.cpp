/*
 * Builds the window around one session model and turns the model's change signals into what the
 * user sees. User actions go to the model, its signals come back to the show functions, and these
 * create, drop or slide an overlay on the stage. No layout manages the overlays: place() gives
 * them their geometry and stacking order, and it runs again on every stage resize and every
 * animation step. The session starts at the first show event. Closing and destruction both lead to
 * finish(), which ends the session once.
 */
#include "sessionwindow/session_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "control/session_store.h"
#include "control/updates.h"
#include "foundation/text.h"
#include "kit/environment.h"
#include "kit/kit.h"
#include "kit/theme.h"
#include "sessionwindow/cli_bridge.h"
#include "sessionwindow/session_model.h"
#include "sessionwindow/session_toolbar.h"
#include "sessionwindow/side_panels.h"

namespace {

constexpr const char* kSlideProperty = "tembrixSlide";  // 0 gone … 1 in place
constexpr int kTransferMargin = 18;
constexpr int kBadgeMargin = 12;
const QColor kBehind = Theme::rgb(0.1, 0.1, 0.1);

// A widget that has never slid lacks the property and counts as gone, so its first slide in starts
// at 0.
qreal slideOf(const QWidget* widget) {
  const QVariant value = widget->property(kSlideProperty);
  return value.isValid() ? value.toReal() : 0;
}

// An absent symbol makes the card show a spinner instead, and `closes` asks showPhase() to add the
// closing button.
struct CardContent {
  std::optional<QString> symbol;
  const char* title;
  QString detail;
  bool closes;
};

// The switch has no default, so a compiler can warn when a new phase kind is left without a card.
// For live the result is empty with a null title; showPhase() returns before asking for it.
CardContent cardFor(const SessionPhase& phase) {
  using Kind = SessionPhase::Kind;
  switch (phase.kind) {
    case Kind::connecting:
      return {std::nullopt, "Conectando…", QStringLiteral("Procurando o computador remoto."), false};
    case Kind::verifying:
      return {std::nullopt, "Verificando a senha…",
              QStringLiteral("A senha é conferida direto com o outro computador, sem passar pelo servidor."),
              false};
    case Kind::awaitingApproval:
      return {std::nullopt, "Aguardando permissão",
              QStringLiteral(
                  "A pessoa no outro computador precisa clicar em Permitir. Conexão cifrada ponta a ponta."),
              false};
    case Kind::waitingImage:
      return {std::nullopt, "Conectado", QStringLiteral("Aguardando a primeira imagem da tela remota."),
              false};
    case Kind::failed:
      return {QStringLiteral("exclamationmark.triangle.fill"), "Não foi possível conectar", phase.text, true};
    case Kind::ended:
      return {QStringLiteral("display.trianglebadge.exclamationmark"), "Sessão encerrada", phase.text, true};
    case Kind::live:
      break;
  }
  return {};
}

}  // namespace

// --- StatusCard ---

StatusCard::StatusCard(std::optional<QString> symbol, const QString& title, const QString& detail,
                       QList<QWidget*> actions, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("statusCard"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(12);
  column->setAlignment(Qt::AlignHCenter);
  if (symbol_) {
    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("cardSymbol"));
    image->setPixmap(Symbols::pixmap(*symbol_, Theme::muted(), 34, devicePixelRatioF()));
    column->addWidget(image, 0, Qt::AlignHCenter);
  } else {
    column->addWidget(new Spinner(32, this), 0, Qt::AlignHCenter);
  }
  title_ = new QLabel(L(title), this);
  title_->setObjectName(QStringLiteral("cardTitle"));
  title_->setFont(Type::font(17, QFont::DemiBold));
  title_->setAlignment(Qt::AlignCenter);
  column->addWidget(title_, 0, Qt::AlignHCenter);
  detail_ = new QLabel(L(detail), this);
  detail_->setObjectName(QStringLiteral("cardDetail"));
  detail_->setFont(Type::font(13));
  detail_->setWordWrap(true);
  detail_->setAlignment(Qt::AlignCenter);
  // The fixed width gives the wrapped text a definite line length, from which adjustSize() below
  // can work out the height.
  detail_->setFixedWidth(340);
  QPalette muted = detail_->palette();
  muted.setColor(QPalette::WindowText, Theme::muted());
  detail_->setPalette(muted);
  column->addWidget(detail_, 0, Qt::AlignHCenter);
  if (!actions_.isEmpty()) {
    column->addSpacing(4);
    for (QWidget* action : actions_) {
      // The card takes over its actions, so deleting the card also deletes the buttons and the
      // shortcuts that belong to them.
      action->setParent(this);
      column->addWidget(action, 0, Qt::AlignHCenter);
    }
  }
  adjustSize();
}

void StatusCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  session_look::paintMaterial(painter, rect(), 14);
}

// --- SessionWindow ---

SessionWindow::SessionWindow(std::optional<QUuid> sessionID, SessionStore& store,
                             SessionPageFactory pageFactory, SessionServices services, MacUpdates* updates,
                             QWidget* parent)
    : QMainWindow(parent),
      sessionID_(std::move(sessionID)),
      store_(store),
      updates_(updates != nullptr ? *updates : MacUpdates::shared()),
      model_(std::make_unique<SessionModel>(std::move(pageFactory), std::move(services))) {
  setObjectName(QStringLiteral("session"));
  setMinimumSize(kMinimumSize);
  resize(kDefaultSize);
  setPalette(Theme::darkPalette());
  setUnifiedTitleAndToolBarOnMac(true);

  stage_ = new QWidget(this);
  stage_->setObjectName(QStringLiteral("sessionStage"));
  stage_->setAutoFillBackground(true);
  QPalette behind = stage_->palette();
  behind.setColor(QPalette::Window, kBehind);
  stage_->setPalette(behind);
  // The overlays are placed by hand, so the stage's resize events must reach eventFilter(), which
  // calls place().
  stage_->installEventFilter(this);
  setCentralWidget(stage_);

  screen_ = new RemoteScreen(*model_, stage_);
  transferBar_ =
      new TransferBar([this] { model_->cancelFile(); }, [this] { model_->clearTransfer(); }, stage_);
  transferBar_->hide();
  badge_ = new AIBadge(
      [this] {
        model_->disableCLI();
        // The settings window's switch follows at once.
        UserDefaults::shared().notify(QString::fromLatin1(CLIBridge::enabledKey));
      },
      stage_);
  badge_->hide();

  toolbar_ = new SessionToolbar(
      *model_,
      [this] {
        // close() leads to finish(), which calls stop() again, so stop() has to bear being
        // repeated.
        model_->stop();
        close();
      },
      this);
  addToolBar(Qt::TopToolBarArea, toolbar_);

  connect(model_.get(), &SessionModel::phaseChanged, this, [this] {
    const SessionPhase& phase = model_->phase();
    // A finished session no longer holds back an update, though its card stays on screen.
    if ((phase.is(SessionPhase::Kind::failed) || phase.is(SessionPhase::Kind::ended)) && sessionID_)
      updates_.active.remove(*sessionID_);
    showPhase();
  });
  connect(model_.get(), &SessionModel::titleChanged, this, &SessionWindow::showTitle);
  connect(model_.get(), &SessionModel::transferChanged, this, &SessionWindow::showTransfer);
  connect(model_.get(), &SessionModel::aiActiveChanged, this, &SessionWindow::showBadge);
  connect(model_.get(), &SessionModel::showFilesChanged, this, &SessionWindow::showFiles);
  connect(model_.get(), &SessionModel::showChatChanged, this, &SessionWindow::showChat);
  // The connections only report later changes, so the starting title and card are put up by hand.
  showTitle();
  showPhase();
}

// Covers a window that is destroyed without having been closed. Qt ignores the removal of a filter
// that is not installed, so it does not matter whether the chat is open.
SessionWindow::~SessionWindow() {
  qApp->removeEventFilter(this);
  finish();
}

bool SessionWindow::holdsSession() const {
  return sessionID_ && updates_.active.contains(*sessionID_);
}

void SessionWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  appear();
}

// A window can get several show events, for example after being hidden. The flag lets only the
// first one through: a second take() of the same UUID would find nothing and close a running
// session.
void SessionWindow::appear() {
  if (appeared_) return;
  appeared_ = true;
  const std::optional<SessionConfig> config = sessionID_ ? store_.take(*sessionID_) : std::nullopt;
  if (!config) {
    // Closing waits for the next turn of the event loop, because the window is still in the middle
    // of its show event here.
    QTimer::singleShot(0, this, &QWidget::close);
    return;
  }
  // The UUID goes in before start(). Should start() report a failure at once, the phaseChanged
  // handler can then remove it; inserted afterwards, it would hold back an update until the window
  // closes.
  updates_.active.insert(*sessionID_);
  model_->start(*config);
}

void SessionWindow::closeEvent(QCloseEvent* event) {
  finish();
  QMainWindow::closeEvent(event);
}

void SessionWindow::finish() {
  if (closed_) return;
  // Set before stop(), so that a second call arriving while the model is stopping turns back at
  // the check above.
  closed_ = true;
  model_->stop();
  if (sessionID_) updates_.active.remove(*sessionID_);
}

void SessionWindow::showTitle() {
  setWindowTitle(model_->title().isEmpty() ? L("Sessão remota") : model_->title());
}

// Each phase gets a new card rather than an altered one, and live gets none.
void SessionWindow::showPhase() {
  if (card_) {
    card_->hide();
    // The call can come from the card's own button: its click closes the window, finish() stops
    // the model, and a resulting phase change would arrive here with the click still being
    // handled. Deleting the card at once would pull the button away under it.
    card_->deleteLater();
    card_ = nullptr;
  }
  const SessionPhase& phase = model_->phase();
  if (phase.is(SessionPhase::Kind::live)) return;
  const CardContent content = cardFor(phase);
  QList<QWidget*> actions;
  if (content.closes) {
    auto* close = new PrimaryButton(L("Fechar"));
    close->setObjectName(QStringLiteral("cardClose"));
    close->setFixedWidth(180);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    // Qt tells the main Return key from the keypad's Enter, so each gets its own shortcut.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
      auto* shortcut = new QShortcut(QKeySequence(key), close);
      connect(shortcut, &QShortcut::activated, close, &QPushButton::click);
    }
    actions.append(close);
  }
  card_ = new StatusCard(content.symbol, QString::fromUtf8(content.title), content.detail, actions, stage_);
  card_->show();
  place();
}

// Every progress report comes through here, but only a change between present and absent starts a
// slide. Once the transfer is cleared, the bar keeps its last contents while it slides away.
void SessionWindow::showTransfer() {
  const bool present = model_->transfer().has_value();
  if (present) transferBar_->setTransfer(*model_->transfer());
  if (present != transferShown_) {
    transferShown_ = present;
    slide(transferBar_, present);
  }
  place();
}

void SessionWindow::showBadge() {
  const bool present = model_->aiActive();
  if (present == badgeShown_) return;
  badgeShown_ = present;
  slide(badge_, present);
}

// Moves a widget in or out by animating a number between 0 and 1; place() turns that number into a
// position, and the opacity follows it.
void SessionWindow::slide(QWidget* widget, bool in) {
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (fade == nullptr) {
    fade = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(fade);
  }
  // Deleting the running animation also drops its connection to hide(). Without this, a slide out
  // overtaken by a slide in would still hide the widget when it ended.
  if (auto* running =
          widget->findChild<QVariantAnimation*>(QStringLiteral("slide"), Qt::FindDirectChildrenOnly))
    delete running;
  if (in) {
    // place() skips hidden widgets, so the widget has to be visible before the animation moves it.
    widget->show();
    widget->raise();
  }
  auto* animation = new QVariantAnimation(widget);
  animation->setObjectName(QStringLiteral("slide"));
  // Starts from where the widget is now: a slide in reversed at 0.6 runs from 0.6 back to 0
  // without a jump.
  animation->setStartValue(slideOf(widget));
  animation->setEndValue(in ? 1.0 : 0.0);
  animation->setDuration(200);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation, &QVariantAnimation::valueChanged, this, [this, widget, fade](const QVariant& value) {
    widget->setProperty(kSlideProperty, value.toReal());
    fade->setOpacity(value.toReal());
    place();
  });
  if (!in) connect(animation, &QVariantAnimation::finished, widget, &QWidget::hide);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SessionWindow::showFiles() {
  if (model_->showFiles() == (scrim_ != nullptr)) return;
  if (!model_->showFiles()) {
    scrim_->hide();
    // The sheet's own button can be what asked for this, so deletion waits for the event loop. The
    // sheet is a child of the scrim and goes with it.
    scrim_->deleteLater();
    scrim_ = nullptr;
    filesSheet_ = nullptr;
    return;
  }
  // The scrim covers the whole stage, so clicks beside the sheet do not reach the remote screen
  // below.
  scrim_ = new QWidget(stage_);
  scrim_->setObjectName(QStringLiteral("filesScrim"));
  scrim_->setAutoFillBackground(true);
  QPalette dim = scrim_->palette();
  dim.setColor(QPalette::Window, QColor(0, 0, 0, 115));
  scrim_->setPalette(dim);
  filesSheet_ = new RemoteFilesSheet(
      *model_, [this] { model_->setShowFiles(false); }, scrim_);
  scrim_->show();
  filesSheet_->show();
  place();
  filesSheet_->setFocus();
}

void SessionWindow::showChat() {
  if (model_->showChat() == (chat_ != nullptr)) return;
  if (!model_->showChat()) {
    qApp->removeEventFilter(this);
    chat_->hide();
    chat_->deleteLater();
    chat_ = nullptr;
    return;
  }
  chat_ = new ChatPopover(*model_, this);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), chat_);
  // Escape closes the chat only while the focus is inside it; elsewhere the key keeps its usual
  // effect.
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  connect(escape, &QShortcut::activated, this, [this] { model_->setShowChat(false); });
  placeChat();
  chat_->show();
  chat_->raise();
  chat_->field()->setFocus();
  // A click anywhere else closes the popover.
  qApp->installEventFilter(this);
}

void SessionWindow::placeChat() {
  if (!chat_) return;
  QToolButton* button = toolbar_->chatButton();
  const QPoint anchor = button->mapTo(this, QPoint(button->width() / 2, button->height()));
  // Centres the chat under its button but keeps 8 pixels free at both sides. In a window 1280 wide
  // with a chat 340 wide, x is at most 932, so a button centred at 1200 gives 932 and not 1030.
  // The inner max keeps the upper bound from dropping below 8, which std::clamp does not allow.
  const int x = std::clamp(anchor.x() - chat_->width() / 2, 8, std::max(8, width() - chat_->width() - 8));
  chat_->move(x, anchor.y() + 6);
}

// Serves two installations: on the stage for resizes, and on the application while the chat is
// open. The press is passed on after closing the chat, so it still acts on whatever was clicked.
bool SessionWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == stage_ && event->type() == QEvent::Resize) place();
  if (chat_ && event->type() == QEvent::MouseButtonPress) {
    // The watched object can be any in the application, so only the global position can be
    // compared with the chat and its button.
    const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
    QToolButton* button = toolbar_->chatButton();
    const bool inside = chat_->rect().contains(chat_->mapFromGlobal(global)) ||
                        button->rect().contains(button->mapFromGlobal(global));
    if (!inside) model_->setShowChat(false);
  }
  return QMainWindow::eventFilter(watched, event);
}

// Each raise() puts its widget on top, so the order of the blocks is the stacking order: the
// screen lowest, then card, transfer bar and badge, with the scrim over them all.
void SessionWindow::place() {
  const QRect area = stage_->rect();
  screen_->setGeometry(area);
  screen_->lower();
  if (card_) {
    card_->adjustSize();
    card_->move(area.center() - QPoint(card_->width() / 2, card_->height() / 2));
    card_->raise();
  }
  if (transferBar_->isVisible()) {
    transferBar_->adjustSize();
    const int height = transferBar_->height();
    // QRect::bottom() is one less than the height here, hence the + 1. On a stage 800 high, a bar
    // 60 high rests at 800 - 18 - 60 = 722 and starts its slide at 800, just below the edge.
    const int y = area.bottom() + 1 - kTransferMargin - height +
                  qRound((1 - slideOf(transferBar_)) * (height + kTransferMargin));
    transferBar_->move(area.center().x() - transferBar_->width() / 2, y);
    transferBar_->raise();
  }
  if (badge_->isVisible()) {
    badge_->adjustSize();
    const int height = badge_->height();
    // The mirror image at the top: a badge 32 high rests at 12 and starts at 12 - 44 = -32, just
    // above the edge.
    const int y = kBadgeMargin - qRound((1 - slideOf(badge_)) * (height + kBadgeMargin));
    badge_->move(area.center().x() - badge_->width() / 2, y);
    badge_->raise();
  }
  if (scrim_) {
    scrim_->setGeometry(area);
    // On a stage lower than the sheet the top is held at 0, which keeps the header with its close
    // button in view.
    filesSheet_->move((area.width() - filesSheet_->width()) / 2,
                      std::max(0, (area.height() - filesSheet_->height()) / 2));
    scrim_->raise();
  }
  placeChat();
}
