/*
 * Shows one of three pages, a spinner, the credentials form or the code step, according to the
 * account store's stage. Input goes to the store through submit() and codeEdited(), and the
 * outcome comes back as the store's stage, busy and error signals, which drive showStage(),
 * refreshForm() and refreshMessages(). The checking and credentials pages are built once, while
 * the code page is built anew each time a code stage is shown. The password lives in two mirrored
 * fields, so switching between sign-in and first access keeps what was typed.
 */
#include "account/login_panel.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

#include "account/glass_field.h"
#include "account/helpers.h"
#include "account/widgets.h"
#include "foundation/account_store.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/theme.h"

namespace {

const char* const kSecurityNote = "Senha com Argon2id e segundo fator obrigatório.";

// Characters as a person counts them, not code units.
qsizetype perceivedLength(const QString& text) {
  // An "é" made of a letter and a combining accent counts once here, where size() would say two.
  // Empty text has no next boundary and gives 0.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() != -1)
    ++count;
  return count;
}

// The QR image on a white rounded square, drawn without smoothing.
class QRView : public QWidget {
 public:
  QRView(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
    setObjectName(QStringLiteral("QRImage"));
    // The 168 image plus 10 of white on each side; QRCode::image() adds no margin of its own, so
    // this border supplies the light area around the code.
    setFixedSize(168 + 20, 168 + 20);
  }
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()), 14, 14);
    // The image rarely has the drawn size: 29 modules make it 232 pixels wide, scaled to 168.
    // Without smoothing the module edges stay hard instead of blending into grey.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF(10, 10, 168, 168), image_);
  }

 private:
  QImage image_;
};

QLabel* centred(QLabel* label) {
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// The store is held by reference, so it has to outlive the panel whether it comes from the
// environment or is the shared one.
LoginPanel::LoginPanel(const MainEnvironment& env, QWidget* parent)
    : QWidget(parent), account_(env.account != nullptr ? *env.account : AccountStore::shared()) {
  setObjectName(QStringLiteral("LoginPanel"));
  account::loadSymbols();
  steps_ = new QStackedLayout(this);

  checkingPage_ = new QWidget(this);
  auto* checking = new QVBoxLayout(checkingPage_);
  checking->addStretch(1);
  auto* spinner = new account::Spinner(36, Qt::white, checkingPage_);
  spinner->setObjectName(QStringLiteral("checkingSpinner"));
  checking->addWidget(spinner, 0, Qt::AlignHCenter);
  checking->addStretch(1);
  steps_->addWidget(checkingPage_);

  credentialsPage_ = new QWidget(this);
  buildCredentials(credentialsPage_);
  steps_->addWidget(credentialsPage_);

  // An empty placeholder that gives the stack something to replace; rebuildCodeStep() puts the
  // real page in its place.
  codePage_ = new QWidget(this);
  steps_->addWidget(codePage_);

  // Return submits the credentials while the form is complete; the code step has no submit.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    // The keys act only while the focus is in the panel or one of its children, so other views in
    // the same window keep their own Return.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
      if (steps_->currentWidget() == credentialsPage_ && primary_->isEnabled()) submit();
    });
  }

  // Connected after the pages exist, because the slots use their widgets. The direct showStage()
  // call below then picks up the stage the store is already in, for which no signal will come.
  connect(&account_, &AccountStore::stageChanged, this, &LoginPanel::showStage);
  connect(&account_, &AccountStore::busyChanged, this, &LoginPanel::refreshForm);
  connect(&account_, &AccountStore::errorChanged, this, &LoginPanel::refreshMessages);
  showStage();
}

void LoginPanel::buildCredentials(QWidget* page) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(36, 12, 36, 12);
  column->setSpacing(0);
  column->addStretch(1);
  column->addWidget(new Orb({Theme::violet(), Theme::pink(), Theme::cyan()},
                            QStringLiteral("person.badge.key.fill"), 96, true, page),
                    0, Qt::AlignHCenter);
  column->addSpacing(18);
  title_ = centred(account::label({}, 26, QFont::Bold, Qt::white, page));
  title_->setObjectName(QStringLiteral("title"));
  column->addWidget(title_);
  column->addSpacing(6);
  subtitle_ = centred(account::label({}, 13, QFont::Normal, Theme::muted(), page));
  subtitle_->setObjectName(QStringLiteral("subtitle"));
  column->addWidget(subtitle_);
  column->addSpacing(18);

  auto* form = new QWidget;
  auto* fields = new QVBoxLayout(form);
  fields->setContentsMargins(18, 18, 18, 18);
  fields->setSpacing(10);
  email_ = new GlassField(QStringLiteral("E-mail"), QStringLiteral("voce@empresa.com.br"), false, form);
  password_ = new GlassField(QStringLiteral("Senha"), QStringLiteral("Sua senha"), true, form);
  invite_ = new GlassField(QStringLiteral("Convite"), QStringLiteral("Código de 10 caracteres"), false, form);
  newPassword_ =
      new GlassField(QStringLiteral("Nova senha"), QStringLiteral("Pelo menos 10 caracteres"), true, form);
  confirm_ = new GlassField(QStringLiteral("Repita"), QStringLiteral("A mesma senha"), true, form);
  GlassField::alignLabels({email_, password_, invite_, newPassword_, confirm_});
  for (GlassField* field : {email_, password_, invite_, newPassword_, confirm_}) {
    fields->addWidget(field);
    connect(field, &GlassField::textChanged, this, &LoginPanel::refreshForm);
  }
  // One password value, shown by "Senha" in sign-in mode and by "Nova senha" on first access.
  connect(password_, &GlassField::textChanged, newPassword_, &GlassField::setText);
  // The two connections form a loop that ends because setText() ignores equal text. Thanks to the
  // mirror, ready() and submit() can read password_ in both modes.
  connect(newPassword_, &GlassField::textChanged, password_, &GlassField::setText);

  primary_ = new PrimaryButton(QString(), PrimaryButtonStyle(), form);
  primary_->setObjectName(QStringLiteral("primary"));
  // The spinner sits inside the button, in the place of its text: refreshForm() blanks the one
  // while it shows the other.
  buttonSpinner_ = new account::Spinner(18, Qt::white, primary_);
  buttonSpinner_->setObjectName(QStringLiteral("buttonSpinner"));
  auto* spinnerPlace = new QHBoxLayout(primary_);
  spinnerPlace->addWidget(buttonSpinner_, 0, Qt::AlignCenter);
  fields->addSpacing(4);
  fields->addWidget(primary_);
  connect(primary_, &QPushButton::clicked, this, &LoginPanel::submit);

  auto* card = glass(form, 22);
  card->setMaximumWidth(440);
  column->addWidget(card, 0, Qt::AlignHCenter);
  card->setMinimumWidth(qMin(440, 360));
  column->addSpacing(14);
  credentialsMessage_ = new account::StatusLine(page);
  column->addWidget(credentialsMessage_);
  column->addSpacing(8);
  modeSwitch_ = account::plainButton({}, {}, 12, Theme::muted(), page);
  modeSwitch_->setObjectName(QStringLiteral("modeSwitch"));
  column->addWidget(modeSwitch_, 0, Qt::AlignHCenter);
  connect(modeSwitch_, &QToolButton::clicked, this, [this] { setFirstAccess(!firstAccess_); });
  column->addStretch(1);
  // Fills in the texts left empty above and hides the fields of the other mode. It comes last
  // because it touches the labels, the fields, the button and the switch.
  setFirstAccess(false);
}

void LoginPanel::setFirstAccess(bool on) {
  // Only a real change of mode clears the store's error; the first call, from buildCredentials(),
  // leaves an error already there to be shown.
  const bool changed = on != firstAccess_;
  firstAccess_ = on;
  title_->setText(on ? L("Primeiro acesso") : L("Entrar"));
  subtitle_->setText(on ? L("Use o código de convite que você recebeu e crie sua senha.")
                        : L("Sua conta de técnico dá acesso à lista de máquinas da empresa."));
  modeSwitch_->setText(on ? L("Já tenho senha") : L("Primeiro acesso com convite"));
  password_->setVisible(!on);
  invite_->setVisible(on);
  newPassword_->setVisible(on);
  confirm_->setVisible(on);
  if (changed) account_.setError(std::nullopt);
  refreshForm();
}

// Sign-in needs an at sign in the e-mail and some password. First access also needs ten characters
// each in the code and the password, and a matching repeat. The store's busy state is left to the
// callers.
bool LoginPanel::ready() const {
  if (!email_->text().contains(QLatin1Char('@'))) return false;
  const QString password = password_->text();
  if (!firstAccess_) return !password.isEmpty();
  if (perceivedLength(invite_->text()) < 10 || perceivedLength(password) < 10) return false;
  // Both sides are brought to one Unicode form first, so an "é" entered as one code point equals
  // an "é" entered as letter plus accent.
  return password.normalized(QString::NormalizationForm_C) ==
         confirm_->text().normalized(QString::NormalizationForm_C);
}

void LoginPanel::submit() {
  // Tested again here because submit() is public and can be called without passing the button's
  // enabled state.
  if (!ready() || account_.busy()) return;
  if (firstAccess_) {
    account_.acceptInvite(email_->text(), invite_->text(), password_->text());
  } else {
    account_.login(email_->text(), password_->text());
  }
  // The passwords leave the form as soon as the store has them, while the e-mail and the code stay
  // for another try. Each change runs refreshForm(), so the button is off until a password is
  // typed again. confirm_ needs its own line, as it is not part of the mirror.
  password_->setText({});
  newPassword_->setText({});
  confirm_->setText({});
}

void LoginPanel::refreshForm() {
  const bool busy = account_.busy();
  primary_->setText(busy ? QString() : (firstAccess_ ? L("Criar senha") : L("Entrar")));
  primary_->setEnabled(ready() && !busy);
  buttonSpinner_->setVisible(busy);
}

void LoginPanel::refreshMessages() {
  credentialsMessage_->show(account_.error(), QString::fromUtf8(kSecurityNote), QStringLiteral("lock.fill"));
  // Null until the first code step has been built, and again if its page is destroyed, since
  // codeMessage_ is a QPointer.
  if (codeMessage_)
    codeMessage_->show(account_.error(), QString::fromUtf8(kSecurityNote), QStringLiteral("lock.fill"));
}

void LoginPanel::showStage() {
  const AccountStore::Stage& stage = account_.stage();
  if (stage.kind == AccountStore::Stage::Kind::checking) {
    steps_->setCurrentWidget(checkingPage_);
  } else if (stage.isCode()) {
    // Rebuilt on each stage signal that finds a code stage, so the set-up image, the secret and
    // the skip button always match the stage; digits typed so far are lost. It must run before the
    // next line, which shows the new codePage_.
    rebuildCodeStep();
    steps_->setCurrentWidget(codePage_);
  } else {
    // Any stage that is neither checking nor a code step ends up on the credentials page.
    steps_->setCurrentWidget(credentialsPage_);
  }
  refreshForm();
  refreshMessages();
}

void LoginPanel::rebuildCodeStep() {
  // A copy, so the whole page is built from one stage whatever happens to the store's own.
  const AccountStore::Stage stage = account_.stage();
  auto* fresh = new QWidget(this);
  auto* column = new QVBoxLayout(fresh);
  column->setContentsMargins(36, 12, 36, 12);
  column->setSpacing(0);
  column->addStretch(1);

  // The set-up layout needs a URI that can be encoded; without one the page is the plain prompt
  // for a code.
  std::optional<QImage> qr = stage.setupURI ? QRCode::image(*stage.setupURI) : std::nullopt;
  if (qr) {
    auto* title = centred(account::label(L("Proteja sua conta"), 24, QFont::Bold, Qt::white, fresh));
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);
    column->addSpacing(8);
    auto* text =
        centred(account::label(L("Abra o app autenticador do celular (Google Authenticator, Microsoft "
                                 "Authenticator ou Senhas do iPhone), leia o código e digite os 6 números."),
                               12.5, QFont::Normal, Theme::muted(), fresh));
    text->setFixedWidth(440);
    // The height of wrapped text depends on its width, so it is worked out for the 440 just set.
    text->setFixedHeight(text->heightForWidth(440));
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    column->addWidget(new QRView(*qr, fresh), 0, Qt::AlignHCenter);
    if (stage.secret) {
      column->addSpacing(8);
      // Blanks are for reading only: "ABCDEFGH" is shown as "ABCD EFGH".
      auto* secret = centred(
          account::label(account::chunked(*stage.secret, 4), 11, QFont::Normal, Theme::faint(), fresh));
      secret->setObjectName(QStringLiteral("secret"));
      QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      mono.setPixelSize(11);
      secret->setFont(mono);
      secret->setTextInteractionFlags(Qt::TextSelectableByMouse);
      column->addWidget(secret);
    }
  } else {
    column->addWidget(new Orb({Theme::violet(), Theme::pink(), Theme::cyan()},
                              QStringLiteral("lock.shield.fill"), 96, true, fresh),
                      0, Qt::AlignHCenter);
    column->addSpacing(18);
    auto* title = centred(account::label(L("Código de verificação"), 26, QFont::Bold, Qt::white, fresh));
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);
    column->addSpacing(6);
    column->addWidget(centred(account::label(L("Digite os 6 números do app autenticador do celular."), 13,
                                             QFont::Normal, Theme::muted(), fresh)));
  }
  column->addSpacing(18);

  auto* form = new QWidget;
  auto* fields = new QVBoxLayout(form);
  fields->setContentsMargins(18, 18, 18, 18);
  fields->setSpacing(10);
  code_ = new GlassField(QStringLiteral("Código"), QStringLiteral("000 000"), false, form);
  fields->addWidget(code_);
  connect(code_, &GlassField::textChanged, this, &LoginPanel::codeEdited);
  // Offered only when the stage marks the code as optional. It sends an empty code with true,
  // where codeEdited() sends six digits with false.
  if (stage.optional) {
    auto* skip = new QPushButton(L("Continuar com e-mail e senha"), form);
    skip->setObjectName(QStringLiteral("skip"));
    fields->addWidget(skip);
    connect(skip, &QPushButton::clicked, this, [this] { account_.verify(QString(), true); });
  }
  auto* back = account::plainButton(L("Voltar"), {}, 12, Theme::muted(), form);
  back->setObjectName(QStringLiteral("back"));
  fields->addWidget(back, 0, Qt::AlignHCenter);
  connect(back, &QToolButton::clicked, this, [this] { account_.cancelCode(); });
  auto* card = glass(form, 20);
  card->setMaximumWidth(360);
  card->setMinimumWidth(300);
  column->addWidget(card, 0, Qt::AlignHCenter);
  column->addSpacing(14);
  codeMessage_ = new account::StatusLine(fresh);
  column->addWidget(codeMessage_);
  column->addStretch(1);

  steps_->replaceWidget(codePage_, fresh);
  // Deleted later, not now: verify() can change the stage while a signal from the old code field
  // is still being handled, and that field must live until its handlers have returned. The members
  // code_ and codeMessage_ already point into the new page.
  codePage_->deleteLater();
  codePage_ = fresh;
  code_->setFocus();
}

void LoginPanel::codeEdited(const QString& text) {
  // The setText() calls below signal a change again and would re-enter this method; the flag makes
  // those calls return at once.
  if (filtering_) return;
  // Pasting "123 456" leaves "123456", and "12a" leaves "12"; anything after the sixth digit is
  // cut.
  const QString digits = account::decimalDigits(text, 6);
  filtering_ = true;
  if (digits != text) code_->setText(digits);
  // The sixth digit submits by itself, so the code step needs no button for it.
  if (digits.size() == 6) {
    account_.verify(digits, false);
    // verify() may have replaced the code page by now, so code_ is read again: it is the old
    // field, a new one or null. Clearing it while filtering_ is set does not start another round.
    if (code_) code_->setText({});
  }
  filtering_ = false;
}
