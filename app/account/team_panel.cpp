/*
 * Shows the team as a list of member rows and runs the dialogs that invite somebody or reset a
 * member's access, leaving the work itself to an `AccountStore`. Control goes one way round: a
 * button calls the store, and the page is rebuilt from the store's state when one of its change
 * signals arrives. The panel and the invitation sheet read the same error from the store, so both
 * follow `errorChanged`. Invitation codes come back through callbacks as optionals, and the code's
 * view opens only when one is present. The dialogs open without blocking, so their results are
 * handled in `finished`.
 */
#include "account/team_panel.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "account/glass_field.h"
#include "account/helpers.h"
#include "account/widgets.h"
#include "foundation/account_store.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/theme.h"

namespace {

// The role is compared with the stored role code, not with a translated word. An owner gets a
// company field in the invitation, a reset button on other members' rows and a different subtitle.
bool isOwner(const AccountStore& account) {
  return account.role() == QLatin1String("dono");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Invitation sheet

InviteSheet::InviteSheet(AccountStore& account, QWidget* parent) : Sheet(460, parent), account_(account) {
  // Builds the form first and wires `errorChanged` last, because `refresh` uses `submit_` and
  // `error_`, which are created near the end. The result page is not built here; `showResult` adds
  // it to the same column later.
  setObjectName(QStringLiteral("InviteSheet"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(24, 24, 24, 24);
  column_->setSpacing(14);
  column_->addWidget(account::label(L("Convidar para o Tembrix Remote"), 18, QFont::Bold, Qt::white, this));

  form_ = new QWidget(this);
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(14);
  email_ = new GlassField(QStringLiteral("E-mail"), QStringLiteral("tecnico@empresa.com.br"), false, form_);
  form->addWidget(email_);
  connect(email_, &GlassField::textChanged, this, &InviteSheet::refresh);
  // Only an owner can name another company. For everyone else `org_` is not created here, which is
  // why later uses test it for null.
  if (isOwner(account_)) {
    org_ = new GlassField(QStringLiteral("Empresa"), QStringLiteral("Nome da empresa cliente"), false, form_);
    // Filled before `textChanged` is connected: the other way round, this call could run `refresh`
    // while `submit_` and `error_` do not exist yet.
    org_->setText(account_.org());
    form->addWidget(org_);
    connect(org_, &GlassField::textChanged, this, &InviteSheet::refresh);
  }
  auto* roleRow = new QHBoxLayout;
  roleRow->addWidget(account::label(L("Papel"), 12, QFont::Medium, Theme::muted(), form_));
  roles_ = new QButtonGroup(this);
  // Each entry pairs the visible label, translated when the button is made, with the role code
  // that is sent to the store. The position in this list is also the button's ID in `roles_`.
  const QList<QPair<const char*, QString>> choices = {{"Técnico", QStringLiteral("tecnico")},
                                                      {"Administrador da empresa", QStringLiteral("admin")}};
  auto* segments = new QWidget(form_);
  segments->setStyleSheet(QStringLiteral(
      "QPushButton { color: rgba(255,255,255,168); background: rgba(255,255,255,14); border: 1px solid "
      "rgba(255,255,255,30); padding: 5px 12px; }"
      "QPushButton:checked { color: white; background: rgba(122,92,255,110); }"));
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(0, 0, 0, 0);
  segmentRow->setSpacing(0);
  for (int i = 0; i < choices.size(); ++i) {
    auto* choice = new QPushButton(L(choices[i].first), segments);
    choice->setObjectName(QStringLiteral("role:") + choices[i].second);
    choice->setCheckable(true);
    // In a dialog, push buttons are auto-default unless told otherwise, so Return on a focused
    // role segment would press that segment instead of submitting the form.
    choice->setAutoDefault(false);
    roles_->addButton(choice, i);
    segmentRow->addWidget(choice);
  }
  roles_->button(0)->setChecked(true);
  // `choices` is captured by value because the list is local to the constructor. A click on the
  // second segment gives ID 1, hence "admin".
  connect(roles_, &QButtonGroup::idClicked, this, [this, choices](int id) { role_ = choices[id].second; });
  roleRow->addWidget(segments);
  roleRow->addStretch(1);
  form->addLayout(roleRow);
  error_ = account::label({}, 12, QFont::Normal, Theme::coral(), form_);
  error_->setObjectName(QStringLiteral("error"));
  error_->setWordWrap(true);
  form->addWidget(error_);
  auto* buttons = new QHBoxLayout;
  auto* cancel = account::sheetButton(L("Cancelar"), form_, false);
  cancel->setObjectName(QStringLiteral("cancel"));
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  submit_ = account::sheetButton(L("Gerar convite"), form_, true);
  submit_->setObjectName(QStringLiteral("submit"));
  submit_->setDefault(true);
  connect(submit_, &QPushButton::clicked, this, &InviteSheet::submit);
  buttons->addWidget(submit_);
  form->addLayout(buttons);
  column_->addWidget(form_);

  connect(&account_, &AccountStore::errorChanged, this, &InviteSheet::refresh);
  // Drops an error left in the store by an earlier action, so the sheet does not open showing it.
  // The `refresh` that follows sets the initial button and error state whether or not a signal was
  // sent.
  account_.setError(std::nullopt);
  refresh();
  email_->setFocus();
}

// Checking a button from code does not emit `idClicked`, so `role_` has to be set here as well. A
// value other than "admin" checks the first segment, while `role_` keeps exactly the string given.
void InviteSheet::setRole(const QString& role) {
  role_ = role;
  roles_->button(role == QLatin1String("admin") ? 1 : 0)->setChecked(true);
}

// The address only has to contain an at sign; nothing more is checked here. An owner must also
// give a company that is more than blanks, while other users need no company entry because the
// account's own is used.
bool InviteSheet::canSubmit() const {
  if (!email_->text().contains(QLatin1Char('@'))) return false;
  if (!isOwner(account_)) return true;
  // Blanks and tabs around the company do not make one; line breaks are left alone.
  QString org = org_ != nullptr ? org_->text() : QString();
  // Narrows the range [start, end) from both sides without changing the text. For " \tAB " the
  // length is 5, start stops at 2 and end at 4, so it passes; for three spaces both end at 3 and
  // it fails. The result only decides validity: `submit` sends the text as typed.
  qsizetype start = 0;
  qsizetype end = org.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (start < end && blank(org[start]))
    ++start;
  while (end > start && blank(org[end - 1]))
    --end;
  return end > start;
}

// Brings the submit button and the error line into step with the fields and the store. Once
// `code_` is set, the error stays hidden, since by then the invitation has been made.
void InviteSheet::refresh() {
  submit_->setEnabled(canSubmit());
  const std::optional<QString>& error = account_.error();
  error_->setVisible(error.has_value() && !code_);
  error_->setText(error ? L(*error) : QString());
}

// Checks the rule again because a call may come from elsewhere than the enabled button, and does
// nothing once a code has been received. Without a code in the reply the form stays as it is, so
// the user can correct it and try again.
void InviteSheet::submit() {
  if (!canSubmit() || code_) return;
  const QString org = isOwner(account_) && org_ != nullptr ? org_->text() : account_.org();
  // The reply may arrive after the sheet has been closed and deleted; the guarded pointer is then
  // null and the code is dropped.
  QPointer<InviteSheet> self(this);
  account_.invite(email_->text(), org, role_, this, [self](std::optional<QString> code) {
    if (self && code) self->showResult(*code);
  });
}

// Swaps the form for the result page. `code_` is set first, so that the `refresh` at the end hides
// the error and a later `submit` returns at once. The form is hidden, not deleted, because
// `refresh` still reads its fields.
void InviteSheet::showResult(const QString& code) {
  code_ = code;
  form_->hide();
  // The hidden button gives up being the default, so that Return belongs to the closing button
  // made below.
  submit_->setDefault(false);
  result_ = new QWidget(this);
  auto* column = new QVBoxLayout(result_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  auto* note =
      account::label(L("Envie este código à pessoa. Ele vale por 24 horas e só funciona uma vez; com ele, "
                       "ela cria a própria senha e cadastra o autenticador no primeiro acesso."),
                     12, QFont::Normal, Theme::muted(), result_);
  note->setWordWrap(true);
  column->addWidget(note);
  auto* inside = new QWidget;
  auto* row = new QHBoxLayout(inside);
  row->setContentsMargins(14, 14, 14, 14);
  // The blanks are for reading only: "ABCDEFGHIJ" is shown as "ABCDE FGHIJ", whereas the copy
  // button puts the code without blanks on the clipboard.
  codeLabel_ = new QLabel(account::chunked(code, 5), inside);
  codeLabel_->setObjectName(QStringLiteral("code"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(24);
  mono.setBold(true);
  codeLabel_->setFont(mono);
  account::setColor(codeLabel_, Qt::white);
  codeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(codeLabel_);
  row->addStretch(1);
  copy_ = account::sheetButton(L("Copiar"), inside, false);
  copy_->setObjectName(QStringLiteral("copy"));
  copy_->setAutoDefault(false);
  connect(copy_, &QPushButton::clicked, this, [code] {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(code);
  });
  row->addWidget(copy_);
  column->addWidget(glass(inside, 14));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* done = account::sheetButton(L("Concluir"), result_, true);
  done->setObjectName(QStringLiteral("done"));
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(done);
  column->addLayout(buttons);
  column_->addWidget(result_);
  done->setFocus();
  refresh();
}

// ---------------------------------------------------------------------------------------------
// Team panel

QString TeamPanel::roleSymbol(const QString& role) {
  return role == QLatin1String("tecnico") ? QStringLiteral("person.fill")
                                          : QStringLiteral("person.badge.shield.checkmark.fill");
}

// Turns a role code into the word that `memberRow` passes on for translation. A code that is
// neither "dono" nor "admin" reads as "técnico".
QString TeamPanel::roleWord(const QString& role) {
  if (role == QLatin1String("dono")) return QStringLiteral("dono");
  if (role == QLatin1String("admin")) return QStringLiteral("administrador");
  return QStringLiteral("técnico");
}

// Orange is the fallback for any status other than "ativo" and "bloqueado".
QColor TeamPanel::statusColor(const QString& status) {
  if (status == QLatin1String("ativo")) return Theme::mint();
  if (status == QLatin1String("bloqueado")) return Theme::coral();
  return Theme::orange();
}

// Uses the environment's store, or the shared one when the environment has none. The store is held
// by reference and must therefore outlive the panel.
TeamPanel::TeamPanel(const MainEnvironment& env, QWidget* parent)
    : QWidget(parent), account_(env.account != nullptr ? *env.account : AccountStore::shared()) {
  setObjectName(QStringLiteral("TeamPanel"));
  account::loadSymbols();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 22, 28, 18);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(account::label(L("Equipe"), 24, QFont::Bold, Qt::white, this));
  subtitle_ = account::label({}, 12.5, QFont::Normal, Theme::muted(), this);
  subtitle_->setObjectName(QStringLiteral("subtitle"));
  titles->addWidget(subtitle_);
  header->addLayout(titles);
  header->addStretch(1);
  auto* invite = new PrimaryButton(L("Convidar"), PrimaryButtonStyle(), this);
  invite->setObjectName(QStringLiteral("invite"));
  invite->setTrailingSymbol(QStringLiteral("person.badge.plus"));
  invite->setFixedWidth(150);
  connect(invite, &QPushButton::clicked, this, &TeamPanel::startInvite);
  header->addWidget(invite, 0, Qt::AlignTop);
  column->addLayout(header);

  errorLine_ = new QWidget(this);
  auto* errorRow = new QHBoxLayout(errorLine_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorRow->setSpacing(6);
  errorRow->addWidget(
      account::symbol(QStringLiteral("exclamationmark.triangle.fill"), Theme::coral(), 12, errorLine_));
  errorText_ = account::label({}, 12, QFont::Normal, Theme::coral(), errorLine_);
  errorText_->setObjectName(QStringLiteral("error"));
  errorRow->addWidget(errorText_, 1);
  column->addWidget(errorLine_);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listHost_ = new QWidget;
  listHost_->setAutoFillBackground(false);
  list_ = new QVBoxLayout(listHost_);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(6);
  // This stretch stays the last item of the layout and pushes the rows to the top. `redraw` relies
  // on it when it inserts rows just before the end.
  list_->addStretch(1);
  scroll->setWidget(listHost_);
  account::styleScroll(scroll);
  column->addWidget(scroll, 1);

  // The list works because these signals share one type; a signal with other parameters needs its
  // own `connect`. Errors are connected separately, so that a new message does not rebuild the
  // rows.
  for (auto signal : {&AccountStore::teamChanged, &AccountStore::roleChanged, &AccountStore::emailChanged,
                      &AccountStore::orgChanged})
    connect(&account_, signal, this, &TeamPanel::redraw);
  connect(&account_, &AccountStore::errorChanged, this, &TeamPanel::redrawError);
  redraw();
  redrawError();
}

// Left to the base class, child dialogs would be destroyed after the panel's own members, which
// their `finished` handlers use. Deleting them here keeps those members alive meanwhile; a null
// pointer is harmless to delete.
TeamPanel::~TeamPanel() {
  delete invite_.data();
  delete resetDialog_.data();
  delete alert_.data();
}

// Asks for the team each time the page is shown; the rows follow when `teamChanged` arrives.
void TeamPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  account_.refreshTeam(this);
}

// The rows of the latest `redraw`, in team order. The next `redraw` schedules them for deletion,
// so callers should not keep the pointers.
QList<QWidget*> TeamPanel::memberRows() const {
  return rows_;
}

void TeamPanel::redrawError() {
  const std::optional<QString>& error = account_.error();
  errorLine_->setVisible(error.has_value());
  errorText_->setText(error ? L(*error) : QString());
}

// Rebuilds all rows rather than comparing them. Old rows go through `deleteLater` because a redraw
// may be running inside a click on one of their own buttons.
void TeamPanel::redraw() {
  subtitle_->setText(isOwner(account_) ? L("Todas as empresas · você é o dono da plataforma")
                                       : L("Técnicos da ") + account_.org());
  for (QWidget* row : rows_)
    row->deleteLater();
  rows_.clear();
  for (const cloud::Member& member : account_.team()) {
    QWidget* row = memberRow(member);
    // Old rows may still be in the layout at this point. With three of them and the stretch, count
    // is 4, so the first new row goes to index 3 and the next to 4: order is kept and the stretch
    // remains last.
    list_->insertWidget(list_->count() - 1, row);
    rows_.append(row);
  }
}

namespace {
class MemberTile : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor border = Theme::stroke();
    border.setAlphaF(border.alphaF() * 0.6);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Theme::white(0.05));
    // The half-pixel inset keeps the one-pixel border inside the widget: at a width of 100 the
    // path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  }
};
}  // namespace

QWidget* TeamPanel::memberRow(const cloud::Member& member) {
  auto* row = new MemberTile(listHost_);
  row->setObjectName(QStringLiteral("member:") + member.email);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 9, 12, 9);
  line->setSpacing(12);
  auto* tile = new QLabel(row);
  tile->setFixedSize(34, 34);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("background: rgba(255,255,255,20); border-radius: 10px;"));
  tile->setPixmap(Symbols::pixmap(roleSymbol(member.role), Qt::white, 16, 2));
  tile->setObjectName(QStringLiteral("symbol:") + roleSymbol(member.role));
  line->addWidget(tile);
  auto* two = new QVBoxLayout;
  two->setSpacing(2);
  auto* email = account::label(member.email, 13.5, QFont::DemiBold, Qt::white, row);
  email->setObjectName(QStringLiteral("email"));
  two->addWidget(email);
  auto* detail = account::label(member.org + QStringLiteral(" · ") + L(roleWord(member.role)), 11.5,
                                QFont::Normal, Theme::muted(), row);
  detail->setObjectName(QStringLiteral("detail"));
  two->addWidget(detail);
  line->addLayout(two, 1);
  auto* status = account::label(L(member.status), 11.5, QFont::Medium, statusColor(member.status), row);
  status->setObjectName(QStringLiteral("status"));
  line->addWidget(status);
  // The signed-in user's own row gets no buttons, so nobody blocks or resets their own account
  // from this list.
  if (member.email != account_.email()) {
    if (isOwner(account_)) {
      auto* reset = account::smallButton(L("Redefinir acesso"), row);
      reset->setObjectName(QStringLiteral("reset"));
      reset->setToolTip(
          L("Apaga senha e autenticador e gera um convite novo (celular perdido, senha esquecida)"));
      // The member is captured by value, because the store's list may have been replaced by the
      // time of the click.
      connect(reset, &QPushButton::clicked, this, [this, member] { askReset(member); });
      line->addWidget(reset);
    }
    // The state at drawing time fixes both the caption and the action: a blocked member shows
    // "Desbloquear", and the click sends false.
    const bool blocked = member.status == QLatin1String("bloqueado");
    auto* block = account::smallButton(blocked ? L("Desbloquear") : L("Bloquear"), row);
    block->setObjectName(QStringLiteral("block"));
    connect(block, &QPushButton::clicked, this,
            [this, email = member.email, blocked] { account_.setBlocked(email, !blocked); });
    line->addWidget(block);
  }
  return row;
}

// One sheet at a time. `invite_` turns null only when the closed sheet is really deleted, so a
// call before that is ignored too.
void TeamPanel::startInvite() {
  if (invite_) return;
  inviting_ = true;
  invite_ = new InviteSheet(account_, this);
  connect(invite_, &QDialog::finished, this, [this] {
    inviting_ = false;
    if (invite_) invite_->deleteLater();
  });
  invite_->open();
}

void TeamPanel::askReset(const cloud::Member& member) {
  resetting_ = member;
  delete resetDialog_.data();
  resetDialog_ =
      new QMessageBox(QMessageBox::Warning, L("Redefinir o acesso de %1?").arg(member.email),
                      L("A senha e o autenticador atuais deixam de valer e as sessões abertas caem. Você "
                        "recebe um convite novo para repassar."),
                      QMessageBox::NoButton, this);
  resetDialog_->setObjectName(QStringLiteral("resetDialog"));
  resetDialog_->setText(resetDialog_->windowTitle());
  resetDialog_->setInformativeText(
      L("A senha e o autenticador atuais deixam de valer e as sessões abertas caem. Você recebe um convite "
        "novo "
        "para repassar."));
  QPushButton* confirm = resetDialog_->addButton(L("Redefinir"), QMessageBox::DestructiveRole);
  confirm->setObjectName(QStringLiteral("confirm"));
  // Resetting someone's access is never what Return does: only a deliberate press resets.
  confirm->setAutoDefault(false);
  // Being the only button with the reject role, it is also the one Escape presses, so both Return
  // and Escape cancel.
  QPushButton* cancel = resetDialog_->addButton(L("Cancelar"), QMessageBox::RejectRole);
  resetDialog_->setDefaultButton(cancel);
  // The dialog closes itself on either button; its outcome decides. Any way of closing it ends the
  // request for confirmation.
  connect(resetDialog_, &QDialog::finished, this, [this, confirm] {
    // `confirmReset` must run before `resetting_` is cleared, since it takes the address from
    // there. The dialog is deleted later because this code runs inside its own signal.
    QMessageBox* dialog = resetDialog_;
    if (dialog == nullptr) return;
    if (dialog->clickedButton() == confirm) confirmReset();
    resetting_.reset();
    dialog->deleteLater();
    resetDialog_.clear();
  });
  resetDialog_->open();
}

// Copies the address out and clears the request before calling the store, so a second call finds
// nothing to confirm. If the reply has no code, no alert opens.
void TeamPanel::confirmReset() {
  if (!resetting_) return;
  const QString email = resetting_->email;
  resetting_.reset();
  if (resetDialog_) resetDialog_->hide();
  account_.resetAccess(email, this, [this, email](std::optional<QString> code) {
    if (code) showNewInvite(email, *code);
  });
}

// Replaces an alert still open from an earlier reset. Address and code go into one `arg` call, so
// a "%2" inside the address is not mistaken for the code's placeholder.
void TeamPanel::showNewInvite(const QString& email, const QString& code) {
  newInvite_ = Pending{email, code};
  delete alert_.data();
  alert_ = new QMessageBox(
      QMessageBox::Information, L("Convite novo"),
      L("Passe para %1: convite %2 (vale 24 horas). No app: Primeiro acesso com convite.").arg(email, code),
      QMessageBox::NoButton, this);
  alert_->setObjectName(QStringLiteral("inviteAlert"));
  // With no title bar to rely on, the title heads the alert and the message follows.
  alert_->setInformativeText(alert_->text());
  // Has to follow the line above, which reads the message from `text()`; in the opposite order the
  // heading would appear twice and the message would be lost.
  alert_->setText(L("Convite novo"));
  QPushButton* copy = alert_->addButton(L("Copiar código"), QMessageBox::AcceptRole);
  copy->setObjectName(QStringLiteral("copy"));
  alert_->addButton(L("Fechar"), QMessageBox::RejectRole);
  connect(copy, &QPushButton::clicked, this, [code] {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(code);
  });
  // Any way of closing the alert forgets the code kept in `newInvite_`; a copy the user made stays
  // on the clipboard.
  connect(alert_, &QDialog::finished, this, [this] {
    newInvite_.reset();
    if (alert_) alert_->deleteLater();
  });
  alert_->open();
}
