#pragma once
// What the account view tests share: one QApplication on a private Xvfb (the real xcb platform,
// clipboard included) with private user defaults, bounded waits, screenshots, and stores pointed at
// the devtools cloud.

#include <QApplication>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "foundation/account_store.h"
#include "foundation/keychain.h"
#include "kit/environment.h"

namespace vn::testing {
class DevServer;
}

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace fixture {

// Starts Xvfb and the QApplication once per executable.
void ensureApp();
// Forgets every stored user default.
void clearDefaults();
// Processes events until `done` holds or `limit` passes; true when it held.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Lets queued work run for a moment.
void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(50));
// Shows the widget on the kit's backdrop at this size and saves it to the output folder.
std::string screenshot(QWidget* widget, const std::string& name);
// Makes a shown top-level window the active one.
void activate(QWidget* window);
// A top-level window with the kit's backdrop holding `content`, shown at the given size.
QWidget* host(QWidget* content, int width = 980, int height = 700);

QString q(const std::string& text);
// A store whose cloud is the dev server (through the "relay" user default).
std::unique_ptr<AccountStore> storeFor(vn::testing::DevServer& server);
// Signs the store in as `email` through a session the server opens, without the authenticator.
bool signIn(AccountStore& store, vn::testing::DevServer& server, const std::string& email);
std::string uniqueEmail(const char* prefix);

// A keyring in memory, for tests that do not need the Secret Service.
class MemorySecrets : public SecretStore {
 public:
  std::optional<QString> read(const QString& account) override;
  bool save(const QString& account, const QString& value) override;
  bool remove(const QString& account) override;
  QMap<QString, QString> items;
};

}  // namespace fixture
