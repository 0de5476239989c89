#pragma once
// The sign-in view: e-mail and password (or an invitation code and a new password on first
// access), then the authenticator code, with the set-up QR image when the server asks for it. All
// server work is the account store's; the panel keeps only what the user types.

#include <QPointer>
#include <QWidget>

#include "kit/environment.h"

class AccountStore;
class GlassField;
class PrimaryButton;
class QLabel;
class QPushButton;
class QStackedLayout;
class QToolButton;
namespace account {
class Spinner;
class StatusLine;
}  // namespace account

class LoginPanel : public QWidget {
  Q_OBJECT
 public:
  explicit LoginPanel(const MainEnvironment& env, QWidget* parent = nullptr);

  // The form may be submitted (the primary button's rule, without the busy flag).
  bool ready() const;
  bool firstAccess() const { return firstAccess_; }
  void submit();

 private:
  void buildCredentials(QWidget* page);
  void rebuildCodeStep();
  void showStage();
  void setFirstAccess(bool on);
  void refreshForm();
  void refreshMessages();
  void codeEdited(const QString& text);

  AccountStore& account_;
  bool firstAccess_ = false;

  QStackedLayout* steps_;
  QWidget* checkingPage_;
  QWidget* credentialsPage_;
  QWidget* codePage_;

  QLabel* title_;
  QLabel* subtitle_;
  GlassField* email_;
  GlassField* password_;
  GlassField* invite_;
  GlassField* newPassword_;
  GlassField* confirm_;
  PrimaryButton* primary_;
  account::Spinner* buttonSpinner_;
  account::StatusLine* credentialsMessage_;
  QToolButton* modeSwitch_;

  QPointer<GlassField> code_;
  QPointer<account::StatusLine> codeMessage_;
  bool filtering_ = false;
};
