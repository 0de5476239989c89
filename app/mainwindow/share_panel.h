#pragma once
// The page that shares this computer: the embedded agent's state as an orb and a title, this
// computer's ID and password with copy buttons, the switch that allows access, and one status line
// that also carries the approval prompt. Everything shown comes from the agent controller.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <chrono>
#include <optional>

#include "control/phase.h"
#include "kit/environment.h"

class Orb;
class PrimaryButton;
class Toggle;
class QVBoxLayout;

// The small square button of the copy and new-password actions.
class IconButton : public QAbstractButton {
 public:
  IconButton(QString symbol, QString tip, QWidget* parent = nullptr);
  void setSymbol(const QString& symbol);
  const QString& symbol() const { return symbol_; }
  bool hovered() const { return hover_; }
  QSize sizeHint() const override { return {30, 30}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString symbol_;
  bool hover_ = false;
};

class CredentialRow : public QWidget {
 public:
  // How long the check mark stays after a copy; tests shorten it.
  static std::chrono::milliseconds& copiedFor();

  CredentialRow(QString label, QString placeholder, QWidget* accessory, QWidget* parent = nullptr);
  void setValue(std::optional<QString> value, bool dimmed);
  const std::optional<QString>& value() const { return value_; }
  bool dimmed() const { return dimmed_; }
  bool copied() const { return copied_; }
  QLabel* valueLabel() const { return valueLabel_; }
  IconButton* copyButton() const { return copy_; }
  void copy();

 private:
  void refresh();
  QString placeholder_;
  std::optional<QString> value_;
  bool dimmed_ = false;
  bool copied_ = false;
  QLabel* valueLabel_;
  IconButton* copy_;
};

class AgentStatusLine : public QWidget {
 public:
  AgentStatusLine(AgentController& agent, QWidget* parent = nullptr);
  void setConfigured(bool configured);
  // The phase line's text now (empty while the approval prompt shows).
  QString text() const;
  QColor colour() const { return colour_; }
  QString symbol() const { return symbol_; }
  bool asking() const;
  PrimaryButton* allowButton() const { return allow_; }
  PrimaryButton* refuseButton() const { return refuse_; }
  QWidget* busyIndicator() const { return spinner_; }
  QLabel* textLabel() const { return text_; }
  void refresh();

 private:
  AgentController& agent_;
  bool configured_ = false;
  QColor colour_;
  QString symbol_;
  QWidget* line_;
  QLabel* icon_;
  QWidget* spinner_;
  QLabel* text_;
  QWidget* prompt_;
  PrimaryButton* allow_;
  PrimaryButton* refuse_;
};

class SharePanel : public QWidget {
 public:
  struct Look {
    QString title;
    QList<QColor> colors;
    QString symbol;
  };
  static Look lookFor(const Phase& phase);

  SharePanel(const MainEnvironment& env, QString relay, QWidget* parent = nullptr);
  void setRelay(const QString& relay);
  bool configured() const;

  Orb* orb() const { return orb_; }
  QLabel* title() const { return title_; }
  CredentialRow* idRow() const { return idRow_; }
  CredentialRow* passwordRow() const { return passwordRow_; }
  IconButton* newPasswordButton() const { return newPassword_; }
  Toggle* accessSwitch() const { return switch_; }
  AgentStatusLine* statusLine() const { return status_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  MainEnvironment env_;
  QString relay_;
  Orb* orb_;
  QLabel* title_;
  CredentialRow* idRow_;
  CredentialRow* passwordRow_;
  IconButton* newPassword_;
  Toggle* switch_;
  AgentStatusLine* status_;
};
