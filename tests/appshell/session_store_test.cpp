// The session hand-off and the relay access key's precedence, with a real Secret Service (the test
// runs inside its own D-Bus session with a fresh gnome-keyring) and QSettings in a private folder.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>

#include "control/session_store.h"
#include "control/settings.h"
#include "foundation/keychain.h"
#include "tests/app/keychain_sync.h"
#include "tests/appshell/support.h"

namespace {

SessionConfig config(const QString& id, const QString& code = "12345678") {
  return SessionConfig("wss://relay.example/remote", "chave", id, code, "tok", false);
}

TEST(SessionStoreTest, AddAndTakeHandOverEachRecordOnce) {
  ensureApp();
  SessionStore store;
  const QUuid first = store.add(config("123456789012"));
  const QUuid second = store.add(config("123456789012"));  // equal settings: a second entry
  EXPECT_NE(first, second);
  EXPECT_EQ(store.pendingCount(), 2);

  auto taken = store.take(first);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->computerID, "123456789012");
  EXPECT_EQ(taken->code, "12345678");
  EXPECT_EQ(taken->token, "tok");
  EXPECT_FALSE(store.take(first));                // only once
  EXPECT_FALSE(store.take(QUuid::createUuid()));  // never added
  EXPECT_FALSE(store.take(QUuid()));
  EXPECT_TRUE(store.take(second));
  EXPECT_EQ(store.pendingCount(), 0);
}

TEST(SessionStoreTest, NormalizedRelay) {
  const std::pair<const char*, const char*> cases[] = {
      {"  wss://relay.example/remote//\n", "wss://relay.example/remote"},
      {"///", ""},
      {"wss://", "wss:"},
      {"\twss://Relay.Example:8443/Path/ ", "wss://Relay.Example:8443/Path"},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(SessionStore::normalizedRelay(QString::fromUtf8(in)), out) << in;
}

class SavedKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    Keychain::setStore(nullptr);  // the real Secret Service
    Keychain::remove();
    QSettings().clear();
    ASSERT_TRUE(keychain_sync::settle());
  }
  void TearDown() override {
    Keychain::remove();
    QSettings().clear();
  }

  static QString loaded(const QString& builtIn) {
    SessionStore::Options options;
    options.builtInKey = [builtIn] { return builtIn; };
    SessionStore store(options);
    store.loadSavedKey();
    EXPECT_TRUE(keychain_sync::settle());
    return store.accessKey();
  }
};

TEST_F(SavedKeyTest, BuiltInKeyWinsThenTheKeyringOnlyWhenSaveKeyIsOn) {
  Keychain::save("do-chaveiro");
  struct Case {
    const char* builtIn;
    QVariant saveKey;  // as stored in the settings file
    const char* expected;
  };
  const Case cases[] = {
      {"embutida", true, "embutida"},
      {"", true, "do-chaveiro"},
      {"", QStringLiteral("true"), "do-chaveiro"},  // how the settings file gives a flag back
      {"", false, ""},
      {"", QStringLiteral("false"), ""},
      {"", QStringLiteral("sim"), ""},  // not a flag: off
      {"", 1, ""},
      {"", QVariant(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.builtIn) + " / " + c.saveKey.toString().toStdString());
    QSettings settings;
    if (c.saveKey.isValid()) {
      settings.setValue(defaults::saveKey, c.saveKey);
    } else {
      settings.remove(defaults::saveKey);
    }
    settings.sync();
    EXPECT_EQ(loaded(QString::fromUtf8(c.builtIn)), QString::fromUtf8(c.expected));
  }
}

TEST_F(SavedKeyTest, RunsOncePerStoreAndNeverOverwritesANewerKey) {
  QSettings().setValue(defaults::saveKey, true);
  SessionStore::Options options;
  options.builtInKey = [] { return QString(); };
  SessionStore store(options);
  store.loadSavedKey();  // nothing saved: nothing changes
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_EQ(store.accessKey(), "");
  Keychain::save("do-chaveiro");
  QSignalSpy changes(&store, &SessionStore::accessKeyChanged);
  store.loadSavedKey();  // second call: nothing, whatever changed meanwhile
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_EQ(store.accessKey(), "");
  EXPECT_EQ(changes.size(), 0);

  // A key typed while the keyring is still answering is newer than the saved one, and stays.
  SessionStore typing(options);
  typing.loadSavedKey();
  typing.setAccessKey("digitada");
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_EQ(typing.accessKey(), "digitada");
}

}  // namespace
