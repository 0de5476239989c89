/*
 * Gives hand-painted widgets the keyboard and screen reader behaviour of a button. install()
 * stores the role as a dynamic property on the widget; when Qt later asks for an accessible
 * interface, the factory reads that property back and answers only for widgets that carry it. The
 * key test, the focus ring and the move to a sibling keep no state and are meant to be called from
 * the widget's own event handlers.
 */
#include "kit/pressable.h"

#include <QAccessibleWidget>
#include <QVariant>

#include "kit/theme.h"

namespace {

const char* const kRoleProperty = "pressableRole";

class PressableAccessible final : public QAccessibleWidget {
 public:
  PressableAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {
    addControllingSignal(QStringLiteral("clicked()"));
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const QVariant selected = widget()->property("selected");
    if (selected.isValid()) {
      state.selectable = true;
      state.selected = selected.toBool();
    }
    return state;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) QMetaObject::invokeMethod(widget(), "activate");
  }
};

QAccessibleInterface* pressableFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  const QVariant role = widget->property(kRoleProperty);
  // Null leaves the object to Qt's other ways of finding an interface, so widgets without the
  // property keep their usual description.
  if (!role.isValid()) return nullptr;
  return new PressableAccessible(widget, static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

namespace pressable {

void install(QWidget* widget, QAccessible::Role role) {
  // The static initialiser runs once per process, so the factory is registered a single time
  // however many widgets come here.
  static const bool installed = (QAccessible::installFactory(&pressableFactory), true);
  (void)installed;
  widget->setProperty(kRoleProperty, static_cast<int>(role));
  widget->setFocusPolicy(Qt::StrongFocus);
}

bool isActivationKey(const QKeyEvent* event) {
  // Enter on the number pad carries the keypad flag, so that one is let through; Shift+Space or
  // Ctrl+Return is refused.
  if (event->modifiers() & ~Qt::KeypadModifier) return false;
  return event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

void paintFocusRing(QPainter& painter, const QRectF& area, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QColor ring = Theme::violet();
  ring.setAlphaF(0.9);
  painter.setPen(QPen(ring, 1.5));
  painter.setBrush(Qt::NoBrush);
  // Half of the 1.5 pen width is 0.75, so the inset keeps the whole stroke inside the area.
  painter.drawRoundedRect(area.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  painter.restore();
}

QWidget* focusSibling(QWidget* widget, int step) {
  QWidget* parent = widget->parentWidget();
  if (parent == nullptr) return nullptr;
  QList<QWidget*> peers;
  for (QObject* child : parent->children()) {
    auto* peer = qobject_cast<QWidget*>(child);
    if (peer && peer->metaObject() == widget->metaObject() && peer->isVisible() &&
        peer->focusPolicy() != Qt::NoFocus)
      peers.append(peer);
  }
  // Top to bottom as laid out, whatever order they were made in.
  std::sort(peers.begin(), peers.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  const qsizetype at = peers.indexOf(widget) + step;
  if (at < 0 || at >= peers.size()) return nullptr;
  peers[at]->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return peers[at];
}

}  // namespace pressable
