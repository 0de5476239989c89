/*
 * Supplies the widgets that lie over or around the remote picture: spinner, AI badge, chat, file
 * browser and transfer bar, plus the host of the picture itself. The chat, the file browser and
 * the host hold a reference to the session model, which must outlive them, and read it or call it
 * directly. The badge and the transfer bar know no model: they report clicks through callbacks,
 * and the bar shows whatever setTransfer() last gave it. Folder listings arrive through a
 * callback, so the file browser numbers its requests and drops answers that are no longer wanted.
 */
#include "sessionwindow/side_panels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimerEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "foundation/text.h"
#include "kit/theme.h"
#include "sessionwindow/session_model.h"

namespace session_look {

// Fills and outlines the rounded panel shared by the cards and bars, and leaves the painter's
// state as it was.
void paintMaterial(QPainter& painter, const QRectF& rect, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The one-pixel outline is centred on the path. Moving the path in by half a pixel keeps the
  // whole line inside the rectangle: an edge at 0 becomes 0.5, and the pen covers 0 to 1.
  shape.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  painter.fillPath(shape, Theme::rgb(0.13, 0.12, 0.17, 0.9));
  painter.setPen(QPen(Theme::stroke(), 1));
  painter.drawPath(shape);
  painter.restore();
}

// Counts in steps of 1000, not 1024, with one decimal and the default locale's decimal mark:
// 1500000 bytes read as 1.5 MB where that mark is a point.
QString fileSize(qint64 bytes) {
  return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

}  // namespace session_look

namespace {

const QColor kBadgeStars = Theme::rgb(0.62, 0.52, 1.0);
const QColor kFolderBlue = Theme::rgb(0.25, 0.6, 1.0);

QLabel* textLabel(const QString& text, qreal size, QFont::Weight weight, const QColor& color,
                  QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(Type::font(size, weight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

QToolButton* symbolButton(const QString& symbol, const QColor& color, qreal size, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(Symbols::icon(symbol, color, size));
  button->setIconSize(QSize(qRound(size), qRound(size)));
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px; }"
                     "QToolButton:hover { background: rgba(255,255,255,0.08); "
                     "border-radius: 6px; }"));
  return button;
}

QString plainButtonSheet() {
  return QStringLiteral(
      "QPushButton { color: rgba(255,255,255,0.66); background: transparent; border: none; padding: 2px 6px; "
      "}"
      "QPushButton:hover { color: white; }"
      "QPushButton:disabled { color: rgba(255,255,255,0.34); }");
}

QString roundedButtonSheet() {
  return QStringLiteral(
      "QPushButton { color: white; background: rgba(255,255,255,0.10); border: 1px solid "
      "rgba(255,255,255,0.13); border-radius: 8px; padding: 5px 14px; }"
      "QPushButton:hover { background: rgba(255,255,255,0.16); }"
      "QPushButton:disabled { color: rgba(255,255,255,0.34); background: rgba(255,255,255,0.05); }");
}

// At most two lines of `text` in `width`, the second one elided.
QString twoLines(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList lines;
  while (lines.size() < 2) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width must be set before textLength() is read, since it decides where the line breaks.
    line.setLineWidth(width);
    if (lines.size() == 1) {
      // The second line takes all the remaining text and is then cut to the width. simplified()
      // turns line breaks into spaces first, so the text cannot spill into a third line.
      lines.append(
          QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
      break;
    }
    lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines.join(QLatin1Char('\n'));
}

// One entry of the file browser: its symbol in a column 18 wide, its name, and a file's size.
class EntryDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // showEntries() stores these values on each item and paint() reads them back; the two have to
  // agree.
  static constexpr int kDirRole = Qt::UserRole + 1;
  static constexpr int kSizeRole = Qt::UserRole + 2;

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {100, 30}; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF row = QRectF(option.rect).adjusted(4, 1, -4, -1);
    if (option.state & QStyle::State_MouseOver) {
      QPainterPath hover;
      hover.addRoundedRect(row, 7, 7);
      painter->fillPath(hover, Theme::white(0.07));
    }
    const bool dir = index.data(kDirRole).toBool();
    const qreal symbolSize = 16;
    const QRectF column(row.left() + 8, row.top(), 18, row.height());
    const QPixmap symbol = Symbols::pixmap(dir ? QStringLiteral("folder.fill") : QStringLiteral("doc"),
                                           dir ? kFolderBlue : Theme::muted(), symbolSize,
                                           painter->device()->devicePixelRatioF());
    painter->drawPixmap(QPointF(column.center().x() - symbolSize / 2, column.center().y() - symbolSize / 2),
                        symbol);

    // `right` is the edge the name may reach. With a row ending at 500 it starts at 490; a size
    // text 40 wide fills 450 to 490, and the name then has to end at 438. Folders show no size, so
    // their names keep the full room.
    qreal right = row.right() - 10;
    if (!dir) {
      const QFont sizeFont = Type::font(11);
      const QString size = session_look::fileSize(index.data(kSizeRole).toLongLong());
      const qreal width = QFontMetricsF(sizeFont).horizontalAdvance(size);
      painter->setFont(sizeFont);
      painter->setPen(Theme::muted());
      painter->drawText(QRectF(right - width, row.top(), width, row.height()), Qt::AlignVCenter, size);
      right -= width + 12;
    }
    const QFont nameFont = Type::font(13);
    const QRectF nameRect(column.right() + 8, row.top(), right - column.right() - 8, row.height());
    painter->setFont(nameFont);
    painter->setPen(Qt::white);
    painter->drawText(nameRect, Qt::AlignVCenter,
                      QFontMetricsF(nameFont).elidedText(index.data(Qt::DisplayRole).toString(),
                                                         Qt::ElideRight, nameRect.width()));
    painter->restore();
  }
};

}  // namespace

// --- Spinner ---

Spinner::Spinner(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
  setFixedSize(diameter, diameter);
  // Clicks pass through the spinner to the widget it lies over.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize Spinner::sizeHint() const {
  return {diameter_, diameter_};
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A tenth of the diameter, but never thinner than 2: a spinner of 32 gets 3.2, and one of 16
  // gets 2.
  const qreal pen = std::max(2.0, diameter_ / 10.0);
  const QRectF circle = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  painter.setPen(QPen(Theme::white(0.12), pen));
  painter.drawEllipse(circle);
  // Qt counts angles counter-clockwise, so the negative angle makes the spinner turn clockwise.
  // One step is 30 degrees, and twelve steps close the circle.
  QConicalGradient sweep(circle.center(), -step_ * 30.0);
  sweep.setColorAt(0, Theme::white(0.95));
  sweep.setColorAt(0.7, Theme::white(0.0));
  painter.setPen(QPen(QBrush(sweep), pen, Qt::SolidLine, Qt::RoundCap));
  // drawArc() takes sixteenths of a degree: step 3 starts at -90 degrees, passed as -1440. The arc
  // spans 250 of 360 degrees, about 0.69 of the circle, so it ends just where the gradient has
  // faded out at 0.7.
  painter.drawArc(circle, -step_ * 30 * 16, 250 * 16);
}

// The timer runs only while the spinner is shown, and the check keeps a repeated show event from
// starting a second one. Twelve steps of 80 ms make a turn in just under a second.
void Spinner::showEvent(QShowEvent*) {
  if (timer_ == 0) timer_ = startTimer(80);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_ != 0) killTimer(timer_);
  timer_ = 0;
}

void Spinner::timerEvent(QTimerEvent*) {
  step_ = (step_ + 1) % 12;
  update();
}

// --- AIBadge ---

AIBadge::AIBadge(std::function<void()> turnOff, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("aiBadge"));
  setToolTip(L("Uma IA está usando esta sessão pela linha de comando (varnelo)"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 6, 8, 6);
  row->setSpacing(8);
  auto* stars = new QLabel(this);
  stars->setPixmap(Symbols::pixmap(QStringLiteral("sparkles"), kBadgeStars, 15, devicePixelRatioF()));
  row->addWidget(stars);
  row->addWidget(textLabel(L("IA controlando"), 12.5, QFont::DemiBold, Qt::white, this));
  turnOffButton_ = new QPushButton(L("Desligar"), this);
  turnOffButton_->setObjectName(QStringLiteral("aiTurnOff"));
  turnOffButton_->setFont(Type::font(12, QFont::Medium));
  turnOffButton_->setStyleSheet(plainButtonSheet());
  turnOffButton_->setCursor(Qt::PointingHandCursor);
  turnOffButton_->setToolTip(L("Desligar o acesso da IA pela linha de comando"));
  // The badge does not hide itself; whoever owns it takes it away once the AI access is reported
  // off.
  connect(turnOffButton_, &QPushButton::clicked, this, [turnOff = std::move(turnOff)] { turnOff(); });
  row->addWidget(turnOffButton_);
  adjustSize();
}

void AIBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Half the height as radius gives fully round ends at any font size.
  session_look::paintMaterial(painter, rect(), height() / 2.0);
}

// --- ChatPopover ---

ChatPopover::ChatPopover(SessionModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("chatPopover"));
  setFixedSize(340, 300);
  setAutoFillBackground(false);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);

  list_ = new QScrollArea(this);
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                     "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
                     "QScrollBar::handle:vertical { background: rgba(255,255,255,0.28); border-radius: 3px; "
                     "min-height: 24px; }"
                     "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                     "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
  // The message labels are direct children of this widget, which is how shownLines() finds them
  // again.
  lines_ = new QWidget(list_);
  linesLayout_ = new QVBoxLayout(lines_);
  linesLayout_->setContentsMargins(0, 0, 4, 0);
  linesLayout_->setSpacing(6);
  list_->setWidget(lines_);
  list_->viewport()->setAutoFillBackground(false);
  column->addWidget(list_, 1);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("chatField"));
  field_->setPlaceholderText(L("Mensagem para o computador remoto"));
  field_->setFont(Type::font(13));
  field_->setStyleSheet(
      QStringLiteral("QLineEdit { color: white; background: rgba(255,255,255,0.07); border: 1px solid "
                     "rgba(255,255,255,0.18); "
                     "border-radius: 7px; padding: 5px 8px; }"
                     "QLineEdit:focus { border-color: rgba(122,92,255,0.9); }"));
  sendButton_ = new QPushButton(L("Enviar"), this);
  sendButton_->setObjectName(QStringLiteral("chatSend"));
  sendButton_->setFont(Type::font(13, QFont::Medium));
  sendButton_->setStyleSheet(roundedButtonSheet());
  // textChanged does not fire for the initially empty field, so the button has to start disabled.
  sendButton_->setEnabled(false);
  row->addWidget(field_, 1);
  row->addWidget(sendButton_);
  column->addLayout(row);

  connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Spaces and tabs alone send nothing.
    bool blank = true;
    for (QChar c : text)
      if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) blank = false;
    sendButton_->setEnabled(!blank);
  });
  // Return does not depend on the button's state: with a blank field it still reaches submit(),
  // and the text goes to sendChat() as it is.
  connect(field_, &QLineEdit::returnPressed, this, &ChatPopover::submit);
  connect(sendButton_, &QPushButton::clicked, this, &ChatPopover::submit);
  connect(&model_, &SessionModel::chatLinesChanged, this, &ChatPopover::rebuild);
  rebuild();
}

// With an empty chat the only label found is the hint, so the result is not always made of
// messages.
QList<QLabel*> ChatPopover::shownLines() const {
  return lines_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
}

// Adds no line itself: a sent message appears once the model reports its changed lines and
// rebuild() runs.
void ChatPopover::submit() {
  model_.sendChat(field_->text());
  field_->clear();
}

// Redraws the whole chat from the model's lines whenever they change, so nothing has to be matched
// against the old rows.
void ChatPopover::rebuild() {
  // takeAt() hands over the layout items but leaves the labels alone, as those belong to `lines_`.
  // The rows and their inner items are therefore freed here, and the labels in the loop after it.
  while (QLayoutItem* item = linesLayout_->takeAt(0)) {
    if (item->layout() != nullptr) {
      while (QLayoutItem* inner = item->layout()->takeAt(0))
        delete inner;
    }
    delete item;
  }
  // Deleted at once and not later, so that the old labels do not turn up in shownLines() beside
  // the new ones.
  for (QLabel* old : shownLines())
    delete old;

  const ChatLines& chat = model_.chatLines();
  if (chat.isEmpty()) {
    QLabel* hint = textLabel(
        L("A mensagem aparece no painel do Tembrix Remote do outro computador, e a pessoa pode responder."),
        11.5, QFont::Normal, Theme::muted(), lines_);
    hint->setWordWrap(true);
    linesLayout_->addWidget(hint);
  }
  for (const ChatLine& line : chat) {
    auto* bubble = textLabel(line.text, 12.5, QFont::Normal, Qt::white, lines_);
    bubble->setObjectName(line.mine ? QStringLiteral("mine") : QStringLiteral("theirs"));
    bubble->setWordWrap(true);
    bubble->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Without this, Qt would guess the format and could render a message holding tags as rich
    // text; now it shows exactly what was typed.
    bubble->setTextFormat(Qt::PlainText);
    // As wide as its text, up to the width the 40-point gap leaves; longer lines wrap.
    constexpr int kBubbleMax = 250;
    // The 24 covers the 10 pixels of padding at each side and leaves a little spare. A text 100
    // wide gets a minimum of 124; one 400 wide is held to 250 and wraps.
    const int natural = QFontMetrics(bubble->font()).horizontalAdvance(line.text) + 24;
    bubble->setMinimumWidth(std::min(natural, kBubbleMax));
    bubble->setMaximumWidth(kBubbleMax);
    bubble->setStyleSheet(line.mine
                              ? QStringLiteral("QLabel { background: rgba(122,92,255,0.8); color: white; "
                                               "border-radius: 11px; padding: 6px 10px; }")
                              : QStringLiteral("QLabel { background: rgba(255,255,255,0.13); color: white; "
                                               "border-radius: 11px; padding: 6px 10px; }"));
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    // Messages typed here sit at the right and the others at the left, with the gap on the
    // opposite side.
    if (line.mine) {
      row->addSpacing(40);
      row->addStretch(1);
      row->addWidget(bubble);
    } else {
      row->addWidget(bubble);
      row->addStretch(1);
      row->addSpacing(40);
    }
    linesLayout_->addLayout(row);
  }
  // Takes up the leftover height, so a few messages stay at the top instead of spreading out.
  linesLayout_->addStretch(1);
  // The newest line in view, once the new rows have their geometry.
  lines_->adjustSize();
  linesLayout_->activate();
  QPointer<QScrollArea> list = list_;
  const auto scroll = [list] {
    if (list) list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  };
  // Scrolls now, and once more from the event loop: the scroll bar's maximum may not include the
  // new rows until the pending layout events have been handled. The guarded pointer covers a list
  // that is gone by then.
  scroll();
  QMetaObject::invokeMethod(this, scroll, Qt::QueuedConnection);
}

void ChatPopover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Over a busy remote screen the lines must stay readable: opaque.
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  painter.fillPath(shape, Theme::rgb(0.12, 0.11, 0.16));
  painter.setPen(QPen(Theme::stroke(), 1));
  painter.drawPath(shape);
}

// --- RemoteFilesSheet ---

RemoteFilesSheet::RemoteFilesSheet(SessionModel& model, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), model_(model), dismiss_(std::move(dismiss)) {
  setObjectName(QStringLiteral("remoteFiles"));
  setFixedSize(520, 460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(10);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  up_ = symbolButton(QStringLiteral("chevron.left"), Qt::white, 16, this);
  up_->setObjectName(QStringLiteral("filesUp"));
  // `parent_` comes from the last listing that loaded, so after a failed open the button still
  // goes up from the folder on view.
  connect(up_, &QToolButton::clicked, this, [this] { open(parent_); });
  title_ = textLabel(QString(), 12.5, QFont::DemiBold, Qt::white, this);
  title_->setObjectName(QStringLiteral("filesTitle"));
  title_->setMinimumWidth(10);
  // The label's own text width is ignored, so a long path cannot push the close button aside;
  // refresh() shortens the text to the width the label gets.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  close_ = new QPushButton(L("Fechar"), this);
  close_->setObjectName(QStringLiteral("filesClose"));
  close_->setFont(Type::font(13, QFont::Medium));
  close_->setStyleSheet(roundedButtonSheet());
  connect(close_, &QPushButton::clicked, this, [this] { dismiss_(); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Escape clicks the button, so both ways of closing take the same path.
  connect(escape, &QShortcut::activated, close_, &QPushButton::click);
  header->addWidget(up_);
  header->addWidget(title_, 1);
  header->addWidget(close_);
  column->addLayout(header);

  errorLabel_ = textLabel(QString(), 12, QFont::Normal, Theme::coral(), this);
  errorLabel_->setObjectName(QStringLiteral("filesError"));
  errorLabel_->setWordWrap(true);
  column->addWidget(errorLabel_);

  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("filesList"));
  list_->setItemDelegate(new EntryDelegate(list_));
  list_->setMouseTracking(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setUniformItemSizes(true);
  // A click acts at once through choose(), so there is no selection to keep, and the delegate
  // draws none.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setStyleSheet(QStringLiteral("QListWidget { background: rgba(0,0,0,0.18); border-radius: 10px; }"));
  connect(list_, &QListWidget::itemClicked, this, &RemoteFilesSheet::choose);
  column->addWidget(list_, 1);

  // This label and the spinner lie on the list without a layout; refresh() centres them and
  // decides which one shows.
  empty_ = textLabel(L("Pasta vazia"), 13, QFont::Normal, Theme::muted(), list_);
  empty_->setObjectName(QStringLiteral("filesEmpty"));
  spinner_ = new Spinner(26, list_);

  auto* hint = textLabel(L("Clique num arquivo para baixar para a pasta Downloads deste computador."), 11,
                         QFont::Normal, Theme::muted(), this);
  column->addWidget(hint);

  refresh();
  // The empty path stands for the top level, which refresh() titles "Locais" and shows with the up
  // button disabled.
  open(QString());
}

// Asks for a folder and leaves the current one on view until the answer comes. Only a successful
// answer replaces the entries, the parent and the path together, so after a failure the title and
// list still match each other and the error appears above them.
void RemoteFilesSheet::open(const QString& path) {
  loading_ = true;
  error_.reset();
  refresh();
  // The sheet may be dismissed before the answer arrives; the guarded pointer is null by then and
  // the answer is dropped.
  QPointer<RemoteFilesSheet> self(this);
  // Numbered before the call, so that an answer given while listFiles() is still running matches
  // too. If folder A is request 1 and folder B request 2, a late answer for A finds 2 here and is
  // ignored.
  const quint64 request = ++lastRequest_;
  model_.listFiles(path, [self, path, request](vn::Result<RemoteListing> result) {
    // Only the folder asked for last is shown: an earlier one answering late changes nothing.
    if (self.isNull() || request != self->lastRequest_) return;
    if (result) {
      self->entries_ = result->entries;
      self->parent_ = result->parent;
      self->path_ = path;
      self->showEntries();
    } else {
      self->error_ = QStringLiteral("Não foi possível abrir a pasta.");
    }
    self->loading_ = false;
    self->refresh();
  });
}

// Relies on showEntries() adding the items in the order of `entries_`, so that a row number is
// also an index into it.
void RemoteFilesSheet::choose(QListWidgetItem* item) {
  const int row = list_->row(item);
  if (row < 0 || row >= entries_.size()) return;
  // A copy, because open() can lead to a new listing that replaces `entries_` while the path is
  // still in use.
  const RemoteEntry entry = entries_[row];
  if (entry.dir) {
    open(entry.path);
    return;
  }
  // The sheet closes right after asking for the download and does not wait for its outcome.
  model_.download(entry.path);
  dismiss_();
}

void RemoteFilesSheet::showEntries() {
  list_->clear();
  for (const RemoteEntry& entry : entries_) {
    // Passing the list to the constructor also appends the item and gives the list its ownership.
    auto* item = new QListWidgetItem(entry.name, list_);
    item->setData(EntryDelegate::kDirRole, entry.dir);
    item->setData(EntryDelegate::kSizeRole, entry.size);
  }
  list_->scrollToTop();
}

// Derives everything but the rows from the path, the error, the loading flag and the entries. It
// is called after each change of these, and again when the size changes.
void RemoteFilesSheet::refresh() {
  up_->setEnabled(!path_.isEmpty());
  const QString title = path_.isEmpty() ? L("Locais") : path_;
  title_->setText(
      QFontMetrics(title_->font()).elidedText(title, Qt::ElideLeft, std::max(10, title_->width())));
  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(error_ ? L(*error_) : QString());

  spinner_->setVisible(loading_);
  // "Pasta vazia" is a statement about a folder that did load, so it stays away while loading and
  // after an error.
  empty_->setVisible(!loading_ && entries_.isEmpty() && !error_);
  empty_->adjustSize();
  const QRect area = list_->rect();
  spinner_->move(area.center() - QPoint(spinner_->width() / 2, spinner_->height() / 2));
  empty_->move(area.center() - QPoint(empty_->width() / 2, empty_->height() / 2));
}

// The shortened title and the centred widgets depend on the size, so both are worked out again
// here.
void RemoteFilesSheet::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

void RemoteFilesSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  session_look::paintMaterial(painter, rect(), 14);
}

// --- TransferBar ---

TransferBar::TransferBar(std::function<void()> cancel, std::function<void()> close, QWidget* parent)
    : QWidget(parent), cancel_(std::move(cancel)), close_(std::move(close)) {
  setObjectName(QStringLiteral("transferBar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 10, 10);
  row->setSpacing(12);
  icon_ = new QLabel(this);
  icon_->setFixedSize(18, 18);
  row->addWidget(icon_);

  auto* column = new QWidget(this);
  // Text and progress share this width, and the same 280 is the limit for shortening the name and
  // the failure text. The three have to change together.
  column->setFixedWidth(280);
  auto* texts = new QVBoxLayout(column);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(4);
  name_ = textLabel(QString(), 12.5, QFont::DemiBold, Qt::white, column);
  name_->setObjectName(QStringLiteral("transferName"));
  progress_ = new QProgressBar(column);
  progress_->setObjectName(QStringLiteral("transferProgress"));
  progress_->setTextVisible(false);
  progress_->setFixedHeight(5);
  progress_->setStyleSheet(
      QStringLiteral("QProgressBar { background: rgba(255,255,255,0.13); border: none; border-radius: 2px; }"
                     "QProgressBar::chunk { background: rgb(122,92,255); border-radius: 2px; }"));
  detail_ = textLabel(QString(), 11, QFont::Normal, Theme::muted(), column);
  detail_->setObjectName(QStringLiteral("transferDetail"));
  texts->addWidget(name_);
  texts->addWidget(progress_);
  texts->addWidget(detail_);
  row->addWidget(column);

  button_ = symbolButton(QStringLiteral("xmark.circle.fill"), Theme::muted(), 16, this);
  button_->setObjectName(QStringLiteral("transferClose"));
  connect(button_, &QToolButton::clicked, this, [this] {
    // A running transfer changes only when the model reports it; a finished one goes at once.
    if (transfer_.active()) {
      cancel_();
    } else {
      close_();
    }
  });
  row->addWidget(button_);
}

// Redraws the whole bar for one state of the transfer, and is called again for each progress
// report. The copy kept here tells the button whether a click cancels or closes, and gives
// elideName() the full name.
void TransferBar::setTransfer(const SessionTransfer& transfer) {
  transfer_ = transfer;
  using State = SessionTransfer::State;
  QColor colour = Qt::white;
  switch (transfer.state) {
    case State::done:
      symbol_ = QStringLiteral("checkmark.circle.fill");
      colour = Theme::mint();
      break;
    case State::failed:
      symbol_ = QStringLiteral("exclamationmark.triangle.fill");
      colour = Theme::coral();
      break;
    case State::sending:
      symbol_ = QStringLiteral("arrow.up.doc.fill");
      break;
  }
  icon_->setPixmap(Symbols::pixmap(symbol_, colour, 18, devicePixelRatioF()));
  elideName();

  progress_->setVisible(transfer.active());
  // The upload's done sentence is longer than the bar's text column.
  detail_->setWordWrap(!transfer.active());
  if (transfer.active()) {
    // An empty file counts as 1 byte, which avoids a division by zero.
    const qint64 total = std::max<qint64>(transfer.size, 1);
    // Keeps the bar within its range even if more bytes are reported than the size announced.
    const qint64 done = std::clamp<qint64>(transfer.sent, 0, total);
    progress_->setRange(0, 1000);
    // Progress is counted in thousandths, because byte counts of large files do not fit the bar's
    // int range. With 1.5 GB of 6 GB sent, the value is 250.
    progress_->setValue(static_cast<int>(done * 1000 / total));
    detail_->setText(session_look::fileSize(transfer.sent) + QStringLiteral(" de ") +
                     session_look::fileSize(transfer.size));
  } else if (transfer.state == State::done) {
    // A download lands on this computer; only an upload lands on the remote one.
    detail_->setText(transfer.download ? L("Salvo em ") + transfer.text
                                       : L("Enviado para ") + transfer.text + L(" no computador remoto"));
  } else {
    // The reason can be of any length, so it is cut to two lines to keep the bar low.
    detail_->setText(twoLines(L(transfer.text), detail_->font(), 280));
  }
  button_->setToolTip(transfer.active() ? L("Cancelar envio") : L("Fechar"));
  // Hiding the progress bar or wrapping the detail changes the height, so the bar takes its new
  // size here; its position is left to the owner.
  adjustSize();
}

void TransferBar::elideName() {
  // Cuts in the middle, so both the start of the name and its extension stay readable. It works
  // from the full name each time, never from a text already cut.
  name_->setText(QFontMetrics(name_->font()).elidedText(transfer_.name, Qt::ElideMiddle, 280));
}

void TransferBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elideName();
}

void TransferBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  session_look::paintMaterial(painter, rect(), 14);
}

// --- RemoteScreen ---

RemoteScreen::RemoteScreen(SessionModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("remoteScreen"));
  connect(&model_, &SessionModel::screenWidgetChanged, this, &RemoteScreen::adopt);
  // The model may already have its widget, in which case no signal would announce it.
  adopt();
}

// Takes the model's widget in as a child that fills this one. A null widget changes nothing, so
// the one hosted so far stays on view, and a repeated signal for the same widget is ignored.
void RemoteScreen::adopt() {
  QWidget* screen = model_.screenWidget();
  if (screen == nullptr || screen == hosted_) return;
  hosted_ = screen;
  screen->setParent(this);
  screen->setGeometry(rect());
  // Qt hides a widget when its parent changes, so it has to be shown again.
  screen->show();
}

void RemoteScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The hosted widget may have been moved to another parent since; its size is then no longer set
  // from here.
  if (hosted_ && hosted_->parent() == this) hosted_->setGeometry(rect());
}
