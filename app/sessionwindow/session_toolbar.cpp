/*
 * Builds the bar above the remote screen and keeps it in step with the session model. Clicks go
 * straight to the model, except ending the session, which goes to the callback given at
 * construction. The model's change signals lead back to refresh(), which reads the whole state
 * again instead of applying single changes, so the order of the signals does not matter. Transfer
 * changes take a shorter path that touches one button. After a refresh or a resize, the labels are
 * measured against the width to choose between text with symbols and symbols alone.
 */
#include "sessionwindow/session_toolbar.h"

#include <QLabel>
#include <QMenu>
#include <QResizeEvent>
#include <QToolButton>

#include "foundation/text.h"
#include "kit/theme.h"
#include "sessionwindow/session_model.h"

namespace {

// Holds the name of the symbol a button shows now, so that setSymbol() can tell whether the icon
// has to be drawn again.
constexpr const char* kSymbolProperty = "tembrixSymbol";
// The toolbar's spacing and its side padding, as its style sheet sets them.
constexpr int kItemSpacing = 2;
constexpr int kSidePadding = 10;
// Around a labelled item: its padding and border, and the gap between symbol and label.
constexpr int kLabelledItemChrome = 26;

// The number is put in by text replacement, so a translation has to keep the %lld marker exactly.
// The number counts from 1.
QString monitorTitle(int number) {
  return L("Monitor %lld").replace(QStringLiteral("%lld"), QString::number(number));
}

QIcon itemIcon(const QString& symbol) {
  QIcon icon;
  // Each symbol is drawn for normal and double pixel density, in both the enabled and the disabled
  // colour, so Qt picks a sharp pixmap without scaling or greying one itself.
  for (qreal ratio : {1.0, 2.0}) {
    icon.addPixmap(Symbols::pixmap(symbol, Qt::white, 16, ratio), QIcon::Normal);
    icon.addPixmap(Symbols::pixmap(symbol, Theme::faint(), 16, ratio), QIcon::Disabled);
  }
  return icon;
}

// fitLabels() relies on these sizes, so a change here needs the same change in the constants
// above. A button's sides take 2 × (8 px padding + 1 px border) = 18 px, which leaves 8 of the 26
// px in kLabelledItemChrome for the gap between symbol and label.
QString toolbarSheet() {
  return QStringLiteral(
      "QToolBar { background: rgb(26,26,26); border: none; border-bottom: 1px solid rgba(255,255,255,0.08);"
      " spacing: 2px; padding: 5px 10px; }"
      "QToolButton { color: white; background: transparent; border: 1px solid transparent; border-radius: "
      "8px;"
      " padding: 4px 8px; }"
      "QToolButton:hover { background: rgba(255,255,255,0.08); }"
      "QToolButton:pressed { background: rgba(255,255,255,0.14); }"
      "QToolButton:checked { background: rgba(122,92,255,0.30); border-color: rgba(122,92,255,0.6); }"
      "QToolButton:disabled { color: rgba(255,255,255,0.34); }"
      "QToolButton::menu-indicator { image: none; width: 0px; }"
      "QToolButton:checked:disabled { background: rgba(122,92,255,0.12); border-color: transparent; }"
      "QLabel#sessionSubtitle { color: rgba(255,255,255,0.66); }"
      "QMenu { background: rgb(36,33,46); color: white; border: 1px solid rgba(255,255,255,0.13);"
      " border-radius: 8px; padding: 4px; }"
      "QMenu::item { padding: 5px 22px 5px 10px; border-radius: 5px; }"
      "QMenu::item:selected { background: rgba(122,92,255,0.75); }");
}

}  // namespace

// The model is kept by reference and has to outlive the toolbar. Items appear from left to right
// in the order they are added here.
SessionToolbar::SessionToolbar(SessionModel& model, std::function<void()> endSession, QWidget* parent)
    : QToolBar(parent), model_(model) {
  setObjectName(QStringLiteral("sessionToolbar"));
  setMovable(false);
  setFloatable(false);
  setContextMenuPolicy(Qt::PreventContextMenu);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setIconSize(QSize(16, 16));
  setFont(Type::font(12.5, QFont::Medium));
  setStyleSheet(toolbarSheet());

  // Linux windows have no subtitle line: the machine and the picture's size show here.
  subtitle_ = new QLabel(this);
  subtitle_->setObjectName(QStringLiteral("sessionSubtitle"));
  subtitle_->setFont(Type::font(12));
  QPalette palette = subtitle_->palette();
  palette.setColor(QPalette::WindowText, Theme::muted());
  subtitle_->setPalette(palette);
  subtitle_->setContentsMargins(4, 0, 12, 0);
  addWidget(subtitle_);
  // The empty widget takes up all spare width, which pushes the items after it to the right edge.
  // It can shrink to nothing, so fitLabels() does not count it.
  auto* spacer = new QWidget(this);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  addWidget(spacer);

  keys_ = addItem("keys", L("Teclas"), QStringLiteral("keyboard"));
  keys_->setToolTip(L("Enviar teclas especiais"));
  keysMenu_ = new QMenu(keys_);
  // Each action captures its own copy of the chord, because the loop's reference is gone by the
  // time the user picks one.
  for (const KeyCombo& combo : KeyCombo::all()) {
    // Chord titles are shown as they stand.
    keysMenu_->addAction(combo.title, this, [this, combo] { model_.send(combo); });
  }
  keys_->setMenu(keysMenu_);
  keys_->setPopupMode(QToolButton::InstantPopup);

  // Made by hand instead of with addItem() because the action that addWidget() returns is needed:
  // a toolbar shows or hides a widget through that action, not through the widget. The text comes
  // from refresh().
  monitor_ = new QToolButton(this);
  monitor_->setObjectName(QStringLiteral("monitor"));
  monitor_->setToolTip(L("Escolher o monitor do computador remoto"));
  setSymbol(monitor_, QStringLiteral("display.2"));
  monitorMenu_ = new QMenu(monitor_);
  monitor_->setMenu(monitorMenu_);
  monitor_->setPopupMode(QToolButton::InstantPopup);
  monitorAction_ = addWidget(monitor_);

  chat_ = addItem("chat", L("Chat"), QStringLiteral("bubble.left.and.bubble.right"));
  chat_->setToolTip(L("Conversar com quem está no computador remoto"));
  connect(chat_, &QToolButton::clicked, this, [this] { model_.setShowChat(!model_.showChat()); });

  files_ = addItem("files", L("Arquivos remotos"), QStringLiteral("folder"));
  // This button only opens the file panel; a second click does not close it, unlike the chat
  // button, which toggles.
  connect(files_, &QToolButton::clicked, this, [this] { model_.setShowFiles(true); });

  sendFile_ = addItem("sendFile", L("Enviar arquivo"), QStringLiteral("arrow.up.doc"));
  connect(sendFile_, &QToolButton::clicked, this, [this] { model_.pickFile(); });

  fit_ = addItem("fit", L("Ajustar à janela"), QStringLiteral("arrow.down.right.and.arrow.up.left"));
  fit_->setCheckable(true);
  // A checkable button flips before it emits clicked, so `on` is already the wanted new state.
  connect(fit_, &QToolButton::clicked, this, [this](bool on) { model_.setFit(on); });

  end_ = addItem("end", L("Encerrar"), QStringLiteral("xmark.circle"));
  end_->setToolTip(L("Encerrar a sessão"));
  connect(end_, &QToolButton::clicked, this, [endSession = std::move(endSession)] { endSession(); });

  // The list works because these signals all have the same type, without arguments. A signal with
  // a parameter would need its own connect.
  for (auto changed :
       {&SessionModel::phaseChanged, &SessionModel::monitorsChanged, &SessionModel::monitorChanged,
        &SessionModel::chatSupportedChanged, &SessionModel::showChatChanged, &SessionModel::unreadChatChanged,
        &SessionModel::downloadSupportedChanged, &SessionModel::fileSupportedChanged,
        &SessionModel::fitChanged, &SessionModel::subtitleChanged})
    connect(&model_, changed, this, &SessionToolbar::refresh);
  // A transfer reports progress many times a second and only ever changes whether a file can be sent.
  connect(&model_, &SessionModel::transferChanged, this, &SessionToolbar::refreshSendFile);
  // The signals only tell of later changes, so the first state has to be read here, once all the
  // buttons exist.
  refresh();
}

QToolButton* SessionToolbar::addItem(const char* name, const QString& text, const QString& symbol) {
  auto* button = new QToolButton(this);
  button->setObjectName(QString::fromLatin1(name));
  button->setText(text);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setCursor(Qt::PointingHandCursor);
  setSymbol(button, symbol);
  addWidget(button);
  return button;
}

// refresh() runs for many unrelated changes; the early return spares drawing four pixmaps each
// time the symbol is still the same.
void SessionToolbar::setSymbol(QToolButton* button, const QString& symbol) {
  if (button->property(kSymbolProperty).toString() == symbol) return;
  button->setProperty(kSymbolProperty, symbol);
  button->setIcon(itemIcon(symbol));
}

QString SessionToolbar::symbolOf(const QToolButton* button) const {
  return button->property(kSymbolProperty).toString();
}

bool SessionToolbar::monitorMenuPresent() const {
  // Asks the action, whose flag is right even while the window itself is hidden; the button would
  // then report that it is not visible.
  return monitorAction_->isVisible();
}

void SessionToolbar::refresh() {
  const bool live = model_.phase().is(SessionPhase::Kind::live);
  subtitle_->setText(model_.subtitle());

  keys_->setEnabled(live);

  monitorAction_->setVisible(model_.monitors() >= 2);
  // The model counts monitors from 0 and the label from 1, so index 0 reads "Monitor 1".
  monitor_->setText(monitorTitle(model_.monitor() + 1));
  rebuildMonitorMenu();

  chat_->setEnabled(live && model_.chatSupported());
  setSymbol(chat_, model_.unreadChat() ? QStringLiteral("bubble.left.and.bubble.right.fill")
                                       : QStringLiteral("bubble.left.and.bubble.right"));

  files_->setEnabled(live && model_.downloadSupported());
  files_->setToolTip(model_.downloadSupported() ? L("Navegar e baixar arquivos do computador remoto")
                                                : L("O computador remoto precisa da versão nova"));

  // Only the help text tells of an agent that cannot receive files; the agent answers for itself.
  refreshSendFile();
  sendFile_->setToolTip(model_.fileSupported()
                            ? L("Enviar um arquivo para o computador remoto (ou arraste para a tela)")
                            : L("O computador remoto precisa da versão nova para receber arquivos"));

  fit_->setEnabled(live);
  // setChecked() does not emit clicked, so copying the model's value into the button cannot call
  // setFit() again.
  fit_->setChecked(model_.fit());
  fit_->setToolTip(model_.fit() ? L("Mostrar no tamanho real") : L("Ajustar à janela"));
  // Has to come last: the subtitle, the monitor's label and the monitor button's visibility, all
  // set above, change the width that the labels need.
  fitLabels();
}

// A transfer that is finished but still displayed is no longer active, so it does not keep the
// button disabled. Neither the monitor menu nor the label widths are touched here, which keeps
// frequent progress reports cheap.
void SessionToolbar::refreshSendFile() {
  const bool sending = model_.transfer() && model_.transfer()->active();
  sendFile_->setEnabled(model_.phase().is(SessionPhase::Kind::live) && !sending);
}

void SessionToolbar::resizeEvent(QResizeEvent* event) {
  QToolBar::resizeEvent(event);
  fitLabels();
}

// In a narrow window the labels beside each other would push the last items (ending the session
// among them) off the edge: there every item shows its symbol alone and tells what it does in its
// tooltip.
void SessionToolbar::fitLabels() {
  // The monitor button counts only while it is shown; otherwise its label would use up width that
  // is really free.
  QList<QToolButton*> items{keys_, chat_, files_, sendFile_, fit_, end_};
  if (monitorAction_->isVisible()) items.append(monitor_);
  // The labels' width, measured from the font: the buttons' own size hints follow the style they
  // have now.
  const QFontMetrics metrics(font());
  int needed = 2 * kSidePadding + subtitle_->sizeHint().width();
  for (QToolButton* item : items)
    needed +=
        metrics.horizontalAdvance(item->text()) + iconSize().width() + kLabelledItemChrome + kItemSpacing;
  // Say the subtitle takes 150 px and six labels are 60 px each. An item then needs 60 + 16 + 26 +
  // 2 = 104 px, and the bar 20 + 150 + 6 × 104 = 794 px. At a width of 794 the labels stay; at 793
  // all items change to symbols together.
  const Qt::ToolButtonStyle style = needed <= width() ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly;
  for (QToolButton* item : items)
    if (item->toolButtonStyle() != style) item->setToolButtonStyle(style);
}

void SessionToolbar::rebuildMonitorMenu() {
  // Clearing also deletes the old entries, which belong to this menu, so repeated refreshes do not
  // pile them up.
  monitorMenu_->clear();
  for (int index = 0; index < model_.monitors(); ++index) {
    const QString text = index == 0 ? L("Monitor 1 (principal)") : monitorTitle(index + 1);
    QAction* item = monitorMenu_->addAction(text, this, [this, index] { model_.setMonitor(index); });
    // The mark follows the monitor that the model reports, not the entry clicked, so it moves only
    // when the model's value changes and triggers a refresh.
    if (index == model_.monitor()) item->setIcon(Symbols::icon(QStringLiteral("checkmark"), Qt::white, 14));
  }
}
