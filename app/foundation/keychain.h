#pragma once
// The application's secrets: the cloud session token, the relay access key the user chose to save,
// and remembered machine passwords. Generic passwords of one service in the user's keyring. Reads give
// the text or nothing; writes and deletes work or silently do nothing. There is never a plain-text
// fallback, and a locked keyring is never unlocked by prompting.
//
// A keyring daemon can take many seconds to answer, or hang, so every call returns at once: the work
// runs, in the order the calls were made, on a worker thread of its own, and answers come back on the
// main thread. A keyring that has not answered a read within `replyBound()` counts as locked: the read
// gives nothing, and a write that could not even start by then is dropped. Deletes always run, however
// late, because forgetting a secret must never be lost.

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The platform seam: one service's generic passwords, addressed by account. Called on the keyring's
// worker thread only.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's text; nothing when missing, locked, unavailable or not valid UTF-8.
  virtual std::optional<QString> read(const QString& account) = 0;
  // Updates the existing item, or adds one only when none exists. `value` is never empty. True when
  // the keyring now holds `value`.
  virtual bool save(const QString& account, const QString& value) = 0;
  // True when no item of the account is left.
  virtual bool remove(const QString& account) = 0;
};

// The Secret Service (gnome-keyring, KWallet …) through libsecret's synchronous calls.
std::shared_ptr<SecretStore> makeSecretServiceStore(const QString& service);

class Keychain {
 public:
  static constexpr const char* service = "com.quenta.varnelo";

  // A read's answer, called on the main thread unless `context` is gone by then.
  using Reply = std::function<void(std::optional<QString>)>;
  // Whether a write reached the keyring, called on the main thread unless `context` is gone.
  using Done = std::function<void(bool)>;

  static void readSession(QObject* context, Reply reply);
  static void saveSession(const QString& token, QObject* context = nullptr, Done done = {});
  static void deleteSession(QObject* context = nullptr, Done done = {});

  static void machineCode(const QString& machineID, QObject* context, Reply reply);
  static void saveMachineCode(const QString& machineID, const QString& code);
  static void deleteMachineCode(const QString& machineID);

  // The relay access key.
  static void read(QObject* context, Reply reply);
  static void save(const QString& key);
  static void remove();

  // How long the keyring may take before it counts as locked.
  static std::chrono::milliseconds replyBound();
  static void setReplyBound(std::chrono::milliseconds bound);

  // Blocks for at most `limit` until every call made so far has been carried out or given up; true
  // when nothing is left. For the quit steps (a sign-out just before quitting still reaches the
  // keyring) and for tests. Answers are delivered later, by the main thread's event loop.
  static bool drain(std::chrono::milliseconds limit);

  // The store behind the operations: the Secret Service unless replaced (tests put a fake here). Calls
  // already made keep the store they were made with.
  static std::shared_ptr<SecretStore> store();
  static void setStore(std::shared_ptr<SecretStore> store);
};
