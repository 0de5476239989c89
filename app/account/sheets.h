#pragma once
// The machine list's two small sheets: the password to connect with (remembered or not) and a new
// name. Neither closes itself on its confirming button: the panel's handler removes it.

#include <functional>

#include "account/widgets.h"
#include "foundation/records.h"

class GlassField;
class QCheckBox;

class ConnectSheet : public account::Sheet {
  Q_OBJECT
 public:
  ConnectSheet(const cloud::Machine& machine, std::function<void(const QString& code, bool remember)> connect,
               QWidget* parent = nullptr);
  const cloud::Machine& machine() const { return machine_; }
  GlassField* passwordField() const { return password_; }
  QCheckBox* rememberBox() const { return remember_; }
  QPushButton* connectButton() const { return connect_; }

 private:
  cloud::Machine machine_;
  GlassField* password_;
  QCheckBox* remember_;
  QPushButton* connect_;
  bool filtering_ = false;
};

class RenameSheet : public account::Sheet {
  Q_OBJECT
 public:
  RenameSheet(const cloud::Machine& machine, std::function<void(const QString& name)> save,
              QWidget* parent = nullptr);
  const cloud::Machine& machine() const { return machine_; }
  GlassField* nameField() const { return name_; }
  QPushButton* saveButton() const { return save_; }

 private:
  cloud::Machine machine_;
  GlassField* name_;
  QPushButton* save_;
};

namespace account {
// The "rememberMachineCodes" user default: on unless stored off.
bool rememberMachineCodes();
void setRememberMachineCodes(bool on);
}  // namespace account
