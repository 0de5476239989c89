#pragma once
// The application's secrets: the cloud session token, the relay access key the user chose to save,
// and remembered machine passwords. Generic passwords of one service in the user's keyring. Reads give
// the text or nothing; writes and deletes work or silently do nothing. There is never a plain-text
// fallback, and a locked keyring is never unlocked by prompting.

#include <QString>
#include <memory>
#include <optional>

// The platform seam: one service's generic passwords, addressed by account.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's text; nothing when missing, locked, unavailable or not valid UTF-8.
  virtual std::optional<QString> read(const QString& account) = 0;
  // Updates the existing item, or adds one only when none exists. `value` is never empty.
  virtual void save(const QString& account, const QString& value) = 0;
  virtual void remove(const QString& account) = 0;
};

// The Secret Service (gnome-keyring, KWallet …) through libsecret's synchronous calls.
std::shared_ptr<SecretStore> makeSecretServiceStore(const QString& service);

class Keychain {
 public:
  static constexpr const char* service = "com.quenta.varnelo";

  static std::optional<QString> readSession();
  static void saveSession(const QString& token);
  static void deleteSession();

  static std::optional<QString> machineCode(const QString& machineID);
  static void saveMachineCode(const QString& machineID, const QString& code);
  static void deleteMachineCode(const QString& machineID);

  // The relay access key.
  static std::optional<QString> read();
  static void save(const QString& key);
  static void remove();

  // The store behind the operations: the Secret Service unless replaced (tests put a fake here).
  static std::shared_ptr<SecretStore> store();
  static void setStore(std::shared_ptr<SecretStore> store);
};
