#pragma once
// An on/off switch drawn as a pill with a sliding knob, tinted when on.

#include <QAbstractButton>
#include <QColor>

class Toggle : public QAbstractButton {
 public:
  explicit Toggle(QColor tint, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {42, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor tint_;
};
