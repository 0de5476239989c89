// Keychain against a real Secret Service: a private gnome-keyring in its own D-Bus session
// (tests/support/with-keyring.sh).
// GLib's headers name a field "signals", which Qt defines as a macro: they come first.
#include "foundation/secret_service_store.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <QTimer>

#include "foundation/keychain.h"
#include "tests/app/fake_cloud.h"
#include "tests/app/keychain_sync.h"

namespace {

using namespace std::chrono_literals;

// The process that owns the Secret Service on this test's own session bus.
pid_t keyringDaemon() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return static_cast<pid_t>(pid);
}

// A process stopped for as long as this lives, resumed however the test ends.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Stopped() { kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

// The outcome of a write, once it arrives.
struct WriteOutcome {
  std::optional<bool> ok;
  Keychain::Done done() {
    return [this](bool stored) { ok = stored; };
  }
};

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureQtApp();
    Keychain::setStore(nullptr);  // the Secret Service
    Keychain::deleteSession();
    Keychain::remove();
    for (const char* id : {"123456789012", "210987654321", ""})
      Keychain::deleteMachineCode(id);
    ASSERT_TRUE(keychain_sync::settle());
  }
};

TEST_F(KeychainTest, SavesReadsAndDeletesEachItemApart) {
  EXPECT_EQ(keychain_sync::session(), std::nullopt);
  Keychain::saveSession("tok-1");
  Keychain::save("chave-do-relay");
  Keychain::saveMachineCode("123456789012", "12345678");
  Keychain::saveMachineCode("210987654321", "87654321");
  EXPECT_EQ(keychain_sync::session(), "tok-1");
  EXPECT_EQ(keychain_sync::relayKey(), "chave-do-relay");
  EXPECT_EQ(keychain_sync::machineCode("123456789012"), "12345678");
  EXPECT_EQ(keychain_sync::machineCode("210987654321"), "87654321");

  Keychain::deleteMachineCode("123456789012");
  EXPECT_EQ(keychain_sync::machineCode("123456789012"), std::nullopt);
  EXPECT_EQ(keychain_sync::machineCode("210987654321"), "87654321");
  EXPECT_EQ(keychain_sync::session(), "tok-1");
  Keychain::deleteSession();
  Keychain::deleteSession();  // nothing there: no error, nothing else touched
  EXPECT_EQ(keychain_sync::session(), std::nullopt);
  EXPECT_EQ(keychain_sync::relayKey(), "chave-do-relay");
}

TEST_F(KeychainTest, SaveTwiceKeepsOneItemAndEmptyKeepsTheOldValue) {
  Keychain::saveSession("primeiro");
  Keychain::saveSession("segundo");
  EXPECT_EQ(keychain_sync::session(), "segundo");
  Keychain::saveSession("");
  EXPECT_EQ(keychain_sync::session(), "segundo");
  ASSERT_TRUE(keychain_sync::settle());

  GHashTable* attributes = secret_attributes_build(keychainSchema(), "service", Keychain::service, "account",
                                                   "tech-session", nullptr);
  GList* items =
      secret_service_search_sync(nullptr, keychainSchema(), attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
}

TEST_F(KeychainTest, UnicodeTextsAndTheEmptyMachineID) {
  Keychain::saveMachineCode("", QString::fromUtf8("sênha-çü"));
  EXPECT_EQ(keychain_sync::machineCode(""), QString::fromUtf8("sênha-çü"));
  EXPECT_EQ(keychain_sync::machineCode("123456789012"), std::nullopt);
}

TEST_F(KeychainTest, DataThatIsNotUtf8ReadsAsNothing) {
  const char bytes[] = {'\xff', '\xfe', 'a', '\0'};
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(keychainSchema(), SECRET_COLLECTION_DEFAULT, "binary",
                                                secret_value_new(bytes, 3, "application/octet-stream"),
                                                nullptr, &error, "service", Keychain::service, "account",
                                                "machine-123456789012", nullptr))
      << (error ? error->message : "");
  EXPECT_EQ(keychain_sync::machineCode("123456789012"), std::nullopt);
}

TEST_F(KeychainTest, AHungKeyringNeverBlocksTheMainThreadAndCountsAsLocked) {
  Keychain::saveSession("guardado");
  ASSERT_EQ(keychain_sync::session(), "guardado");
  const pid_t daemon = keyringDaemon();
  ASSERT_GT(daemon, 0);
  Keychain::setReplyBound(500ms);
  {
    Stopped hung(daemon);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    QObject context;
    std::vector<std::optional<QString>> answers;
    int answered = 0;
    auto collect = [&](std::optional<QString> value) {
      answers.push_back(std::move(value));
      ++answered;
    };
    Keychain::readSession(&context, collect);
    Keychain::saveSession("tarde-demais");
    Keychain::machineCode("123456789012", &context, collect);
    Keychain::read(&context, collect);
    ASSERT_TRUE(waitFor([&] { return answered == 3; }, 5000));
    EXPECT_EQ(answers, std::vector<std::optional<QString>>(3, std::nullopt));
    // The event loop kept turning while the keyring hung.
    EXPECT_GE(ticks, 10);
  }
  // Running again, the keyring answers; the save that could not start within the bound was dropped.
  ASSERT_TRUE(Keychain::drain(60s));
  Keychain::setReplyBound(2s);
  EXPECT_EQ(keychain_sync::session(), "guardado");
}

// Last in this executable: once locked, the keyring cannot be unlocked without a prompt.
TEST_F(KeychainTest, ZLockedKeyringGivesNothingAndPromptsNever) {
  Keychain::saveSession("antes");
  ASSERT_EQ(keychain_sync::session(), "antes");
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 1);
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  EXPECT_EQ(keychain_sync::session(), std::nullopt);
  WriteOutcome saved, deleted;
  QObject context;
  Keychain::saveSession("depois", &context, saved.done());
  Keychain::saveMachineCode("210987654321", "11112222");
  Keychain::deleteSession(&context, deleted.done());
  EXPECT_EQ(keychain_sync::machineCode("210987654321"), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return saved.ok && deleted.ok; }));
  // Neither write reached the locked keyring, and both say so.
  EXPECT_FALSE(*saved.ok);
  EXPECT_FALSE(*deleted.ok);
}

}  // namespace
