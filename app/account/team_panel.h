#pragma once
// The company's team for managers: members with their role and status, invitations, blocking, and
// (for the platform's owner) a reset of a member's access that hands back a new invitation code.

#include <QPointer>
#include <QWidget>
#include <optional>

#include "account/widgets.h"
#include "foundation/records.h"
#include "kit/environment.h"

class AccountStore;
class GlassField;
class QButtonGroup;
class QLabel;
#include <QMessageBox>
class QVBoxLayout;

class InviteSheet : public account::Sheet {
  Q_OBJECT
 public:
  explicit InviteSheet(AccountStore& account, QWidget* parent = nullptr);

  bool canSubmit() const;
  void submit();
  const QString& role() const { return role_; }
  void setRole(const QString& role);
  const std::optional<QString>& code() const { return code_; }
  GlassField* emailField() const { return email_; }
  GlassField* orgField() const { return org_; }
  QPushButton* submitButton() const { return submit_; }
  QLabel* errorLabel() const { return error_; }
  QLabel* codeLabel() const { return codeLabel_; }
  QPushButton* copyButton() const { return copy_; }

 private:
  void refresh();
  void showResult(const QString& code);

  AccountStore& account_;
  QString role_ = QStringLiteral("tecnico");
  std::optional<QString> code_;
  QWidget* form_;
  QWidget* result_ = nullptr;
  QVBoxLayout* column_;
  GlassField* email_;
  GlassField* org_ = nullptr;
  QButtonGroup* roles_;
  QLabel* error_;
  QPushButton* submit_;
  QLabel* codeLabel_ = nullptr;
  QPushButton* copy_ = nullptr;
};

class TeamPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TeamPanel(const MainEnvironment& env, QWidget* parent = nullptr);
  ~TeamPanel() override;

  struct Pending {
    QString email;
    QString code;
  };

  void startInvite();
  void askReset(const cloud::Member& member);
  void confirmReset();
  const std::optional<cloud::Member>& resetting() const { return resetting_; }
  const std::optional<Pending>& newInvite() const { return newInvite_; }
  InviteSheet* inviteSheet() const { return invite_; }
  QMessageBox* resetDialog() const { return resetDialog_; }
  QMessageBox* inviteAlert() const { return alert_; }
  QLabel* errorLine() const { return errorText_; }
  QList<QWidget*> memberRows() const;

  // The row icon and role word of a role; the colour of a status.
  static QString roleSymbol(const QString& role);
  static QString roleWord(const QString& role);
  static QColor statusColor(const QString& status);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void redraw();
  void redrawError();
  QWidget* memberRow(const cloud::Member& member);
  void showNewInvite(const QString& email, const QString& code);

  AccountStore& account_;
  QLabel* subtitle_;
  QWidget* errorLine_;
  QLabel* errorText_;
  QWidget* listHost_;
  QVBoxLayout* list_;
  QList<QWidget*> rows_;
  bool inviting_ = false;
  std::optional<cloud::Member> resetting_;
  std::optional<Pending> newInvite_;
  QPointer<InviteSheet> invite_;
  QPointer<QMessageBox> resetDialog_;
  QPointer<QMessageBox> alert_;
};
