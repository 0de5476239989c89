#pragma once
// The page for controlling another computer: its 12-digit ID and 8-digit password, typed or pasted,
// then "Conectar" hands the settings to the session store and opens a session window.

#include <QLabel>
#include <QLineEdit>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "kit/environment.h"

class PrimaryButton;

// A digits-only field that shows its digits in groups.
class DigitField : public QWidget {
  Q_OBJECT
 public:
  using Overflow = std::function<void(const QString& digits)>;

  DigitField(QString title, QString placeholder, int length, int group, Overflow onOverflow = {},
             QWidget* parent = nullptr);

  const QString& digits() const { return digits_; }
  // Stores and shows new digits (the owner's side of the binding).
  void setDigits(const QString& digits);
  QLineEdit* editor() const { return editor_; }
  bool focused() const { return editor_->hasFocus(); }

 signals:
  void digitsChanged(const QString& digits);
  void returnPressed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void edited(const QString& text);
  void show(int digitsBeforeCursor);

  QString digits_;
  qreal highlight_ = 0;  // 0: resting border, 1: focused border
  QVariantAnimation highlightAnimation_;
  int length_;
  int group_;
  Overflow onOverflow_;
  QLineEdit* editor_;
};

class ControlPanel : public QWidget {
 public:
  enum class Field { id, code };

  explicit ControlPanel(const MainEnvironment& env, QWidget* parent = nullptr);

  bool configured() const;
  bool ready() const;
  void connectSession();
  void pressReturn();

  const QString& computerID() const { return computerID_; }
  const QString& code() const { return code_; }
  const std::optional<QString>& error() const { return error_; }
  std::optional<Field> focus() const;
  DigitField* idField() const { return idField_; }
  DigitField* codeField() const { return codeField_; }
  PrimaryButton* connectButton() const { return button_; }
  QLabel* statusText() const { return statusText_; }
  QString statusSymbol() const { return statusSymbol_; }
  QColor statusColour() const { return statusColour_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void setComputerID(const QString& id);
  void setCode(const QString& code);
  void setError(std::optional<QString> error);
  void refresh();

  MainEnvironment env_;
  QString computerID_;
  QString code_;
  std::optional<QString> error_;
  DigitField* idField_;
  DigitField* codeField_;
  PrimaryButton* button_;
  QLabel* statusIcon_;
  QLabel* statusText_;
  QString statusSymbol_;
  QColor statusColour_;
};
