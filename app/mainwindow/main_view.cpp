/*
 * Builds the main window's content: a sidebar of entries beside a host that holds the current
 * panel. The chosen section and the account stage together decide the panel through panelFor();
 * setSection() and the stage signal both end in choosePanel(), which replaces the panel when the
 * answer differs from the one shown. refreshSidebar() derives selection, badge and visibility from
 * the section and the shared stores, so it is simply run again after a change. The sidebar has to
 * be built before that, since its entries are used there.
 */
#include "mainwindow/main_view.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QProcess>  // agent_controller.h keeps a QPointer<QProcess>

#include "account/panels.h"
#include "control/agent_controller.h"
#include "control/session_store.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/pressable.h"
#include "kit/theme.h"
#include "mainwindow/control_panel.h"
#include "mainwindow/one_line_label.h"
#include "mainwindow/server_status_bar.h"
#include "mainwindow/share_panel.h"

namespace {

// Layout and painting both take the title font from here, so the measured widths match what is
// drawn.
QFont navTitleFont() {
  return Type::font(13.5, QFont::DemiBold);
}
QFont navSubtitleFont() {
  return Type::font(11.5);
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QLabel* oneLine(const QFont& font, const QColor& colour, QWidget* parent) {
  auto* label = new OneLineLabel(parent);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

// The picture of the panel being replaced, fading out over the new one.
class FadeOut : public QWidget {
 public:
  // Takes its size from the parent once and then looks after itself: the fade starts here, lasts
  // 200 ms and ends in deleteLater(), so the caller keeps no pointer.
  FadeOut(const QPixmap& picture, QWidget* parent) : QWidget(parent), picture_(picture) {
    // Clicks pass through to the new panel while the old picture is still fading.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(parent->rect());
    auto* fade = new QVariantAnimation(this);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setDuration(200);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      opacity_ = v.toReal();
      update();
    });
    connect(fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
    fade->start();
    raise();
    show();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setOpacity(opacity_);
    painter.drawPixmap(0, 0, picture_);
  }

 private:
  QPixmap picture_;
  qreal opacity_ = 1;
};

class SidebarFrame : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.18));
    // One-pixel line on the inner right edge: x = 231 for the 232 px sidebar.
    painter.fillRect(QRectF(width() - 1, 0, 1, height()), Theme::stroke());
  }
};

class PlainIconButton : public QToolButton {
 public:
  PlainIconButton(const QString& symbol, const QString& tip, QWidget* parent) : QToolButton(parent) {
    setIcon(Symbols::icon(symbol, Theme::muted(), 16));
    setIconSize(QSize(16, 16));
    setToolTip(tip);
    // The button has no text, so the tip doubles as the name that screen readers announce.
    setAccessibleName(tip);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;padding:2px;}"));
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

NavItem::NavItem(QString title, QString subtitle, QString symbol, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), subtitle_(std::move(subtitle)), symbol_(std::move(symbol)) {
  // Described before it is named: the name alone would already fix how assistive technology sees it.
  pressable::install(this, QAccessible::PageTab);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(title_);
  setAccessibleDescription(subtitle_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
}

// Places both text lines and the dot for the present size. In a 204 px wide item the text starts
// at 52 and has 144 px; a badge takes 2 * 3.5 + 12 = 19 from the title, leaving 125, and its
// centre sits at x = 192.5.
NavItem::TextLayout NavItem::textLayout() const {
  constexpr qreal kTileRight = 8 + 32, kGap = 12, kRightMargin = 8, kDotRadius = 3.5;
  // The dot sits at the end of the title line only, so the longer subtitle keeps the full width.
  const qreal dotSpace = badge_ ? 2 * kDotRadius + kGap : 0;
  const QFontMetricsF titleMetrics(navTitleFont()), subtitleMetrics(navSubtitleFont());
  const qreal left = kTileRight + kGap;
  const qreal top = (height() - (titleMetrics.height() + 1 + subtitleMetrics.height())) / 2;
  const qreal textWidth = width() - left - kRightMargin;
  TextLayout layout;
  layout.titleBox = QRectF(left, top, textWidth - dotSpace, titleMetrics.height());
  layout.subtitleBox = QRectF(left, top + titleMetrics.height() + 1, textWidth, subtitleMetrics.height());
  layout.title = titleMetrics.elidedText(title_, Qt::ElideRight, layout.titleBox.width());
  layout.subtitle = subtitleMetrics.elidedText(subtitle_, Qt::ElideRight, layout.subtitleBox.width());
  layout.dotCentre = QPointF(width() - kRightMargin - kDotRadius, layout.titleBox.center().y());
  return layout;
}

QSize NavItem::sizeHint() const {
  // The height is binding because the vertical policy is Fixed; the width is only a starting
  // value, since the item expands.
  return {200, 48};
}

void NavItem::setSelected(bool selected) {
  // refreshSidebar() sets all four entries each time; returning here spares the unchanged ones a
  // repaint.
  if (selected == selected_) return;
  selected_ = selected;
  update();
}

void NavItem::setBadge(std::optional<QColor> badge) {
  if (badge == badge_) return;
  badge_ = badge;
  update();
}

void NavItem::enterEvent(QEnterEvent* event) {
  hover_ = true;
  update();
  QWidget::enterEvent(event);
}

void NavItem::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QWidget::leaveEvent(event);
}

void NavItem::mouseReleaseEvent(QMouseEvent* event) {
  // A press that is dragged off the item and released outside does not count as a click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void NavItem::keyPressEvent(QKeyEvent* event) {
  if (pressable::isActivationKey(event)) return activate();
  // Up and Down walk the sidebar as they walk a list, opening each section on the way.
  const int step = event->key() == Qt::Key_Down ? 1 : event->key() == Qt::Key_Up ? -1 : 0;
  if (step != 0 && event->modifiers() == Qt::NoModifier) {
    // Hidden entries are skipped: with the team entry hidden, Down on the control entry goes to
    // share. At either end focusSibling() gives null, and the key is still consumed here.
    if (auto* next = qobject_cast<NavItem*>(pressable::focusSibling(this, step))) next->activate();
    return;
  }
  QWidget::keyPressEvent(event);
}

void NavItem::focusInEvent(QFocusEvent* event) {
  // A click shows its choice by the selection itself; the ring is for finding the focus by keyboard.
  keyboardFocus_ = event->reason() != Qt::MouseFocusReason;
  update();
  QWidget::focusInEvent(event);
}

void NavItem::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  update();
  QWidget::focusOutEvent(event);
}

void NavItem::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF row(rect());
  if (selected_ || hover_) {
    painter.setPen(Qt::NoPen);
    // Selection outranks hover: a selected row keeps the 0.1 tint while the pointer is over it.
    painter.setBrush(Theme::white(selected_ ? 0.1 : 0.05));
    painter.drawRoundedRect(row, 12, 12);
  }
  const QRectF tile(8, (height() - 32) / 2.0, 32, 32);
  painter.setPen(Qt::NoPen);
  if (selected_) {
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0, Theme::violet());
    fill.setColorAt(1, Theme::pink());
    painter.setBrush(fill);
  } else {
    painter.setBrush(Theme::white(0.08));
  }
  painter.drawRoundedRect(tile, 9, 9);
  const qreal glyph = 16;
  painter.drawPixmap(QPointF(tile.center().x() - glyph / 2, tile.center().y() - glyph / 2),
                     Symbols::pixmap(symbol_, Qt::white, glyph, devicePixelRatioF()));

  const TextLayout text = textLayout();
  painter.setFont(navTitleFont());
  painter.setPen(Qt::white);
  painter.drawText(text.titleBox, Qt::AlignLeft | Qt::AlignVCenter, text.title);
  painter.setFont(navSubtitleFont());
  painter.setPen(Theme::muted());
  painter.drawText(text.subtitleBox, Qt::AlignLeft | Qt::AlignVCenter, text.subtitle);

  if (badge_) {
    const QPointF c = text.dotCentre;
    // The gradient keeps its inner colour up to 0.45 * 7.5 = 3.375 px, just under the edge of the
    // 3.5 px dot drawn on top, then fades out at 7.5 px.
    QRadialGradient glow(c, 7.5);
    QColor inner = *badge_;
    inner.setAlphaF(0.6);
    QColor clear = *badge_;
    clear.setAlphaF(0);
    glow.setColorAt(0.45, inner);
    glow.setColorAt(1, clear);
    painter.setBrush(glow);
    painter.drawEllipse(c, 7.5, 7.5);
    painter.setBrush(*badge_);
    painter.drawEllipse(c, 3.5, 3.5);
  }
  // Drawn last so that neither the tint nor the tile covers it.
  if (keyboardFocus_) pressable::paintFocusRing(painter, row, 12);
}

// ---------------------------------------------------------------------------------------------

AccountBadge::AccountBadge(AccountStore& account, QWidget* parent) : QWidget(parent), account_(account) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(8);
  auto* avatar = new QLabel(this);
  avatar->setPixmap(
      Symbols::pixmap(QStringLiteral("person.crop.circle.fill"), Theme::muted(), 20, devicePixelRatioF()));
  row->addWidget(avatar);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(0);
  email_ = oneLine(Type::font(11.5, QFont::Medium), Qt::white, this);
  org_ = oneLine(Type::font(10.5), Theme::muted(), this);
  for (QLabel* label : {email_, org_}) {
    // Ignored takes the labels' own width out of the layout, so a long address cannot claim more
    // room than the row has.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lines->addWidget(label);
  }
  row->addLayout(lines, 1);
  auto* signOut = new PlainIconButton(QStringLiteral("rectangle.portrait.and.arrow.right"), L("Sair"), this);
  signOut_ = signOut;
  row->addWidget(signOut_);
  connect(signOut, &QToolButton::clicked, this, [this] { account_.logout(); });
  // refresh() reads the whole account state, so the order in which these signals arrive does not
  // matter.
  connect(&account_, &AccountStore::changed, this, [this] { refresh(); });
  connect(&account_, &AccountStore::stageChanged, this, [this] { refresh(); });
  connect(&account_, &AccountStore::emailChanged, this, [this] { refresh(); });
  connect(&account_, &AccountStore::orgChanged, this, [this] { refresh(); });
  refresh();
}

void AccountBadge::refresh() {
  const bool signedIn = account_.stage() == AccountStore::Stage::signedIn();
  email_->setText(account_.email());
  org_->setText(account_.org());
  // Elided to one line each: the labels take the room the row gives them.
  email_->setToolTip(account_.email());
  // A hidden badge gives up its room in the sidebar column.
  setVisible(signedIn);
}

// ---------------------------------------------------------------------------------------------

MainView::Panel MainView::panelFor(Section section, const AccountStore::Stage& stage) {
  // Sharing is tested before the account stage, so it is reachable without signing in; the other
  // sections lead to the login panel until then.
  if (section == Section::share) return Panel::share;
  if (stage != AccountStore::Stage::signedIn()) return Panel::login;
  switch (section) {
    case Section::machines:
      return Panel::machines;
    case Section::team:
      return Panel::team;
    case Section::control:
      return Panel::control;
    case Section::share:
      break;
  }
  return Panel::share;
}

MainView::MainView(MainEnvironment env, QWidget* parent) : QWidget(parent), env_(std::move(env)) {
  // Comes first so that the application font is in place before the child widgets are created.
  Type::registerFonts();
  // Promises Qt that paintEvent() covers the whole widget, so no background is erased first; the
  // backdrop has to fill rect() entirely.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(960, 600);
  setPalette(Theme::darkPalette());

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(buildSidebar());
  panelHost_ = new QWidget(this);
  panelLayout_ = new QVBoxLayout(panelHost_);
  panelLayout_->setContentsMargins(0, 0, 0, 0);
  row->addWidget(panelHost_, 1);

  // Only a change into "request" jumps: content made while a request waits starts where it is.
  lastWasRequest_ = env_.agent->phase().is(Phase::Kind::request);
  // Jumps on the edge only: a change from another phase into request opens the share section,
  // request to request does not, so a user who has moved away is left there. refreshSidebar() is
  // called as well because setSection() returns early when share is already selected, and the
  // badge must still change.
  connect(env_.agent, &AgentController::phaseChanged, this, [this] {
    const bool request = env_.agent->phase().is(Phase::Kind::request);
    if (request && !lastWasRequest_) setSection(Section::share);
    lastWasRequest_ = request;
    refreshSidebar();
  });
  // Signing in or out can change the panel without a change of section, for example from login to
  // machines.
  connect(env_.account, &AccountStore::stageChanged, this, [this] {
    refreshSidebar();
    choosePanel(true);
  });
  connect(env_.account, &AccountStore::roleChanged, this, [this] { refreshSidebar(); });
  connect(&UserDefaults::shared(), &UserDefaults::changed, this, [this](const QString& key) {
    if (key != QLatin1String("relay")) return;
    const QString relay = normalizedRelay();
    statusBar_->setRelay(relay);
    // The cast gives null when another panel is shown; a share panel made later gets the address
    // in makePanel().
    if (auto* share = dynamic_cast<SharePanel*>(panelWidget_.data())) share->setRelay(relay);
  });
  refreshSidebar();
  choosePanel(false);
}

QString MainView::normalizedRelay() const {
  return SessionStore::normalizedRelay(UserDefaults::relay());
}

QWidget* MainView::buildSidebar() {
  auto* sidebar = new SidebarFrame(this);
  sidebar->setFixedWidth(232);
  auto* column = new QVBoxLayout(sidebar);
  column->setContentsMargins(14, 40, 14, 16);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(6, 0, 6, 0);
  header->setSpacing(10);
  const QIcon appIcon = QApplication::windowIcon();
  // Without an application icon the header consists of the words alone.
  if (!appIcon.isNull()) {
    auto* icon = new QLabel(sidebar);
    icon->setObjectName(QStringLiteral("appIcon"));
    icon->setPixmap(appIcon.pixmap(QSize(34, 34), devicePixelRatioF()));
    header->addWidget(icon);
  }
  auto* words = new QVBoxLayout;
  words->setSpacing(0);
  words->addWidget(
      textLabel(QStringLiteral("Tembrix"), Type::font(11, QFont::DemiBold, 0.6), Theme::muted(), sidebar));
  words->addWidget(textLabel(QStringLiteral("Remote"), Type::font(17, QFont::Bold), Qt::white, sidebar));
  header->addLayout(words);
  header->addStretch(1);
  column->addLayout(header);
  column->addSpacing(22);

  machines_ = new NavItem(L("Máquinas"), L("Lista da empresa"), QStringLiteral("square.grid.2x2"), sidebar);
  control_ = new NavItem(L("Controlar"), L("Acessar por ID"), QStringLiteral("display"), sidebar);
  team_ = new NavItem(L("Equipe"), L("Convidar e bloquear"), QStringLiteral("person.3"), sidebar);
  share_ = new NavItem(L("Compartilhar"), L("Liberar este computador"), QStringLiteral("person.2.wave.2"),
                       sidebar);
  // Ties each entry to its section and fixes the order from top to bottom; the arrow keys follow
  // the same order because focusSibling() sorts by position.
  const std::pair<NavItem*, Section> entries[] = {{machines_, Section::machines},
                                                  {control_, Section::control},
                                                  {team_, Section::team},
                                                  {share_, Section::share}};
  auto* list = new QVBoxLayout;
  list->setSpacing(6);  // a hidden entry takes no room and no spacing
  for (auto [item, section] : entries) {
    list->addWidget(item);
    // The init capture copies section, because C++17 does not let a lambda capture a structured
    // binding directly.
    connect(item, &NavItem::clicked, this, [this, section = section] { setSection(section); });
  }
  column->addLayout(list);
  column->addStretch(1);
  badge_ = new AccountBadge(*env_.account, sidebar);
  column->addWidget(badge_);
  statusBar_ = new ServerStatusBar(normalizedRelay(), sidebar);
  connect(statusBar_, &ServerStatusBar::openSettings, this, [this] {
    if (env_.openSettings) env_.openSettings();
  });
  column->addWidget(statusBar_);
  return sidebar;
}

void MainView::refreshSidebar() {
  machines_->setSelected(section_ == Section::machines);
  control_->setSelected(section_ == Section::control);
  team_->setSelected(section_ == Section::team);
  share_->setSelected(section_ == Section::share);
  team_->setVisible(env_.account->isManager());
  const Phase& phase = env_.agent->phase();
  // A session or a waiting request shows orange even while the agent is on; mint means on with
  // neither of them.
  if (phase.is(Phase::Kind::inSession) || phase.is(Phase::Kind::request)) {
    share_->setBadge(Theme::orange());
  } else if (env_.agent->isOn()) {
    share_->setBadge(Theme::mint());
  } else {
    share_->setBadge(std::nullopt);
  }
}

// Asks isHidden() rather than isVisible(), so the answer holds even before the window itself is
// shown.
QList<NavItem*> MainView::visibleEntries() const {
  QList<NavItem*> shown;
  for (NavItem* item : {machines_, control_, team_, share_})
    if (!item->isHidden()) shown.append(item);
  return shown;
}

NavItem* MainView::entry(Section section) const {
  switch (section) {
    case Section::machines:
      return machines_;
    case Section::control:
      return control_;
    case Section::team:
      return team_;
    case Section::share:
      return share_;
  }
  return nullptr;
}

void MainView::setSection(Section section) {
  if (section == section_) return;
  // Set first because both calls below read it. While signed out, going from machines to control
  // moves the selection, but both map to the login panel, so choosePanel() changes nothing.
  section_ = section;
  refreshSidebar();
  choosePanel(true);
}

QWidget* MainView::makePanel(Panel panel) {
  switch (panel) {
    case Panel::share:
      return new SharePanel(env_, normalizedRelay(), panelHost_);
    case Panel::control:
      return new ControlPanel(env_, panelHost_);
    case Panel::machines:
      return new MachinesPanel(env_, panelHost_);
    case Panel::team:
      return new TeamPanel(env_, panelHost_);
    case Panel::login:
      return new LoginPanel(env_, panelHost_);
  }
  return nullptr;
}

void MainView::choosePanel(bool animated) {
  const Panel wanted = panelFor(section_, env_.account->stage());
  if (shownPanel_ == wanted) return;
  // A replaced panel loses its state: it is destroyed and a new one comes in its initial state.
  if (panelWidget_) {
    // The picture has to be grabbed before the old panel is hidden; nothing fades while this view
    // is not visible.
    if (animated && isVisible()) new FadeOut(panelWidget_->grab(), panelHost_);
    panelWidget_->hide();
    // Deferred deletion lets a call that is still running inside the old panel finish first.
    panelWidget_->deleteLater();
  }
  panel_ = wanted;
  shownPanel_ = wanted;
  panelWidget_ = makePanel(wanted);
  panelLayout_->addWidget(panelWidget_);
  panelWidget_->show();
  // The new panel was added above the fading picture, so it goes to the bottom of the stack to be
  // revealed from beneath.
  panelWidget_->lower();
  // Listeners run last, when panel_ and panelWidget_ already describe the new panel.
  emit panelChanged(wanted);
}

void MainView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  GradientBackdrop::paint(painter, rect());
}

void MainView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Both are safe to repeat: the key loads once per store, and restoring acts only while checking.
  env_.sessions->loadSavedKey();
  env_.account->restore();
}
