#pragma once
// Small pieces the account views share: labels in the kit's type and colours, a symbol image, plain
// text buttons, a spinner, and the dialog frame of the sheets.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

class QAbstractScrollArea;
class QScrollArea;

namespace account {

// Makes the views' own symbol images available (safe to call more than once).
void loadSymbols();

QLabel* label(const QString& text, qreal size, QFont::Weight weight, const QColor& color, QWidget* parent);
void setColor(QWidget* widget, const QColor& color);
QLabel* symbol(const QString& name, const QColor& color, qreal size, QWidget* parent);
// A borderless text button with an optional leading symbol.
QToolButton* plainButton(const QString& text, const QString& symbolName, qreal size, const QColor& color,
                         QWidget* parent);
// A small rounded button in the row actions' look.
QPushButton* smallButton(const QString& text, QWidget* parent, bool destructive = false);
// The buttons of the sheets and dialogs: the gradient one confirms, the plain one cancels or copies.
QPushButton* sheetButton(const QString& text, QWidget* parent, bool primary);

// A scroll area on the dark backdrop: no frame, no fill, a thin light scroll bar. Call it after
// setWidget.
void styleScroll(QScrollArea* scroll);
// The same for a list drawn by a delegate.
void styleList(QAbstractScrollArea* list);

// A turning arc.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  Spinner(qreal size, const QColor& color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor color_;
  QTimer timer_;
  int angle_ = 0;
};

// A symbol and a line of text under a form: the error in coral, or the quiet note in faint.
class StatusLine : public QWidget {
  Q_OBJECT
 public:
  explicit StatusLine(QWidget* parent = nullptr);
  void show(const std::optional<QString>& error, const QString& note, const QString& noteSymbol);
  QString text() const { return text_->text(); }
  bool isError() const { return error_; }

 private:
  QLabel* icon_;
  QLabel* text_;
  bool error_ = false;
};

// The frame of the small modal sheets: the kit's backdrop, dark, a fixed width.
class Sheet : public QDialog {
  Q_OBJECT
 public:
  Sheet(int width, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace account
