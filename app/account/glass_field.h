#pragma once
// The labelled text entry of the account views: an upper-case label in a fixed column and a
// borderless entry on a dark rounded box whose border lights up while the entry has the focus. The
// caller owns the value: it reads `text()` and listens to `textChanged`.

#include <QLineEdit>
#include <QWidget>

class QLabel;

class GlassField : public QWidget {
  Q_OBJECT
 public:
  GlassField(const QString& title, const QString& placeholder = {}, bool secure = false,
             QWidget* parent = nullptr);

  QString text() const;
  void setText(const QString& text);
  QLineEdit* entry() const { return entry_; }
  QString label() const;
  // The width of the label column.
  int labelWidth() const;
  // Gives the fields of one form one label column, as wide as the widest label needs.
  static void alignLabels(const QList<GlassField*>& fields);
  bool focused() const { return focused_; }
  // The border as drawn now: 1.5 with the violet-to-pink gradient while focused, else 1.
  qreal borderWidth() const { return focused_ ? 1.5 : 1.0; }

 signals:
  void textChanged(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* label_;
  QLineEdit* entry_;
  bool focused_ = false;
};
