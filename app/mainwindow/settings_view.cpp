#include "mainwindow/settings_view.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPainter>
#include <QSettings>
#include <QVBoxLayout>

#include "control/session_store.h"
#include "control/settings.h"
#include "foundation/account_store.h"
#include "foundation/build_defaults.h"
#include "foundation/keychain.h"
#include "foundation/text.h"
#include "kit/kit.h"
#include "kit/theme.h"

namespace {

QLabel* footer(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("footnote"));
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  // The application font is sized in pixels, so its point size reads -1: the footnote size is set
  // outright rather than derived from it.
  label->setFont(Type::font(11));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Theme::muted());
  label->setPalette(palette);
  return label;
}

// One section of the grouped form: a titled box and the footnote under it.
QFormLayout* section(QVBoxLayout* column, const QString& header, const QString& note, QWidget* parent) {
  auto* box = new QGroupBox(header, parent);
  auto* form = new QFormLayout(box);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  column->addWidget(box);
  column->addWidget(footer(note, parent));
  column->addSpacing(8);
  return form;
}

}  // namespace

SettingsView::SettingsView(const MainEnvironment& env, QWidget* parent) : QWidget(parent), env_(env) {
  setObjectName(QStringLiteral("SettingsView"));
  setFixedWidth(460);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // the window takes the form's size
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 12);
  column->setSpacing(4);

  QFormLayout* server =
      section(column, L("Servidor"),
              L("O mesmo endereço e a mesma chave são usados no Tembrix Remote do outro computador."), this);
  relay_ = new QLineEdit(this);
  relay_->setPlaceholderText(L("wss://servidor/remote"));
  relay_->setText(UserDefaults::relay());
  server->addRow(L("Endereço"), relay_);
  key_ = new QLineEdit(this);
  key_->setEchoMode(QLineEdit::Password);
  key_->setPlaceholderText(L("Chave privada do servidor"));
  key_->setText(env_.sessions->accessKey());
  server->addRow(L("Chave"), key_);

  QFormLayout* privacy =
      section(column, L("Privacidade"),
              L("Desligado, a chave fica só na memória enquanto o app está aberto. O Tembrix Remote "
                "não guarda histórico de conexões."),
              this);
  saveKey_ = new QCheckBox(L("Guardar a chave no chaveiro do sistema"), this);
  saveKey_->setChecked(UserDefaults::saveKey());
  privacy->addRow(saveKey_);

  QFormLayout* cli =
      section(column, L("Linha de comando"),
              L("O administrador libera o controle por IA na nuvem. Com a autorização ativa, você pode "
                "desligá-lo neste computador."),
              this);
  cli_ = new QCheckBox(L("Permitir que a IA use a sessão aberta"), this);
  cli_->setChecked(UserDefaults::cliAccess());
  aiUnavailable_ = new QLabel(L("IA indisponível para esta conta"), this);
  aiUnavailable_->setForegroundRole(QPalette::PlaceholderText);
  cli->addRow(cli_);
  cli->addRow(aiUnavailable_);
  setCloudAllowsAI(false);

  // The address is stored exactly as typed; its readers normalise and check it themselves.
  connect(relay_, &QLineEdit::textEdited, this, [](const QString& text) { UserDefaults::setRelay(text); });
  connect(key_, &QLineEdit::textEdited, this,
          [this](const QString& text) { env_.sessions->setAccessKey(text); });
  connect(env_.sessions, &SessionStore::accessKeyChanged, this, &SettingsView::keyChanged);
  connect(saveKey_, &QCheckBox::toggled, this, &SettingsView::saveKeyToggled);
  connect(cli_, &QCheckBox::toggled, this, [](bool on) { UserDefaults::setCliAccess(on); });
  connect(&UserDefaults::shared(), &UserDefaults::changed, this, [this](const QString& key) {
    if (key == QLatin1String(defaults::relay)) {
      if (relay_->text() != UserDefaults::relay()) relay_->setText(UserDefaults::relay());
      checkPermission();
    } else if (key == QLatin1String(defaults::cliAccess)) {
      const QSignalBlocker quiet(cli_);
      cli_->setChecked(UserDefaults::cliAccess());
    }
  });
  for (auto signal : {&AccountStore::stageChanged, &AccountStore::changed})
    connect(env_.account, signal, this, &SettingsView::checkPermission);
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shown_ = true;
  env_.sessions->loadSavedKey();
  if (key_->text() != env_.sessions->accessKey()) key_->setText(env_.sessions->accessKey());
  checkedOnce_ = false;
  checkPermission();
}

void SettingsView::paintEvent(QPaintEvent*) {
  // The window is part of the product: the form sits on the main window's backdrop.
  QPainter painter(this);
  GradientBackdrop::paint(painter, QRectF(rect()));
}

void SettingsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  shown_ = false;
  ++generation_;  // an answer on the way belongs to a window that is gone
}

void SettingsView::keyChanged() {
  const QString key = env_.sessions->accessKey();
  if (key_->text() != key) key_->setText(key);
  if (!shown_ || !saveKey_->isChecked()) return;
  // Written at once, on this thread, with the key as it is now: the keyring always ends up holding
  // the latest key, never one overtaken by a later edit.
  if (key.isEmpty()) {
    Keychain::remove();
  } else {
    Keychain::save(key);
  }
}

void SettingsView::saveKeyToggled(bool on) {
  UserDefaults::setSaveKey(on);
  if (on) {
    const QString key = env_.sessions->accessKey();
    if (!key.isEmpty()) Keychain::save(key);
  } else {
    Keychain::remove();
  }
}

QString SettingsView::permissionToken() const {
  if (env_.account->stage() != AccountStore::Stage::signedIn()) return {};
  return env_.account->token().value_or(QString());
}

void SettingsView::checkPermission() {
  if (!shown_) return;
  const QString token = permissionToken();
  const std::optional<QString> stored = defaults::readText(QSettings(), defaults::relay);
  const QString relayKey = stored.value_or(QString());
  // A new run only when the pair it is keyed on changed (or the window has just been shown).
  if (checkedOnce_ && token == checkedToken_ && relayKey == checkedRelay_) return;
  checkedOnce_ = true;
  checkedToken_ = token;
  checkedRelay_ = relayKey;
  const quint64 run = ++generation_;
  ++checks_;
  setCloudAllowsAI(false);
  const QString relay = stored ? *stored : BuildDefaults::relay();
  env_.account->allowsAI(token, relay, this, [this, run](bool allowed) {
    if (run != generation_) return;  // overtaken by a newer token or address
    setCloudAllowsAI(allowed);
  });
}

void SettingsView::setCloudAllowsAI(bool allowed) {
  cloudAllowsAI_ = allowed;
  cli_->setVisible(allowed);
  aiUnavailable_->setVisible(!allowed);
  if (allowed) {
    const QSignalBlocker quiet(cli_);
    cli_->setChecked(UserDefaults::cliAccess());
  }
}
