/*
 * Draws the machine list, one machine's detail pane and the access log, and turns clicks and keys
 * into requests. In the list, MachineListModel holds the records and the selected ID,
 * MachineRowDelegate paints each row and places its button, and MachineListView uses that same
 * geometry to tell what was pressed. The view changes neither machines nor selection: it emits
 * signals, and the selection shows once setSelected() is called on the model. The detail pane is
 * built once from the values passed in. The access log has its own model and delegate, so its
 * texts are made row by row on demand.
 */
#include "account/machine_views.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "account/helpers.h"
#include "account/widgets.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/pressable.h"
#include "kit/theme.h"

namespace {

// Only "darwin" gets the laptop; any other platform, and none at all, gets the desktop.
QString platformSymbol(const std::optional<QString>& platform) {
  return platform && *platform == QLatin1String("darwin") ? QStringLiteral("laptopcomputer")
                                                          : QStringLiteral("desktopcomputer");
}

QFont monoDigits(qreal size) {
  return Type::font(size, QFont::Medium);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row

namespace {

// The gap belongs to the item: sizeHint() reports 55 and rowRect() takes the lower 5 off again,
// for painting as well as for clicks.
constexpr int kRowGap = 5;
constexpr int kRowHeight = 50;
// The width the text leaves free for the platform tile, which is a 32 square with the online dot
// reaching 2 beyond it.
constexpr int kTile = 36;

void paintChip(QPainter* painter, const QRectF& box, const QString& text, const QColor& color,
               const QFont& font) {
  // The background is the text colour at 18 % opacity, so one colour defines the whole chip. A
  // radius of half the height makes its ends round.
  QColor fill = color;
  fill.setAlphaF(0.18);
  painter->setPen(Qt::NoPen);
  painter->setBrush(fill);
  painter->drawRoundedRect(box, box.height() / 2, box.height() / 2);
  painter->setPen(color);
  painter->setFont(font);
  painter->drawText(box, Qt::AlignCenter, text);
}

}  // namespace

// Gathers what a row shows from its record, so that paint() only has to lay it out. It runs on
// each paint, which also brings the relative time up to date.
MachineRowLook MachineRowLook::of(const cloud::Machine& machine) {
  MachineRowLook look;
  look.title = machines::title(machine);
  look.id = Format::grouped(machine.id, 3);
  // A pending update takes precedence over "instalada". An absent flag counts as false, and with
  // neither flag the chip stays empty and is not drawn.
  if (machine.outdated.value_or(false)) {
    look.chip = QStringLiteral("atualizando");
    look.chipColor = Theme::orange();
  } else if (machine.installed.value_or(false)) {
    look.chip = QStringLiteral("instalada");
    look.chipColor = Theme::cyan();
  }
  if (account::knownDate(machine.lastAccess)) look.lastAccess = account::relativeTime(*machine.lastAccess);
  look.symbol = platformSymbol(machine.platform);
  look.online = machine.online;
  return look;
}

void MachineListModel::setMachines(const QList<cloud::Machine>& machines) {
  // A reset makes the view forget its current row, so a refresh that brings the same list must not
  // cause one.
  if (machines == machines_) return;
  beginResetModel();
  machines_ = machines;
  endResetModel();
}

void MachineListModel::setSelected(const std::optional<QString>& id) {
  if (id == selected_) return;
  // The selection is kept as an ID, so it survives a reordered list. Only the rows losing and
  // gaining it are repainted; an ID that is not in the list yields -1 and signals nothing, but
  // shows as selected once a list contains it.
  const int before = selected_ ? rowOf(*selected_) : -1;
  selected_ = id;
  const int after = id ? rowOf(*id) : -1;
  for (int row : {before, after})
    if (row >= 0) emit dataChanged(index(row), index(row), {SelectedRole});
}

int MachineListModel::rowOf(const QString& id) const {
  for (qsizetype row = 0; row < machines_.size(); ++row)
    if (machines_[row].id == id) return int(row);
  return -1;
}

int MachineListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows exist only under the invalid root index.
  return parent.isValid() ? 0 : int(machines_.size());
}

QVariant MachineListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= machines_.size()) return {};
  const cloud::Machine& machine = machines_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return machines::title(machine);
    case Qt::AccessibleDescriptionRole:
      return Format::grouped(machine.id, 3) + QStringLiteral(" · ") +
             L(machine.online ? "Online" : "Offline");
    case SelectedRole:
      // An empty selection compares unequal to any ID, so no row is marked then.
      return selected_ == machine.id;
    default:
      return {};
  }
}

MachineRowDelegate::MachineRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      titleFont_(Type::font(13, QFont::DemiBold)),
      idFont_(monoDigits(11)),
      chipFont_(Type::font(9.5, QFont::DemiBold)),
      dateFont_(Type::font(11)),
      connectFont_(Type::font(11.5, QFont::DemiBold)) {}

QRect MachineRowDelegate::rowRect(const QRect& item) {
  return item.adjusted(0, 0, 0, -kRowGap);
}

// Used both to paint the button and to test clicks, so the two cannot drift apart. The size
// follows the translated word and its font.
QRect MachineRowDelegate::connectRect(const QRect& item) const {
  const QRect row = rowRect(item);
  const QFontMetrics metrics(connectFont_);
  const QSize size(metrics.horizontalAdvance(L("Conectar")) + 20, metrics.height() + 10);
  // QRect::right() is the last pixel inside, hence the + 1. With the row ending at 399 and a width
  // of 80, the button covers 308 to 387, which leaves 12 pixels to the row's end.
  return QRect(QPoint(row.right() - 12 - size.width() + 1, row.center().y() - size.height() / 2), size);
}

QSize MachineRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // The 400 stands in while the option carries no width; the height is the same for each row, as
  // setUniformItemSizes() requires.
  return {option.rect.width() > 0 ? option.rect.width() : 400, kRowHeight + kRowGap};
}

QPixmap MachineRowDelegate::symbol(const QString& name, const QColor& color, qreal size, qreal ratio) const {
  // The key holds everything the pixmap depends on. Leaving out the pixel ratio would reuse a
  // pixmap of the wrong sharpness after a move to another screen.
  const QString key =
      QStringLiteral("%1|%2|%3|%4").arg(name, color.name(QColor::HexArgb)).arg(size).arg(ratio);
  auto found = symbols_.constFind(key);
  if (found != symbols_.constEnd()) return *found;
  return *symbols_.insert(key, Symbols::pixmap(name, color, size, ratio));
}

void MachineRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  // The row needs the full record, which the roles do not offer. A proxy model between the view
  // and this model would therefore leave the rows unpainted.
  const auto* model = qobject_cast<const MachineListModel*>(index.model());
  if (model == nullptr) return;
  const MachineRowLook look = MachineRowLook::of(model->machine(index.row()));
  const bool selected = index.data(MachineListModel::SelectedRole).toBool();
  const bool hover = option.state & QStyle::State_MouseOver;
  const qreal ratio = option.widget != nullptr ? option.widget->devicePixelRatioF() : 1;
  const QRect row = rowRect(option.rect);

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards, so that the 1-wide border falls on whole pixels instead of blurring over
  // two.
  const QRectF box = QRectF(row).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = selected ? Theme::violet() : Theme::white(hover ? 0.08 : 0.045);
  if (selected) fill.setAlphaF(0.22);
  QColor border = selected ? Theme::violet() : Theme::stroke();
  // An unselected row takes the stroke colour at half of its own opacity; a selected one takes
  // violet at a fixed 0.7.
  border.setAlphaF(selected ? 0.7 : border.alphaF() * 0.5);
  painter->setPen(QPen(border, 1));
  painter->setBrush(fill);
  painter->drawRoundedRect(box, 12, 12);
  const auto* view = qobject_cast<const MachineListView*>(option.widget);
  // The ring is for focus that did not come from the mouse, so clicking a row does not draw it.
  if ((option.state & QStyle::State_HasFocus) && view != nullptr && view->keyboardFocus())
    pressable::paintFocusRing(*painter, QRectF(row), 12);

  // Platform tile with the online dot at its lower trailing corner.
  const QPointF tile(row.left() + 12, row.center().y() - kTile / 2.0 + 1);
  painter->setPen(Qt::NoPen);
  painter->setBrush(Theme::white(0.08));
  painter->drawRoundedRect(QRectF(tile, QSizeF(32, 32)), 9, 9);
  painter->drawPixmap(tile + QPointF(8, 8), symbol(look.symbol, Qt::white, 16, ratio));
  // The dot starts at 25 and is 9 wide, so it ends at 34, 2 past the tile's edge.
  const QRectF dot(tile + QPointF(32 - 9 + 2, 32 - 9 + 2), QSizeF(9, 9));
  painter->setBrush(look.online ? Theme::mint() : Theme::faint());
  painter->drawEllipse(dot);
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(Theme::base(), 2));
  // A 2-wide ring in the background colour over the dot's rim, which separates it from the tile
  // and leaves a coloured core 5 wide.
  painter->drawEllipse(dot.adjusted(1, 1, -1, -1));

  // The trailing side first: "Conectar", then the last access before it.
  const QRect capsule = connectRect(option.rect);
  // The x position where the next item to the left has to end. It moves left past the date if
  // there is one, and the title gets what remains.
  int trailing = capsule.left() - 12;
  if (!look.lastAccess.isEmpty()) {
    const QFontMetrics metrics(dateFont_);
    const int width = metrics.horizontalAdvance(look.lastAccess);
    painter->setFont(dateFont_);
    painter->setPen(Theme::faint());
    painter->drawText(QRect(trailing - width, row.top(), width, row.height()),
                      Qt::AlignVCenter | Qt::AlignLeft, look.lastAccess);
    trailing -= width + 12;
  }

  // Title over the grouped ID and the chip.
  const int textLeft = int(tile.x()) + kTile + 12;
  // On a very narrow row the difference goes below zero; it is held at 0 so the title is never
  // laid out with a negative width.
  const int textWidth = qMax(0, trailing - 8 - textLeft);
  const QFontMetrics titleMetrics(titleFont_);
  const QFontMetrics idMetrics(idFont_);
  const QFontMetrics chipMetrics(chipFont_);
  const int chipHeight = chipMetrics.height() + 3;
  const int secondHeight = qMax(idMetrics.height(), chipHeight);
  // Centres the two lines as one block. With a title 16 high and a second line of 15, the block is
  // 32 high and starts 16 above the row's centre.
  const int top = row.center().y() - (titleMetrics.height() + 1 + secondHeight) / 2;
  painter->setFont(titleFont_);
  painter->setPen(Qt::white);
  painter->drawText(QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    titleMetrics.elidedText(look.title, Qt::ElideRight, textWidth));
  const int secondTop = top + titleMetrics.height() + 1;
  painter->setFont(idFont_);
  painter->setPen(Theme::muted());
  const int idWidth = idMetrics.horizontalAdvance(look.id);
  painter->drawText(QRect(textLeft, secondTop, idWidth, secondHeight), Qt::AlignLeft | Qt::AlignVCenter,
                    look.id);
  if (!look.chip.isEmpty()) {
    const QString text = L(look.chip);
    const QRectF chipBox(textLeft + idWidth + 6, secondTop + (secondHeight - chipHeight) / 2.0,
                         chipMetrics.horizontalAdvance(text) + 12, chipHeight);
    paintChip(painter, chipBox, text, look.chipColor, chipFont_);
  }

  // "Conectar" keeps its place; it shows while the row is hovered or selected.
  painter->setOpacity(connectOpacity(hover, selected));
  const QRectF capsuleBox(capsule);
  painter->setPen(Qt::NoPen);
  if (look.online) {
    QLinearGradient gradient(capsuleBox.topLeft(), capsuleBox.topRight());
    gradient.setColorAt(0, Theme::violet());
    gradient.setColorAt(1, Theme::pink());
    painter->setBrush(gradient);
  } else {
    painter->setBrush(Theme::white(0.08));
  }
  painter->drawRoundedRect(capsuleBox, capsuleBox.height() / 2, capsuleBox.height() / 2);
  painter->setPen(look.online ? QColor(Qt::white) : Theme::faint());
  painter->setFont(connectFont_);
  painter->drawText(capsuleBox, Qt::AlignCenter, L("Conectar"));
  painter->restore();
}

MachineListView::MachineListView(QWidget* parent)
    : QListView(parent), model_(new MachineListModel(this)), delegate_(new MachineRowDelegate(this)) {
  account::loadSymbols();
  setObjectName(QStringLiteral("machineList"));
  setAccessibleName(L("Máquinas"));
  setModel(model_);
  setItemDelegate(delegate_);
  // Lets the view measure one row and use that height for all, which holds only while sizeHint()
  // gives each row the same height.
  setUniformItemSizes(true);
  // Qt's own selection is off because the selected machine is the model's SelectedRole. The view's
  // current index serves only as the keyboard position.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  setFocusPolicy(Qt::StrongFocus);
  account::styleList(this);
}

QRect MachineListView::rowRect(const QString& id) const {
  const int row = model_->rowOf(id);
  // An ID that is not in the list gives an empty rectangle.
  if (row < 0) return {};
  return MachineRowDelegate::rowRect(visualRect(model_->index(row)));
}

QRect MachineListView::connectRect(const QString& id) const {
  const int row = model_->rowOf(id);
  if (row < 0) return {};
  return delegate_->connectRect(visualRect(model_->index(row)));
}

// The one gate to connectRequested, shared by the button, the double click and Return: a row out
// of range or an offline machine emits nothing.
void MachineListView::connectIfOnline(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  const cloud::Machine& machine = model_->machine(row);
  if (machine.online) emit connectRequested(machine);
}

void MachineListView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // A press in the gap under a row belongs to no machine, though indexAt() still finds the row
  // there, so it goes to the stock handling.
  if (event->button() != Qt::LeftButton || !index.isValid() ||
      !MachineRowDelegate::rowRect(visualRect(index)).contains(event->position().toPoint())) {
    QListView::mousePressEvent(event);
    return;
  }
  // Comes before setCurrentIndex(): on gaining focus without a current row, focusInEvent() makes
  // row 0 current, and the pressed row must replace that. The mouse reason keeps the focus ring
  // away.
  setFocus(Qt::MouseFocusReason);
  setCurrentIndex(index);
  // The capsule is a button of its own: it connects, and only an online machine.
  if (delegate_->connectRect(visualRect(index)).contains(event->position().toPoint()) &&
      model_->machine(index.row()).online) {
    // A press on an online machine's button connects without asking for selection. On an offline
    // one it falls through and selects the row like a press anywhere else.
    connectIfOnline(index.row());
    return;
  }
  emit selectRequested(model_->machine(index.row()).id);
}

void MachineListView::mouseReleaseEvent(QMouseEvent* event) {
  // Selection is the panel's; the stock release handling would only start a drag or an edit.
  event->accept();
}

void MachineListView::mouseMoveEvent(QMouseEvent* event) {
  // No rubber band or drag: the pointer only hovers. The viewport's hover events repaint the row
  // left and the row entered, and nothing else.
  event->accept();
}

void MachineListView::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // Qt delivers an ordinary press before the double click, so a double click on the row's text has
  // already asked for the selection by now.
  if (event->button() == Qt::LeftButton && index.isValid()) connectIfOnline(index.row());
}

void MachineListView::keyPressEvent(QKeyEvent* event) {
  // Without a current row the first one stands in. In an empty list that index is invalid too, and
  // the key goes to the stock handling.
  const QModelIndex current = currentIndex().isValid() ? currentIndex() : model_->index(0);
  // The keypad modifier is let through because the keypad's Enter carries it, as do the arrow keys
  // on macOS. Combinations with Shift, Control and the like are left to QListView.
  if ((event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) &&
      current.isValid()) {
    switch (event->key()) {
      case Qt::Key_Space:
        setCurrentIndex(current);
        emit selectRequested(model_->machine(current.row()).id);
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // As a double click.
        connectIfOnline(current.row());
        return;
      case Qt::Key_Up:
      case Qt::Key_Down: {
        // As in a list: the neighbour becomes current and the selected machine.
        const int next = current.row() + (event->key() == Qt::Key_Down ? 1 : -1);
        // At either end the key is used up without effect: Up on row 0 gives -1 and stops here.
        if (next < 0 || next >= model_->rowCount()) return;
        const QModelIndex target = model_->index(next);
        setCurrentIndex(target);
        scrollTo(target);
        // The current row and the selected machine can differ, so the target may be selected
        // already; then only the current row moves and nothing is requested.
        if (!target.data(MachineListModel::SelectedRole).toBool())
          emit selectRequested(model_->machine(next).id);
        return;
      }
      default:
        break;
    }
  }
  QListView::keyPressEvent(event);
}

void MachineListView::focusInEvent(QFocusEvent* event) {
  // Tab, a shortcut or the window becoming active all count as keyboard focus; only a mouse press
  // does not. MachineRowDelegate::paint() reads this through keyboardFocus().
  keyboardFocus_ = event->reason() != Qt::MouseFocusReason;
  // Gives the ring and the Space key a row to act on as soon as the list is entered.
  if (!currentIndex().isValid() && model_->rowCount() > 0) setCurrentIndex(model_->index(0));
  QListView::focusInEvent(event);
  viewport()->update();
}

void MachineListView::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  QListView::focusOutEvent(event);
  // The ring is painted by the delegate inside the rows, so the viewport has to be repainted when
  // the focus goes.
  viewport()->update();
}

void MachineListView::contextMenuEvent(QContextMenuEvent* event) {
  // A menu opened from the keyboard has no pointer position, so it belongs to the current row and
  // opens at that row's centre.
  const QModelIndex index =
      event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
  if (!index.isValid()) return;
  const QPoint at = event->reason() == QContextMenuEvent::Mouse
                        ? event->globalPos()
                        : viewport()->mapToGlobal(visualRect(index).center());
  emit menuRequested(model_->machine(index.row()), at);
}

// ---------------------------------------------------------------------------------------------
// Detail

QWidget* MachineDetail::info(const QString& label, const QString& value, const std::optional<QString>& copy) {
  // Records the label and the full value in display order; the text on screen may be shortened.
  info_.append({label, value});
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("info:") + label);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  line->addWidget(account::label(L(label), 12, QFont::Normal, Theme::faint(), row));
  line->addStretch(1);
  auto* shown = account::label(value, 12, QFont::Medium, Qt::white, row);
  shown->setFont(monoDigits(12));
  shown->setObjectName(QStringLiteral("value"));
  // Shortened in the middle, so the start and the end stay readable, with less room when a copy
  // button follows. It must come after setFont(), because the measuring uses the label's current
  // font; the tooltip has the whole value.
  shown->setText(shown->fontMetrics().elidedText(value, Qt::ElideMiddle, copy ? 140 : 168));
  shown->setToolTip(value);
  line->addWidget(shown);
  if (copy) {
    auto* button = account::plainButton({}, QStringLiteral("doc.on.doc"), 12, Theme::faint(), row);
    button->setObjectName(QStringLiteral("copy"));
    button->setToolTip(L("Copiar ID"));
    // The lambda keeps its own copy, as the argument is gone by the time of the click. For the ID
    // this is the ungrouped text, while the row shows it in groups of three.
    const QString text = *copy;
    connect(button, &QToolButton::clicked, button, [text] {
      QApplication::clipboard()->clear();
      QApplication::clipboard()->setText(text);
    });
    line->addWidget(button);
  }
  return row;
}

// Shows the machine as it was when the pane was built; nothing here updates it, so changed data
// needs a new pane. The three callbacks are called without a test, so each must hold a function.
MachineDetail::MachineDetail(const cloud::Machine& machine, const QList<cloud::AuditEvent>& events,
                             std::function<void()> connectAction, std::function<void()> rename,
                             std::function<void()> remove, QWidget* parent)
    : QWidget(parent) {
  account::loadSymbols();
  setObjectName(QStringLiteral("MachineDetail"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* tile = new QLabel(content);
  tile->setFixedSize(40, 40);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("background: rgba(255,255,255,20); border-radius: 10px;"));
  tile->setPixmap(Symbols::pixmap(platformSymbol(machine.platform), Qt::white, 20, 2));
  tile->setObjectName(QStringLiteral("symbol:") + platformSymbol(machine.platform));
  header->addWidget(tile, 0, Qt::AlignTop);
  auto* naming = new QVBoxLayout;
  naming->setSpacing(3);
  auto* title = account::label(machines::title(machine), 15, QFont::Bold, Qt::white, content);
  title->setObjectName(QStringLiteral("title"));
  title->setWordWrap(true);
  // Room for two lines of a wrapped title and no more, so a long name cannot push the rest of the
  // pane down.
  title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
  naming->addWidget(title);
  auto* status = new QHBoxLayout;
  status->setSpacing(5);
  const QColor statusColor = machine.online ? Theme::mint() : Theme::faint();
  auto* dot = new QLabel(content);
  dot->setFixedSize(7, 7);
  dot->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 3px;").arg(statusColor.name(QColor::HexArgb)));
  status->addWidget(dot);
  auto* statusText = account::label(machine.online ? L("Online agora") : L("Offline"), 11.5, QFont::Medium,
                                    statusColor, content);
  statusText->setObjectName(QStringLiteral("status"));
  status->addWidget(statusText);
  status->addStretch(1);
  naming->addLayout(status);
  header->addLayout(naming, 1);
  column->addLayout(header);

  column->addWidget(info(QStringLiteral("ID"), Format::grouped(machine.id, 3), machine.id));
  column->addWidget(info(QStringLiteral("Sistema"), account::systemName(machine.platform), std::nullopt));
  QString version = machine.version.value_or(QStringLiteral("—"));
  if (machine.outdated.value_or(false)) version += L(" · atualização pendente");
  column->addWidget(info(QStringLiteral("Versão"), version, std::nullopt));
  column->addWidget(info(QStringLiteral("Modo"),
                         machine.installed.value_or(false) ? L("Instalada") : L("Executar sem instalar"),
                         std::nullopt));
  // last() needs a non-empty list, hence both tests. Of several earlier IDs only the last in the
  // list is shown.
  if (machine.previous && !machine.previous->isEmpty())
    column->addWidget(info(QStringLiteral("Reinstalada"),
                           L("ID antigo ") + Format::grouped(machine.previous->last(), 3), std::nullopt));
  // The date and the person appear together or not at all; a known date with no name shows a dash
  // for the person.
  if (account::knownDate(machine.lastAccess)) {
    column->addWidget(
        info(QStringLiteral("Último acesso"), account::dateTime(*machine.lastAccess), std::nullopt));
    column->addWidget(
        info(QStringLiteral("Por"), machine.lastBy.value_or(QStringLiteral("—")), std::nullopt));
  }

  auto* connectButton = new PrimaryButton(L("Conectar"), PrimaryButtonStyle(), content);
  connectButton->setObjectName(QStringLiteral("connect"));
  // Set once from the record, in line with the list, where an offline machine cannot be connected
  // to either.
  connectButton->setEnabled(machine.online);
  connect(connectButton, &QPushButton::clicked, this, [connectAction] { connectAction(); });
  column->addWidget(connectButton);
  auto* actions = new QHBoxLayout;
  auto* renameButton = account::smallButton(L("Renomear"), content);
  renameButton->setObjectName(QStringLiteral("rename"));
  auto* removeButton = account::smallButton(L("Remover"), content, true);
  removeButton->setObjectName(QStringLiteral("remove"));
  connect(renameButton, &QPushButton::clicked, this, [rename] { rename(); });
  connect(removeButton, &QPushButton::clicked, this, [remove] { remove(); });
  actions->addWidget(renameButton);
  actions->addWidget(removeButton);
  column->addLayout(actions);

  auto* divider = new QFrame(content);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(Theme::stroke().name(QColor::HexArgb)));
  column->addWidget(divider);
  column->addWidget(account::label(L("Acessos recentes"), 12, QFont::DemiBold, Theme::muted(), content));

  auto* list = new QWidget;
  auto* lines = new QVBoxLayout(list);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(8);
  if (events.isEmpty()) {
    // The placeholder goes into accesses_ as well, so that list holds the same text as the pane
    // even when there are no events.
    accesses_.append(L("Nenhum acesso registrado."));
    lines->addWidget(account::label(accesses_.last(), 11.5, QFont::Normal, Theme::faint(), list));
  }
  // At most the first 30 in the order given: with 45 events, 0 to 29 are shown. Each one costs
  // three widgets, so the limit also bounds the size of the pane; AuditList has no limit because
  // it creates no widgets per event.
  for (qsizetype i = 0; i < qMin<qsizetype>(30, events.size()); ++i) {
    const cloud::AuditEvent& event = events[i];
    const QString first = account::userPart(event.email) + QStringLiteral(" · ") + event.action;
    const QString second = account::dateTime(event.time) + QStringLiteral(" · IP ") + event.ip;
    accesses_.append(first + QLatin1Char('\n') + second);
    auto* entry = new QWidget(list);
    auto* two = new QVBoxLayout(entry);
    two->setContentsMargins(0, 0, 0, 0);
    two->setSpacing(1);
    two->addWidget(account::label(first, 11.5, QFont::Medium, Qt::white, entry));
    two->addWidget(account::label(second, 10.5, QFont::Normal, Theme::faint(), entry));
    lines->addWidget(entry);
  }
  // Takes up the spare height, so a few entries stay together at the top.
  lines->addStretch(1);
  auto* scroll = new QScrollArea(content);
  scroll->setWidget(list);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  account::styleScroll(scroll);
  list->setAutoFillBackground(false);
  // The only part of the column that stretches: the rows above keep their height and the recent
  // accesses scroll in what is left.
  column->addWidget(scroll, 1);

  outer->addWidget(glass(content, 16));
}

// ---------------------------------------------------------------------------------------------
// Access log

AuditList::Line AuditList::lineFor(const cloud::AuditEvent& event, const QHash<QString, QString>& names) {
  Line line;
  // The action is compared with the exact stored words. Anything other than these three, including
  // a word added later, gets the coral octagon.
  if (event.action == QLatin1String("acesso")) {
    line.symbol = QStringLiteral("checkmark.circle.fill");
    line.color = Theme::mint();
  } else if (event.action == QLatin1String("entrou")) {
    line.symbol = QStringLiteral("person.fill");
    line.color = Theme::cyan();
  } else if (event.action == QLatin1String("fim")) {
    line.symbol = QStringLiteral("stop.circle.fill");
    line.color = Theme::muted();
  } else {
    line.symbol = QStringLiteral("xmark.octagon.fill");
    line.color = Theme::coral();
  }
  line.first = event.email + QStringLiteral(" · ") + event.action;
  // Tests that a duration is present, not that it is above zero, so a session of 0 seconds still
  // shows one.
  if (event.seconds) line.first += QStringLiteral(" · ") + Format::duration(*event.seconds);
  QStringList second;
  if (event.device) {
    // value() gives an empty string for a device without an entry, so an unknown machine and one
    // with an empty name both fall back to the ID: "123456789" shows as "123 456 789". Without a
    // device the line holds only the IP.
    const QString name = names.value(*event.device);
    second.append(name.isEmpty() ? Format::grouped(*event.device, 3) : name);
  }
  second.append(QStringLiteral("IP ") + event.ip);
  line.second = second.join(QStringLiteral(" · "));
  line.time = account::dateTime(event.time);
  return line;
}

namespace {

// The log's events and the names of the machines they happened on; each row's texts are worked out
// only when the row is drawn.
class AuditModel : public QAbstractListModel {
 public:
  AuditModel(QList<cloud::AuditEvent> events, QHash<QString, QString> names, QObject* parent)
      : QAbstractListModel(parent), events_(std::move(events)), names_(std::move(names)) {}
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : int(events_.size());
  }
  AuditList::Line line(int row) const { return AuditList::lineFor(events_[row], names_); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= events_.size()) return {};
    // The delegate paints from line() and does not ask for these roles; they give assistive
    // technology and the view's keyboard search the same words as one text.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    const AuditList::Line shown = line(index.row());
    return shown.first + QStringLiteral(" · ") + shown.second + QStringLiteral(" · ") + shown.time;
  }

 private:
  QList<cloud::AuditEvent> events_;
  QHash<QString, QString> names_;
};

// Paints one log row: a symbol, two lines of text and the time at the right. It works only with
// AuditModel, which AuditList installs beside it.
class AuditDelegate : public QStyledItemDelegate {
 public:
  explicit AuditDelegate(QObject* parent)
      : QStyledItemDelegate(parent),
        firstFont_(Type::font(12, QFont::Medium)),
        secondFont_(Type::font(11)),
        timeFont_(Type::font(11)) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width() > 0 ? option.rect.width() : 400, rowHeight()};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // AuditModel has no Q_OBJECT macro, so qobject_cast cannot recognise it. The cast is valid
    // only as long as this delegate is used with that model.
    const auto* model = static_cast<const AuditModel*>(index.model());
    const AuditList::Line line = model->line(index.row());
    // The 5 above and the 5 below are the 10 that rowHeight() adds, so the two have to change
    // together.
    const QRect row = option.rect.adjusted(14, 5, -14, -5);
    const qreal ratio = option.widget != nullptr ? option.widget->devicePixelRatioF() : 1;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_HasFocus) pressable::paintFocusRing(*painter, QRectF(option.rect), 8);
    painter->drawPixmap(QPointF(row.left(), row.center().y() - 8),
                        Symbols::pixmap(line.symbol, line.color, 16, ratio));
    const QFontMetrics timeMetrics(timeFont_);
    const int timeWidth = timeMetrics.horizontalAdvance(line.time);
    painter->setFont(timeFont_);
    painter->setPen(Theme::faint());
    painter->drawText(QRect(row.right() - timeWidth + 1, row.top(), timeWidth, row.height()),
                      Qt::AlignVCenter | Qt::AlignRight, line.time);
    const int left = row.left() + 16 + 10;
    // The time is measured first and never shortened; the two lines get the rest, less a gap of
    // 10, and are cut with an ellipsis if need be.
    const int width = qMax(0, row.right() - timeWidth - 10 - left);
    const QFontMetrics firstMetrics(firstFont_);
    const QFontMetrics secondMetrics(secondFont_);
    const int top = row.center().y() - (firstMetrics.height() + 1 + secondMetrics.height()) / 2;
    painter->setFont(firstFont_);
    painter->setPen(Qt::white);
    painter->drawText(QRect(left, top, width, firstMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      firstMetrics.elidedText(line.first, Qt::ElideRight, width));
    painter->setFont(secondFont_);
    painter->setPen(Theme::muted());
    painter->drawText(QRect(left, top + firstMetrics.height() + 1, width, secondMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      secondMetrics.elidedText(line.second, Qt::ElideRight, width));
    painter->restore();
  }

 private:
  int rowHeight() const {
    // Depends on the fonts alone and not on the event, which is what allows uniform item sizes in
    // AuditList.
    return QFontMetrics(firstFont_).height() + 1 + QFontMetrics(secondFont_).height() + 10;
  }
  QFont firstFont_, secondFont_, timeFont_;
};

}  // namespace

AuditList::AuditList(const QList<cloud::AuditEvent>& events, const QHash<QString, QString>& names,
                     QWidget* parent)
    : QWidget(parent) {
  account::loadSymbols();
  setObjectName(QStringLiteral("AuditList"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  view_ = new QListView;
  view_->setObjectName(QStringLiteral("auditView"));
  view_->setAccessibleName(L("Acessos"));
  // The model copies the events and names, so the caller's may go away. The view is the parent of
  // both model and delegate and deletes them with itself.
  view_->setModel(new AuditModel(events, names, view_));
  view_->setItemDelegate(new AuditDelegate(view_));
  view_->setUniformItemSizes(true);
  view_->setSelectionMode(QAbstractItemView::NoSelection);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setFrameShape(QFrame::NoFrame);
  view_->viewport()->setAutoFillBackground(false);
  view_->setAutoFillBackground(false);
  account::styleList(view_);
  auto* inset = new QWidget;
  auto* insetColumn = new QVBoxLayout(inset);
  insetColumn->setContentsMargins(0, 7, 0, 7);
  insetColumn->addWidget(view_);
  outer->addWidget(glass(inset, 16));
}

int AuditList::count() const {
  return view_->model()->rowCount();
}

AuditList::Line AuditList::line(int row) const {
  // The constructor installs an AuditModel, so the cast holds. The row is not checked and has to
  // be from 0 to count() - 1.
  return static_cast<const AuditModel*>(view_->model())->line(row);
}
