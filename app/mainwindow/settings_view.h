#pragma once
// The settings window's content: the relay address and access key, whether the key is kept in the
// keyring, and whether AI tools may use the open sessions (offered only when the cloud allows it).

#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include "kit/environment.h"

class QCheckBox;

class SettingsView : public QWidget {
 public:
  explicit SettingsView(const MainEnvironment& env, QWidget* parent = nullptr);

  QLineEdit* relayField() const { return relay_; }
  QLineEdit* keyField() const { return key_; }
  QCheckBox* saveKeySwitch() const { return saveKey_; }
  QCheckBox* cliSwitch() const { return cli_; }
  QLabel* aiUnavailable() const { return aiUnavailable_; }
  bool cloudAllowsAI() const { return cloudAllowsAI_; }
  // Permission checks started so far.
  int checks() const { return checks_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void keyChanged();
  void saveKeyToggled(bool on);
  void checkPermission();
  void setCloudAllowsAI(bool allowed);
  QString permissionToken() const;

  MainEnvironment env_;
  QLineEdit* relay_;
  QLineEdit* key_;
  QCheckBox* saveKey_;
  QCheckBox* cli_;
  QLabel* aiUnavailable_;
  bool cloudAllowsAI_ = false;
  bool shown_ = false;
  quint64 generation_ = 0;
  QString checkedToken_;
  QString checkedRelay_;
  bool checkedOnce_ = false;
  int checks_ = 0;
};
