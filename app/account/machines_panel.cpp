/*
 * Fills the machines screen from the account store and turns clicks on it into connections,
 * renames and removals. User input changes a few members (query, filter, order, selected ID, list
 * or access log) and then calls redraw(), which derives the whole screen from them and from the
 * store; the store's change signals lead to the same place. Views and detail pane hold copies of
 * records and report back through signals or callbacks. Connecting goes through the keyring first,
 * then either straight to open() or by way of a sheet asking for the code. While the panel is
 * visible, a single-shot timer keeps asking the store to refresh.
 */
#include "account/machines_panel.h"

#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "account/machine_views.h"
#include "account/sheets.h"
#include "account/widgets.h"
#include "control/session_store.h"
#include "control/settings.h"
#include "foundation/account_store.h"
#include "foundation/build_defaults.h"
#include "foundation/keychain.h"
#include "foundation/text.h"
#include "kit/theme.h"

namespace {

// The search box: a dark rounded field whose border turns violet while its entry has the focus.
class SearchBox : public QWidget {
 public:
  explicit SearchBox(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("searchBox")); }
  // Called after construction because the entry is itself a child of the box. One entry is watched
  // at a time: eventFilter compares against the last one given.
  void watch(QLineEdit* entry) {
    entry_ = entry;
    entry->installEventFilter(this);
  }
  bool focused() const { return focused_; }

 protected:
  // The focus events are only observed: the base result is returned, so the entry still receives
  // them and handles its own focus as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == entry_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
      focused_ = event->type() == QEvent::FocusIn;
      update();
    }
    return QWidget::eventFilter(watched, event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor border = focused_ ? Theme::violet() : Theme::stroke();
    if (focused_) border.setAlphaF(0.8);
    painter.setPen(QPen(border, 1));
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.22));
    // A 1-pixel pen is centred on its path, so the half-pixel inset puts the border on whole
    // pixels and inside the widget; without it the outer half would be cut off and the line
    // blurred.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
  }

 private:
  QLineEdit* entry_ = nullptr;
  bool focused_ = false;
};

// A centred symbol, title and message in the middle of the space it is given.
QWidget* emptyState(const QString& symbolName, const QString& title, const QString& message,
                    QLabel** messageOut, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setSpacing(8);
  // This stretch and the equal one after the text share the spare height, which keeps the group
  // vertically centred.
  column->addStretch(1);
  column->addWidget(account::symbol(symbolName, Theme::faint(), 30, box), 0, Qt::AlignHCenter);
  auto* heading = account::label(L(title), 14, QFont::DemiBold, Qt::white, box);
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  auto* text = account::label(L(message), 12, QFont::Normal, Theme::muted(), box);
  text->setObjectName(QStringLiteral("message"));
  text->setAlignment(Qt::AlignHCenter);
  text->setWordWrap(true);
  column->addWidget(text);
  column->addStretch(1);
  // For callers that change the message later, as the "nothing found" page does at each list
  // redraw. The label stays owned by the box.
  if (messageOut != nullptr) *messageOut = text;
  return box;
}

// Shared by the host's layout, the new pane's first geometry and the end value of the slide. The
// three must agree, or the pane would end up cut off or short of the edge.
constexpr int kDetailWidth = 270;

// The detail pane's place: its width slides between 0 and the pane's width while the pane keeps its
// own width, pinned to the trailing edge, so that it comes in from that edge.
class DetailHost : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The x position is negative during the slide: at a host width of 100 the pane sits at 100 - 270
  // = -170, so its right 100 pixels show and the host clips the rest. At 270 it sits at 0. Direct
  // children are all placed alike, including a pane on its way out.
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      child->setGeometry(width() - kDetailWidth, 0, kDetailWidth, height());
  }
};

// The #first and #last rules depend on the object names buildToolbar gives the end segments; those
// between them keep square corners, so the row reads as one capsule.
const char* const kSegmentStyle =
    "QPushButton { color: rgba(255,255,255,168); background: rgba(255,255,255,14); border: 1px solid "
    "rgba(255,255,255,30); padding: 4px 0; }"
    "QPushButton:checked { color: white; background: rgba(122,92,255,110); }"
    "QPushButton#first { border-top-left-radius: 8px; border-bottom-left-radius: 8px; }"
    "QPushButton#last { border-top-right-radius: 8px; border-bottom-right-radius: 8px; }";

}  // namespace

// The account is held by reference, either the one from the environment or the shared store, so it
// has to outlive the panel. The order below matters: redraw() touches the header, toolbar, stacks
// and footer without null checks, so it may run only once they all exist.
MachinesPanel::MachinesPanel(const MainEnvironment& env, QWidget* parent)
    : QWidget(parent), env_(env), account_(env.account != nullptr ? *env.account : AccountStore::shared()) {
  setObjectName(QStringLiteral("MachinesPanel"));
  account::loadSymbols();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 22, 28, 18);
  column->setSpacing(14);
  buildHeader(column);

  modes_ = new QStackedWidget(this);
  // Created before buildToolbar, which parents the search box, filter, order button and Ctrl+F
  // shortcut to it.
  listMode_ = new QWidget(modes_);
  auto* listColumn = new QVBoxLayout(listMode_);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(12);
  buildToolbar(listColumn);

  area_ = new QStackedWidget(listMode_);
  emptyAll_ = emptyState(
      QStringLiteral("desktopcomputer"), QStringLiteral("Nenhuma máquina ainda"),
      QStringLiteral("Cada computador que você acessar pela aba Controlar entra aqui automaticamente."),
      nullptr, area_);
  emptyAll_->setObjectName(QStringLiteral("emptyAll"));
  area_->addWidget(emptyAll_);

  machineArea_ = new QWidget(area_);
  auto* split = new QHBoxLayout(machineArea_);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(14);
  auto* listSide = new QVBoxLayout;
  listSide->setSpacing(8);
  listOrNothing_ = new QStackedWidget(machineArea_);
  list_ = new MachineListView(listOrNothing_);
  connect(list_, &MachineListView::selectRequested, this, &MachinesPanel::select);
  connect(list_, &MachineListView::connectRequested, this, &MachinesPanel::requestConnect);
  // The keyring answers later, so the callback keeps a guarded pointer to the list and the
  // machine's ID rather than a row number, which a refresh could have shifted in the meantime.
  connect(list_, &MachineListView::menuRequested, this, [this](const cloud::Machine& machine, QPoint at) {
    contextMenu(machine, [list = QPointer<MachineListView>(list_), id = machine.id, at](QMenu* menu) {
      // The machine may have left the list while the keyring answered: the menu then goes unshown.
      if (list.isNull() || list->machineModel()->rowOf(id) < 0) return delete menu;
      // popup() returns at once, so the menu has to delete itself on closing; otherwise menus
      // would pile up as children of the panel.
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->popup(at);
    });
  });
  // Has to be the first page: redrawList returns to the list by index 0.
  listOrNothing_->addWidget(list_);
  noMatch_ = emptyState(QStringLiteral("magnifyingglass"), QStringLiteral("Nada encontrado"), {},
                        &noMatchText_, listOrNothing_);
  noMatch_->setObjectName(QStringLiteral("noMatch"));
  listOrNothing_->addWidget(noMatch_);
  listSide->addWidget(listOrNothing_, 1);
  auto* footer = new QHBoxLayout;
  footerCount_ = account::label({}, 11, QFont::Normal, Theme::faint(), machineArea_);
  footerCount_->setObjectName(QStringLiteral("footerCount"));
  footer->addWidget(footerCount_);
  footer->addStretch(1);
  footer->addWidget(account::label(L("Clique para ver detalhes · duplo clique conecta"), 11, QFont::Normal,
                                   Theme::faint(), machineArea_));
  listSide->addLayout(footer);
  split->addLayout(listSide, 1);
  detailHost_ = new DetailHost(machineArea_);
  // Starts closed. Hiding it as well as giving it zero width matters, because the row layout still
  // reserves its 14-pixel spacing beside a visible widget of width 0.
  detailHost_->setFixedWidth(0);
  detailHost_->hide();
  split->addWidget(detailHost_);
  detailSlide_.setDuration(180);
  detailSlide_.setEasingCurve(QEasingCurve::InOutQuad);
  // Each step changes the fixed width, which makes the layout resize the host, and the host's
  // resizeEvent then moves the pane.
  connect(&detailSlide_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& width) { detailHost_->setFixedWidth(width.toInt()); });
  // Runs when a slide reaches its end, not when stop() interrupts it, so redrawDetail deletes a
  // leaving pane itself whenever it restarts the animation. The host is hidden only if no pane
  // took the place of the one that left.
  connect(&detailSlide_, &QVariantAnimation::finished, this, [this] {
    // A pane that slid out is gone for good.
    delete leavingDetail_.data();
    if (!detail_) detailHost_->hide();
  });
  area_->addWidget(machineArea_);
  listColumn->addWidget(area_, 1);
  modes_->addWidget(listMode_);

  auditHost_ = new QWidget(modes_);
  auto* auditColumn = new QVBoxLayout(auditHost_);
  auditColumn->setContentsMargins(0, 0, 0, 0);
  modes_->addWidget(auditHost_);
  column->addWidget(modes_, 1);

  // Single-shot because refreshOnce starts it again after each answer: the interval is counted
  // from the answer, and a slow reply cannot let timed requests pile up.
  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &MachinesPanel::refreshOnce);
  // The three signals share one type, which lets them sit in a single list. redraw() may therefore
  // run often; the detail pane and the access log compare with what they show before rebuilding.
  for (auto signal : {&AccountStore::machinesChanged, &AccountStore::auditChanged, &AccountStore::orgChanged})
    connect(&account_, signal, this, &MachinesPanel::redraw);
  redraw();
}

// The sheets go first, while the members their callbacks use still exist; QWidget's destructor
// would delete them as children only after those members are gone. A cleared pointer yields null,
// and deleting null does nothing.
MachinesPanel::~MachinesPanel() {
  delete connectSheet_.data();
  delete renameSheet_.data();
}

void MachinesPanel::buildHeader(QVBoxLayout* column) {
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(account::label(L("Máquinas"), 24, QFont::Bold, Qt::white, this));
  summary_ = account::label({}, 12.5, QFont::Normal, Theme::muted(), this);
  summary_->setObjectName(QStringLiteral("summary"));
  titles->addWidget(summary_);
  header->addLayout(titles);
  header->addStretch(1);
  // Created without text or icon, since both depend on the mode and are set by redraw().
  auditToggle_ = account::plainButton({}, {}, 12, Theme::muted(), this);
  auditToggle_->setObjectName(QStringLiteral("auditToggle"));
  connect(auditToggle_, &QToolButton::clicked, this, [this] { setShowAudit(!showAudit_); });
  header->addWidget(auditToggle_, 0, Qt::AlignTop);
  auto* refresh = account::plainButton({}, QStringLiteral("arrow.clockwise"), 13, Theme::muted(), this);
  refresh->setObjectName(QStringLiteral("refresh"));
  refresh->setToolTip(L("Atualizar"));
  // A refresh asked for by hand runs to its end even if the panel goes away.
  AccountStore* account = &account_;
  connect(refresh, &QToolButton::clicked, this, [account] { account->refresh(); });
  header->addWidget(refresh, 0, Qt::AlignTop);
  column->addLayout(header);
}

void MachinesPanel::buildToolbar(QVBoxLayout* column) {
  auto* bar = new QHBoxLayout;
  bar->setSpacing(10);
  auto* box = new SearchBox(listMode_);
  searchBox_ = box;
  auto* inside = new QHBoxLayout(box);
  inside->setContentsMargins(10, 6, 8, 6);
  inside->setSpacing(8);
  inside->addWidget(account::symbol(QStringLiteral("magnifyingglass"), Theme::faint(), 14, box));
  search_ = new QLineEdit(box);
  search_->setObjectName(QStringLiteral("search"));
  search_->setFrame(false);
  search_->setPlaceholderText(L("Buscar por nome, ID ou técnico"));
  search_->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; color: white; }"));
  QPalette palette = search_->palette();
  palette.setColor(QPalette::PlaceholderText, Theme::faint());
  search_->setPalette(palette);
  box->watch(search_);
  inside->addWidget(search_, 1);
  clearSearch_ = account::plainButton({}, QStringLiteral("xmark.circle.fill"), 13, Theme::faint(), box);
  clearSearch_->setObjectName(QStringLiteral("clearSearch"));
  clearSearch_->hide();
  inside->addWidget(clearSearch_);
  // The comparison ends the loop between field and query. Typing "a" finds query_ still empty and
  // calls setQuery, whose text already matches. The clear button sets query_ to empty first, then
  // the field, and the resulting textChanged finds them equal and stops.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (text != query_) setQuery(text);
  });
  connect(search_, &QLineEdit::returnPressed, this, &MachinesPanel::submitSearch);
  connect(clearSearch_, &QToolButton::clicked, this, [this] { setQuery({}); });
  bar->addWidget(box, 1);

  auto* segments = new QWidget(listMode_);
  segments->setObjectName(QStringLiteral("filter"));
  segments->setFixedWidth(210);
  segments->setStyleSheet(QString::fromLatin1(kSegmentStyle));
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(0, 0, 0, 0);
  segmentRow->setSpacing(0);
  filterGroup_ = new QButtonGroup(this);
  // A button's ID is its filter's index in allFilters(); idClicked and setFilter both rely on that
  // to translate between the two.
  for (qsizetype i = 0; i < allFilters().size(); ++i) {
    const MachineFilter filter = allFilters()[i];
    auto* segment = new QPushButton(L(rawText(filter)), segments);
    segment->setCheckable(true);
    segment->setFont(Type::font(12, QFont::Medium));
    if (i == 0) segment->setObjectName(QStringLiteral("first"));
    if (i == allFilters().size() - 1) segment->setObjectName(QStringLiteral("last"));
    filterGroup_->addButton(segment, int(i));
    segmentRow->addWidget(segment);
  }
  // Checking from code does not emit idClicked, so this does not call setFilter, and thus
  // redraw(), before the rest of the panel is built.
  filterGroup_->button(0)->setChecked(true);
  connect(filterGroup_, &QButtonGroup::idClicked, this, [this](int id) { setFilter(allFilters()[id]); });
  bar->addWidget(segments);

  orderButton_ =
      account::plainButton({}, QStringLiteral("arrow.up.arrow.down"), 13, Theme::muted(), listMode_);
  orderButton_->setObjectName(QStringLiteral("order"));
  orderButton_->setFixedWidth(26);
  orderButton_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(orderButton_);
  menu->addSection(L("Ordenar por"));
  auto* choices = new QActionGroup(menu);
  for (MachineOrder order : allOrders()) {
    QAction* action = menu->addAction(L(rawText(order)));
    action->setCheckable(true);
    action->setChecked(order == order_);
    choices->addAction(action);
    connect(action, &QAction::triggered, this, [this, order] { setOrder(order); });
  }
  orderButton_->setMenu(menu);
  // Appended, because setStyleSheet replaces the whole sheet and would drop the button's existing
  // style. The rule removes the arrow Qt draws on a button with a menu, which would not fit well
  // in the fixed 26 pixels.
  orderButton_->setStyleSheet(orderButton_->styleSheet() +
                              QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  bar->addWidget(orderButton_);

  // Ctrl+F lives on the list's page: while the access log is shown there is no search to focus.
  auto* find = new QShortcut(QKeySequence::Find, listMode_);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this, [this] { search_->setFocus(Qt::ShortcutFocusReason); });
  column->addLayout(bar);
}

QList<cloud::Machine> MachinesPanel::filtered() const {
  return machines::filtered(account_.machines(), query_, filter_, order_);
}

// Searches the account's full list, not the filtered one, so a search that hides the selected
// machine leaves its pane open. A selected ID no longer in the account gives nullopt but stays in
// selected_, so the pane opens again if that machine returns.
std::optional<cloud::Machine> MachinesPanel::current() const {
  if (!selected_) return std::nullopt;
  for (const cloud::Machine& machine : account_.machines())
    if (machine.id == *selected_) return machine;
  return std::nullopt;
}

// query_ must be set before the field's text: setText emits textChanged at once, and its handler
// would otherwise see a difference and call back in here.
void MachinesPanel::setQuery(const QString& query) {
  query_ = query;
  if (search_->text() != query) search_->setText(query);
  clearSearch_->setVisible(!query.isEmpty());
  redraw();
}

// The button is checked here too, so that a call from code moves the segment just as a click does.
// The filter must be one of allFilters(), since its index is the button's ID.
void MachinesPanel::setFilter(Filter filter) {
  filter_ = filter;
  filterGroup_->button(int(allFilters().indexOf(filter)))->setChecked(true);
  redraw();
}

void MachinesPanel::setOrder(Order order) {
  order_ = order;
  const QList<QAction*> actions = orderButton_->menu()->actions();
  // Finds the action by its translated label, so two orders must not share one. The section
  // heading is among the actions as well and is skipped for not being checkable.
  for (QAction* action : actions)
    if (action->isCheckable()) action->setChecked(action->text() == L(rawText(order)));
  redraw();
}

// Choosing the selected machine again clears the selection. An empty selected_ equals no ID, not
// even an empty one, so the first choice always selects.
void MachinesPanel::select(const QString& id) {
  if (selected_ == id) {
    selected_.reset();
  } else {
    selected_ = id;
  }
  redraw();
}

void MachinesPanel::setShowAudit(bool on) {
  showAudit_ = on;
  redraw();
}

// Takes the first row in the order shown, since redrawList uses the same filtered(). It assigns
// instead of going through select(), so pressing Return twice keeps the machine selected. With no
// match the earlier selection stays.
void MachinesPanel::submitSearch() {
  const QList<cloud::Machine> shown = filtered();
  if (shown.isEmpty()) return;
  selected_ = shown.first().id;
  redraw();
}

// Counts the whole account whatever the search or filter: with 5 machines, 2 of them online, it
// begins with 5 and ends in "2 online".
QString MachinesPanel::summaryText() const {
  const QList<cloud::Machine>& all = account_.machines();
  const auto online = std::count_if(all.begin(), all.end(), [](const cloud::Machine& m) { return m.online; });
  return QStringLiteral("%1 da %2 · %3 online").arg(all.size()).arg(account_.org()).arg(online);
}

QString MachinesPanel::footerText() const {
  return footerCount_->text();
}

void MachinesPanel::redraw() {
  summary_->setText(summaryText());
  auditToggle_->setText(showAudit_ ? L("Máquinas") : L("Acessos"));
  auditToggle_->setIcon(
      Symbols::icon(showAudit_ ? QStringLiteral("desktopcomputer") : QStringLiteral("list.bullet.rectangle"),
                    Theme::muted(), 14));
  auditToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  orderButton_->setToolTip(QStringLiteral("Ordenar: ") + rawText(order_));
  modes_->setCurrentWidget(showAudit_ ? auditHost_ : listMode_);
  // The list and detail are left as they were while the log is shown; changes that arrive
  // meanwhile reach them on the redraw that setShowAudit(false) makes.
  if (showAudit_) {
    redrawAudit();
    return;
  }
  if (account_.machines().isEmpty()) {
    area_->setCurrentWidget(emptyAll_);
  } else {
    area_->setCurrentWidget(machineArea_);
  }
  // Both run even when the account has no machines, so the model is emptied and an open pane is
  // dismissed behind the empty page.
  redrawList();
  redrawDetail();
}

void MachinesPanel::redrawList() {
  const QList<cloud::Machine> shown = filtered();
  const qsizetype total = account_.machines().size();
  footerCount_->setText(machines::countText(shown.size(), total));
  if (shown.isEmpty()) {
    noMatchText_->setText(machines::noMatchText(query_, filter_));
    listOrNothing_->setCurrentWidget(noMatch_);
  } else {
    listOrNothing_->setCurrentIndex(0);
  }
  // Done for an empty result too, so shownIDs(), which reads the model, does not report rows from
  // the previous search.
  list_->machineModel()->setMachines(shown);
  list_->machineModel()->setSelected(selected_);
}

QStringList MachinesPanel::shownIDs() const {
  QStringList ids;
  for (const cloud::Machine& machine : list_->machineModel()->machines())
    ids.append(machine.id);
  return ids;
}

void MachinesPanel::redrawDetail() {
  const std::optional<cloud::Machine> machine = current();
  QList<cloud::AuditEvent> events;
  if (machine) {
    for (const cloud::AuditEvent& event : account_.audit())
      if (event.device == machine->id) events.append(event);
  }
  // Nothing the pane shows has changed, so it is kept. This makes the periodic refreshes harmless
  // to it: a rebuild would replace its widgets under the user's pointer.
  if (detail_ && machine == detailMachine_ && events == detailEvents_) return;
  if (!detail_ && !machine) return;
  // Read before detail_ is replaced: a pane that was absent slides in, while one that follows
  // another machine's pane takes its place without moving.
  const bool entering = !detail_;
  detailMachine_ = machine;
  detailEvents_ = events;
  if (!machine) {
    // Out to the trailing edge; the pane is deleted once it has left.
    delete leavingDetail_.data();
    leavingDetail_ = detail_.data();
    detail_.clear();
    detailSlide_.stop();
    // Starts from the current width, so that closing halfway through opening does not jump: a host
    // at 120 goes from 120 to 0, not from 270.
    detailSlide_.setStartValue(detailHost_->width());
    detailSlide_.setEndValue(0);
    detailSlide_.start();
    return;
  }
  delete detail_.data();
  // The callbacks hold their own copy, so they act on the machine as the pane shows it, whatever
  // the account's list has become. When the record changes, the pane is rebuilt with a new copy.
  const cloud::Machine shown = *machine;
  detail_ = new MachineDetail(
      shown, events, [this, shown] { requestConnect(shown); }, [this, shown] { showRenameSheet(shown); },
      [this, shown] {
        account_.remove(shown.id);
        selected_.reset();
        // The pane that asked is being closed: let its click finish first.
        QMetaObject::invokeMethod(this, &MachinesPanel::redraw, Qt::QueuedConnection);
      },
      detailHost_);
  // Placed by hand because the host lays out its children only when it is resized, and swapping
  // panes in an open host does not resize it.
  detail_->setGeometry(detailHost_->width() - kDetailWidth, 0, kDetailWidth, detailHost_->height());
  detail_->show();
  detailHost_->show();
  // A slide still running may be heading for 0, or may be an opening one whose machine has just
  // changed. Either way it restarts from the present width towards 270, and any pane still leaving
  // is deleted here because stopping skips the finished handler.
  if (entering || detailSlide_.state() == QAbstractAnimation::Running) {
    detailSlide_.stop();
    delete leavingDetail_.data();
    detailSlide_.setStartValue(detailHost_->width());
    detailSlide_.setEndValue(kDetailWidth);
    detailSlide_.start();
  }
}

void MachinesPanel::redrawAudit() {
  QHash<QString, QString> names;
  // With a repeated ID the first name wins, which matches current(), where the first record is
  // returned.
  for (const cloud::Machine& machine : account_.machines())
    if (!names.contains(machine.id)) names.insert(machine.id, machine.name);
  // An unchanged log keeps its widget and so its scroll position, also after a visit to the list
  // page, since leaving the log does not delete it.
  if (audit_ && account_.audit() == shownAudit_ && names == shownNames_) return;
  delete audit_.data();
  shownAudit_ = account_.audit();
  shownNames_ = names;
  audit_ = new AuditList(shownAudit_, names, auditHost_);
  auditHost_->layout()->addWidget(audit_);
}

// The menu reaches the callback later, once the keyring has answered. It is a child of the panel
// and is not shown here: the callback has to show it or delete it.
void MachinesPanel::contextMenu(const cloud::Machine& machine, std::function<void(QMenu*)> ready) {
  Keychain::machineCode(machine.id, this, [this, machine, ready](std::optional<QString> saved) {
    ready(buildContextMenu(machine, saved.has_value()));
  });
}

QMenu* MachinesPanel::buildContextMenu(const cloud::Machine& machine, bool hasSavedCode) {
  auto* menu = new QMenu(this);
  connect(menu->addAction(L("Conectar")), &QAction::triggered, this,
          [this, machine] { requestConnect(machine); });
  // A saved code of any length counts here, whereas requestConnect uses one of exactly 8
  // characters. A code that it passes over can therefore still be forgotten from the menu.
  if (hasSavedCode) {
    const QString id = machine.id;
    connect(menu->addAction(L("Esquecer a senha salva")), &QAction::triggered, this,
            [id] { Keychain::deleteMachineCode(id); });
  }
  connect(menu->addAction(L("Renomear…")), &QAction::triggered, this,
          [this, machine] { showRenameSheet(machine); });
  connect(menu->addAction(L("Copiar ID")), &QAction::triggered, this, [id = machine.id] {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(id);
  });
  menu->addSeparator();
  QAction* remove = menu->addAction(L("Remover da lista"));
  remove->setProperty("destructive", true);
  connect(remove, &QAction::triggered, this, [this, id = machine.id] { removeMachine(id); });
  return menu;
}

// Clears the selection only if it was this machine, because the menu can be opened on a row other
// than the selected one. The detail pane's own removal clears it without asking, as it shows the
// selected machine.
void MachinesPanel::removeMachine(const QString& id) {
  account_.remove(id);
  if (selected_ == id) selected_.reset();
  redraw();
}

// A saved code of 8 characters connects without a question, with remember off because the code
// came from the keyring; a missing one or one of another length leads to the sheet. Whether the
// machine is online is not checked at this point.
void MachinesPanel::requestConnect(const cloud::Machine& machine) {
  Keychain::machineCode(machine.id, this, [this, machine](std::optional<QString> saved) {
    if (saved && saved->size() == 8) {
      open(machine, *saved, false);
      return;
    }
    showConnectSheet(machine);
  });
}

// The relay is read at each connection, so a changed setting applies to the next session; without
// one the build's default is used. With no session store nothing happens. A missing token is
// passed as an empty string, and the session is added before openSession is told its ID.
void MachinesPanel::open(const cloud::Machine& machine, const QString& code, bool remember) {
  if (env_.sessions == nullptr) return;
  const QString relay = SessionStore::normalizedRelay(
      defaults::readText(QSettings(), QString::fromLatin1(defaults::relay)).value_or(BuildDefaults::relay()));
  const QUuid id = env_.sessions->add(SessionConfig(relay, env_.sessions->accessKey(), machine.id, code,
                                                    account_.token().value_or(QString()), remember));
  if (env_.openSession) env_.openSession(id);
}

void MachinesPanel::showConnectSheet(const cloud::Machine& machine) {
  delete connectSheet_.data();
  connectSheet_ = new ConnectSheet(
      machine,
      [this, machine](const QString& code, bool remember) {
        // This callback is called by the sheet, so the sheet is hidden and deleted later: deleting
        // it here would destroy the object whose code is still running. Clearing the pointer also
        // tells the rejected handler that there is nothing left to close.
        if (connectSheet_) {
          connectSheet_->hide();
          connectSheet_->deleteLater();
          connectSheet_.clear();
        }
        // Without this, a code saved earlier would still be found by requestConnect, and the next
        // connection would use it without asking.
        if (!remember) Keychain::deleteMachineCode(machine.id);
        open(machine, code, remember);
      },
      this);
  connect(connectSheet_, &QDialog::rejected, this, [this] {
    if (!connectSheet_) return;
    connectSheet_->deleteLater();
    connectSheet_.clear();
  });
  connectSheet_->open();
}

// Follows the connect sheet's pattern: one sheet at a time, hidden at once and deleted later. No
// redraw is requested after the rename; the list follows through the account's change signals.
void MachinesPanel::showRenameSheet(const cloud::Machine& machine) {
  delete renameSheet_.data();
  renameSheet_ = new RenameSheet(
      machine,
      [this, id = machine.id](const QString& name) {
        if (renameSheet_) {
          renameSheet_->hide();
          renameSheet_->deleteLater();
          renameSheet_.clear();
        }
        account_.rename(id, name);
      },
      this);
  connect(renameSheet_, &QDialog::rejected, this, [this] {
    if (!renameSheet_) return;
    renameSheet_->deleteLater();
    renameSheet_.clear();
  });
  renameSheet_->open();
}

// The request remembers the loop number it began under. Suppose it starts under 1, then the panel
// is hidden (2) and shown again (3): the late answer carries 1, does not match 3 and starts no
// timer, so just the newer chain goes on. Otherwise each hide and show could add another chain of
// refreshes.
void MachinesPanel::refreshOnce() {
  const int loop = loop_;
  account_.refresh(this, [this, loop] {
    if (loop == loop_ && isVisible()) refreshTimer_.start(refreshInterval_);
  });
}

void MachinesPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Raised before refreshOnce(), which captures it: the new request belongs to the new loop, and
  // any answer still on its way is outdated.
  ++loop_;
  refreshTimer_.stop();
  refreshOnce();
}

void MachinesPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Stopping the timer ends a pending wait, but a request already sent cannot be stopped that way;
  // the new number keeps its answer from starting the timer again.
  ++loop_;
  refreshTimer_.stop();
}
