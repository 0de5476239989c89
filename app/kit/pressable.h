#pragma once
// Keyboard and assistive access for controls that are painted by hand instead of being stock
// widgets: reachable with Tab, operated with Space and Return, drawn with a focus ring, and known
// to screen readers by name and role with a press action — as Qt's own buttons are.

#include <QAccessible>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

namespace pressable {

// Makes `widget` focusable and describes it to assistive technology as `role`. Its press action
// invokes the widget's invokable `activate()` slot; its selected state reads the boolean property
// "selected" when the widget has one.
void install(QWidget* widget, QAccessible::Role role);

// Space, Return and Enter: the keys that press a focused control.
bool isActivationKey(const QKeyEvent* event);

// The ring a focused control draws around itself (inside `area`).
void paintFocusRing(QPainter& painter, const QRectF& area, qreal radius);

// Moves the keyboard focus to the next (`step` 1) or previous (-1) sibling of `widget` of the same
// class that is shown and focusable, and returns it; nothing at either end.
QWidget* focusSibling(QWidget* widget, int step);

}  // namespace pressable
