#include "account/machine_views.h"

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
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

QString platformSymbol(const std::optional<QString>& platform) {
  return platform && *platform == QLatin1String("darwin") ? QStringLiteral("laptopcomputer")
                                                          : QStringLiteral("desktopcomputer");
}

// The square platform tile with the online dot at its lower trailing corner.
class PlatformTile : public QWidget {
 public:
  PlatformTile(QString symbol, bool online, QWidget* parent)
      : QWidget(parent), symbol_(std::move(symbol)), online_(online) {
    setObjectName(QStringLiteral("symbol:") + symbol_);
    setFixedSize(36, 36);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::white(0.08));
    painter.drawRoundedRect(QRectF(0, 0, 32, 32), 9, 9);
    painter.drawPixmap(QPointF(8, 8), Symbols::pixmap(symbol_, Qt::white, 16, devicePixelRatioF()));
    const QRectF dot(32 - 9 + 2, 32 - 9 + 2, 9, 9);
    painter.setBrush(online_ ? Theme::mint() : Theme::faint());
    painter.drawEllipse(dot);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Theme::base(), 2));
    painter.drawEllipse(dot.adjusted(1, 1, -1, -1));
  }

 private:
  QString symbol_;
  bool online_;
};

// The capsule of the connect button: the gradient while online, a faint tint while offline.
class ConnectButton : public QPushButton {
 public:
  explicit ConnectButton(QWidget* parent) : QPushButton(L("Conectar"), parent) {
    setObjectName(QStringLiteral("connect"));
    setFont(Type::font(11.5, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    const QFontMetrics metrics(font());
    setFixedSize(metrics.horizontalAdvance(text()) + 20, metrics.height() + 10);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    painter.setPen(Qt::NoPen);
    if (isEnabled()) {
      QLinearGradient fill(box.topLeft(), box.topRight());
      fill.setColorAt(0, Theme::violet());
      fill.setColorAt(1, Theme::pink());
      painter.setBrush(fill);
    } else {
      painter.setBrush(Theme::white(0.08));
    }
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(isEnabled() ? QColor(Qt::white) : Theme::faint());
    painter.setFont(font());
    painter.drawText(box, Qt::AlignCenter, text());
  }
};

QFont monoDigits(qreal size) {
  return Type::font(size, QFont::Medium);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row

QWidget* MachineRow::chip(const QString& key, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(L(key), parent);
  label->setObjectName(QStringLiteral("chip"));
  label->setFont(Type::font(9.5, QFont::DemiBold));
  QColor fill = color;
  fill.setAlphaF(0.18);
  label->setStyleSheet(
      QStringLiteral("QLabel { color: %1; background: %2; border-radius: 7px; padding: 1px 6px; }")
          .arg(color.name(), fill.name(QColor::HexArgb)));
  return label;
}

MachineRow::MachineRow(const cloud::Machine& machine, bool selected, std::function<void()> select,
                       std::function<void()> connect, QWidget* parent)
    : QWidget(parent),
      machine_(machine),
      selected_(selected),
      select_(std::move(select)),
      connectAction_(std::move(connect)) {
  account::loadSymbols();
  setObjectName(QStringLiteral("MachineRow:") + machine.id);
  setAttribute(Qt::WA_Hover);
  pressable::install(this, QAccessible::ListItem);
  setAccessibleName(machines::title(machine));
  setAccessibleDescription(Format::grouped(machine.id, 3) + QStringLiteral(" · ") +
                           L(machine.online ? "Online" : "Offline"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 7, 12, 7);
  row->setSpacing(12);
  row->addWidget(new PlatformTile(platformSymbol(machine.platform), machine.online, this));

  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  auto* title = account::label(machines::title(machine), 13, QFont::DemiBold, Qt::white, this);
  title->setObjectName(QStringLiteral("title"));
  column->addWidget(title);
  auto* idLine = new QHBoxLayout;
  idLine->setSpacing(6);
  auto* id = account::label(Format::grouped(machine.id, 3), 11, QFont::Normal, Theme::muted(), this);
  id->setObjectName(QStringLiteral("id"));
  id->setFont(monoDigits(11));
  idLine->addWidget(id);
  if (machine.outdated.value_or(false)) {
    chip_ = QStringLiteral("atualizando");
    idLine->addWidget(chip(chip_, Theme::orange(), this));
  } else if (machine.installed.value_or(false)) {
    chip_ = QStringLiteral("instalada");
    idLine->addWidget(chip(chip_, Theme::cyan(), this));
  }
  idLine->addStretch(1);
  column->addLayout(idLine);
  row->addLayout(column, 1);
  row->addSpacing(8);

  if (account::knownDate(machine.lastAccess)) {
    lastAccess_ = account::relativeTime(*machine.lastAccess);
    auto* when = account::label(lastAccess_, 11, QFont::Normal, Theme::faint(), this);
    when->setObjectName(QStringLiteral("lastAccess"));
    row->addWidget(when);
  }
  connect_ = new ConnectButton(this);
  connect_->setEnabled(machine.online);
  // Return on the row connects; a hidden button in every row would only lengthen the Tab walk.
  connect_->setFocusPolicy(Qt::NoFocus);
  // Kept in the layout at all times, so the row never shifts when it shows.
  auto* effect = new QGraphicsOpacityEffect(connect_);
  connect_->setGraphicsEffect(effect);
  row->addWidget(connect_);
  QObject::connect(connect_, &QPushButton::clicked, this, [this] {
    if (connectAction_) connectAction_();
  });
  updateConnectLook();
}

void MachineRow::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  updateConnectLook();
  update();
}

qreal MachineRow::connectOpacity() const {
  return hover_ || selected_ ? 1.0 : 0.0001;
}

void MachineRow::updateConnectLook() {
  static_cast<QGraphicsOpacityEffect*>(connect_->graphicsEffect())->setOpacity(connectOpacity());
}

void MachineRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = selected_ ? Theme::violet() : Theme::white(hover_ ? 0.08 : 0.045);
  if (selected_) fill.setAlphaF(0.22);
  QColor border = selected_ ? Theme::violet() : Theme::stroke();
  border.setAlphaF(selected_ ? 0.7 : border.alphaF() * 0.5);
  painter.setPen(QPen(border, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, 12, 12);
  if (keyboardFocus_) pressable::paintFocusRing(painter, rect(), 12);
}

void MachineRow::activate() {
  if (select_) select_();
}

void MachineRow::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    switch (event->key()) {
      case Qt::Key_Space:
        return activate();
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // As a double click: connect to a machine that is online.
        if (machine_.online && connectAction_) connectAction_();
        return;
      case Qt::Key_Up:
      case Qt::Key_Down:
        // As in a list: the neighbour becomes the selected machine.
        if (auto* next = qobject_cast<MachineRow*>(
                pressable::focusSibling(this, event->key() == Qt::Key_Down ? 1 : -1))) {
          if (!next->selected()) next->activate();
        }
        return;
      default:
        break;
    }
  }
  QWidget::keyPressEvent(event);
}

void MachineRow::focusInEvent(QFocusEvent* event) {
  keyboardFocus_ = event->reason() != Qt::MouseFocusReason;
  update();
  QWidget::focusInEvent(event);
}

void MachineRow::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  update();
  QWidget::focusOutEvent(event);
}

void MachineRow::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  hover_ = true;
  updateConnectLook();
  update();
}

void MachineRow::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hover_ = false;
  updateConnectLook();
  update();
}

void MachineRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && select_) select_();
  QWidget::mousePressEvent(event);
}

void MachineRow::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && machine_.online && connectAction_) connectAction_();
}

// ---------------------------------------------------------------------------------------------
// Detail

QWidget* MachineDetail::info(const QString& label, const QString& value, const std::optional<QString>& copy) {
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
  shown->setText(shown->fontMetrics().elidedText(value, Qt::ElideMiddle, copy ? 140 : 168));
  shown->setToolTip(value);
  line->addWidget(shown);
  if (copy) {
    auto* button = account::plainButton({}, QStringLiteral("doc.on.doc"), 12, Theme::faint(), row);
    button->setObjectName(QStringLiteral("copy"));
    button->setToolTip(L("Copiar ID"));
    const QString text = *copy;
    connect(button, &QToolButton::clicked, button, [text] {
      QApplication::clipboard()->clear();
      QApplication::clipboard()->setText(text);
    });
    line->addWidget(button);
  }
  return row;
}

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
  if (machine.previous && !machine.previous->isEmpty())
    column->addWidget(info(QStringLiteral("Reinstalada"),
                           L("ID antigo ") + Format::grouped(machine.previous->last(), 3), std::nullopt));
  if (account::knownDate(machine.lastAccess)) {
    column->addWidget(
        info(QStringLiteral("Último acesso"), account::dateTime(*machine.lastAccess), std::nullopt));
    column->addWidget(
        info(QStringLiteral("Por"), machine.lastBy.value_or(QStringLiteral("—")), std::nullopt));
  }

  auto* connectButton = new PrimaryButton(L("Conectar"), PrimaryButtonStyle(), content);
  connectButton->setObjectName(QStringLiteral("connect"));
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
    accesses_.append(L("Nenhum acesso registrado."));
    lines->addWidget(account::label(accesses_.last(), 11.5, QFont::Normal, Theme::faint(), list));
  }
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
  lines->addStretch(1);
  auto* scroll = new QScrollArea(content);
  scroll->setWidget(list);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  account::styleScroll(scroll);
  list->setAutoFillBackground(false);
  column->addWidget(scroll, 1);

  outer->addWidget(glass(content, 16));
}

// ---------------------------------------------------------------------------------------------
// Access log

AuditList::Line AuditList::lineFor(const cloud::AuditEvent& event, const QHash<QString, QString>& names) {
  Line line;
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
  if (event.seconds) line.first += QStringLiteral(" · ") + Format::duration(*event.seconds);
  QStringList second;
  if (event.device) {
    const QString name = names.value(*event.device);
    second.append(name.isEmpty() ? Format::grouped(*event.device, 3) : name);
  }
  second.append(QStringLiteral("IP ") + event.ip);
  line.second = second.join(QStringLiteral(" · "));
  line.time = account::dateTime(event.time);
  return line;
}

AuditList::AuditList(const QList<cloud::AuditEvent>& events, const QHash<QString, QString>& names,
                     QWidget* parent)
    : QWidget(parent) {
  account::loadSymbols();
  setObjectName(QStringLiteral("AuditList"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* list = new QWidget;
  list->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(14, 12, 14, 12);
  rows->setSpacing(10);
  for (const cloud::AuditEvent& event : events) {
    const Line line = lineFor(event, names);
    lines_.append(line);
    auto* row = new QWidget(list);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    h->addWidget(account::symbol(line.symbol, line.color, 16, row));
    auto* two = new QVBoxLayout;
    two->setSpacing(1);
    two->addWidget(account::label(line.first, 12, QFont::Medium, Qt::white, row));
    two->addWidget(account::label(line.second, 11, QFont::Normal, Theme::muted(), row));
    h->addLayout(two, 1);
    h->addWidget(account::label(line.time, 11, QFont::Normal, Theme::faint(), row));
    rows->addWidget(row);
  }
  rows->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidget(list);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  account::styleScroll(scroll);
  outer->addWidget(glass(scroll, 16));
}
