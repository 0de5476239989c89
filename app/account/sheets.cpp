/*
 * Builds the two dialogs for a machine, one that collects a password and one that edits its name,
 * and reads and writes the stored choice that presets the remember box. Each constructor lays out
 * its widgets in a column, ends with a shared row of cancel and confirm buttons, and wires the
 * confirm button to a callback given by the caller. The sheets do no connecting or renaming
 * themselves: the entered text leaves only through that callback, while cancelling rejects the
 * dialog without calling it.
 */
#include "account/sheets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "account/glass_field.h"
#include "account/helpers.h"
#include "account/widgets.h"
#include "control/settings.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "kit/theme.h"

namespace account {
bool rememberMachineCodes() {
  return defaults::flag(QSettings(), defaults::rememberMachineCodes, true);
}
void setRememberMachineCodes(bool on) {
  QSettings().setValue(defaults::rememberMachineCodes, on);
}
}  // namespace account

namespace {

// "Cancelar" on the left (Escape), the confirming button on the right (Return).
QHBoxLayout* buttonRow(QDialog* sheet, QPushButton* confirm) {
  auto* row = new QHBoxLayout;
  auto* cancel = account::sheetButton(L("Cancelar"), sheet, false);
  cancel->setObjectName(QStringLiteral("cancel"));
  // Push buttons in a QDialog are auto-default unless told otherwise, so without this Return would
  // press Cancel whenever it had the focus.
  cancel->setAutoDefault(false);
  QObject::connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
  row->addWidget(cancel);
  row->addStretch(1);
  confirm->setDefault(true);
  row->addWidget(confirm);
  return row;
}

}  // namespace

ConnectSheet::ConnectSheet(const cloud::Machine& machine,
                           std::function<void(const QString&, bool)> connectAction, QWidget* parent)
    : Sheet(400, parent), machine_(machine) {
  setObjectName(QStringLiteral("ConnectSheet"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* title = account::label(machines::title(machine), 16, QFont::Bold, Qt::white, this);
  title->setObjectName(QStringLiteral("title"));
  column->addWidget(title);
  auto* hint = account::label(QStringLiteral("ID ") + Format::grouped(machine.id, 3) +
                                  L(" · digite a senha que aparece no computador."),
                              12, QFont::Normal, Theme::muted(), this);
  hint->setObjectName(QStringLiteral("hint"));
  hint->setWordWrap(true);
  column->addWidget(hint);
  password_ = new GlassField(QStringLiteral("Senha"), QStringLiteral("0000 0000"), false, this);
  column->addWidget(password_);
  remember_ = new QCheckBox(L("Lembrar a senha neste computador"), this);
  remember_->setObjectName(QStringLiteral("remember"));
  remember_->setFont(Type::font(11.5));
  account::setColor(remember_, Theme::muted());
  remember_->setToolTip(
      L("Fica no chaveiro do sistema. Da próxima vez, Conectar entra direto; se a senha mudar no "
        "computador, ela é esquecida."));
  // Set before the signal is connected, so showing the stored choice does not write it back.
  remember_->setChecked(account::rememberMachineCodes());
  // The choice is stored at the moment of the click, so it stays changed even if the sheet is then
  // cancelled.
  connect(remember_, &QCheckBox::toggled, this, [](bool on) { account::setRememberMachineCodes(on); });
  column->addWidget(remember_, 0, Qt::AlignLeft);
  connect_ = account::sheetButton(L("Conectar"), this, true);
  connect_->setObjectName(QStringLiteral("confirm"));
  connect_->setEnabled(false);
  column->addLayout(buttonRow(this, connect_));

  connect(password_, &GlassField::textChanged, this, [this](const QString& text) {
    // Replacing the text below can raise textChanged again from inside this handler; the flag
    // makes that nested call return at once, and the outer call goes on to update the button.
    if (filtering_) return;
    const QString digits = account::decimalDigits(text, 8);
    filtering_ = true;
    if (digits != text) password_->setText(digits);
    filtering_ = false;
    // Reads the field again rather than the typed text, so the button follows what is left after
    // filtering: seven characters keep it disabled, eight enable it.
    connect_->setEnabled(password_->text().size() == 8);
  });
  connect(connect_, &QPushButton::clicked, this, [this, connectAction] {
    // The length is tested again at the click, so the callback never receives a password of
    // another length. The lambda holds its own copy of the callback, because the constructor's
    // parameter is gone by then.
    if (password_->text().size() == 8) connectAction(password_->text(), remember_->isChecked());
  });
  password_->setFocus();
}

RenameSheet::RenameSheet(const cloud::Machine& machine, std::function<void(const QString&)> save,
                         QWidget* parent)
    : Sheet(400, parent), machine_(machine) {
  setObjectName(QStringLiteral("RenameSheet"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->addWidget(account::label(L("Nome da máquina"), 16, QFont::Bold, Qt::white, this));
  name_ = new GlassField(QStringLiteral("Nome"), QStringLiteral("Ex.: Recepção 01"), false, this);
  name_->setText(machine.name);
  column->addWidget(name_);
  save_ = account::sheetButton(L("Salvar"), this, true);
  save_->setObjectName(QStringLiteral("confirm"));
  column->addLayout(buttonRow(this, save_));
  // The name is passed on as it stands, even when empty or unchanged, so any trimming or checking
  // is up to the callback.
  connect(save_, &QPushButton::clicked, this, [this, save] { save(name_->text()); });
  name_->setFocus();
}
