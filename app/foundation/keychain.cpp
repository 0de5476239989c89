#include "foundation/keychain.h"

#include <mutex>

namespace {

const QString kSessionAccount = QStringLiteral("tech-session");
const QString kRelayKeyAccount = QStringLiteral("relay-access-key");

QString machineAccount(const QString& machineID) {
  return QStringLiteral("machine-") + machineID;
}

std::mutex storeMutex;
std::shared_ptr<SecretStore>& installedStore() {
  static std::shared_ptr<SecretStore> store;
  return store;
}

void saveNonEmpty(const QString& account, const QString& value) {
  // Saving empty text keeps whatever is stored: clearing is always an explicit delete.
  if (value.isEmpty()) return;
  Keychain::store()->save(account, value);
}

}  // namespace

std::shared_ptr<SecretStore> Keychain::store() {
  std::lock_guard lock(storeMutex);
  auto& store = installedStore();
  if (!store) store = makeSecretServiceStore(QString::fromLatin1(service));
  return store;
}

void Keychain::setStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(storeMutex);
  installedStore() = std::move(store);
}

std::optional<QString> Keychain::readSession() {
  return store()->read(kSessionAccount);
}
void Keychain::saveSession(const QString& token) {
  saveNonEmpty(kSessionAccount, token);
}
void Keychain::deleteSession() {
  store()->remove(kSessionAccount);
}

std::optional<QString> Keychain::machineCode(const QString& machineID) {
  return store()->read(machineAccount(machineID));
}
void Keychain::saveMachineCode(const QString& machineID, const QString& code) {
  saveNonEmpty(machineAccount(machineID), code);
}
void Keychain::deleteMachineCode(const QString& machineID) {
  store()->remove(machineAccount(machineID));
}

std::optional<QString> Keychain::read() {
  return store()->read(kRelayKeyAccount);
}
void Keychain::save(const QString& key) {
  saveNonEmpty(kRelayKeyAccount, key);
}
void Keychain::remove() {
  store()->remove(kRelayKeyAccount);
}
