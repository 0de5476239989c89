// Keychain against a real Secret Service: a private gnome-keyring in its own D-Bus session
// (tests/support/with-keyring.sh).
// GLib's headers name a field "signals", which Qt defines as a macro: they come first.
#include "foundation/secret_service_store.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>

#include "foundation/account_store.h"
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

// Locks every collection through the Secret Service's own Lock call.
bool lockKeyring() {
  EXPECT_TRUE(keychain_sync::settle());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) return false;
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  const gint count = secret_service_lock_sync(service, collections, nullptr, &locked, &error);
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  g_clear_error(&error);
  return count >= 1;
}

// Unlocks without a prompt the way a new log-in does: a keyring daemon started afresh with the
// password.
bool unlockByNewDaemon() {
  EXPECT_TRUE(keychain_sync::settle());
  const int status = std::system(
      "printf test-password | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1");
  // The old daemon's connection is stale now.
  secret_service_disconnect();
  return status == 0 && waitFor([] { return keyringDaemon() != 0; });
}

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
  ASSERT_TRUE(lockKeyring());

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

namespace {

// After the locked-keyring test: it brings the keyring back first.
TEST_F(KeychainTest, ZSignOutWhileTheKeyringIsLockedStillHoldsAtTheNextStart) {
  ASSERT_TRUE(unlockByNewDaemon());
  FakeCloud cloud;
  cloud.route("GET", "/api/me", json(200, R"({"email":"a@x.com","org":"Q","role":"dono"})"));
  cloud.route("GET", "/api/devices", json(200, "[]"));
  cloud.route("GET", "/api/audit", json(200, "[]"));
  cloud.route("POST", "/api/auth/logout", FakeResponse{204, "", {}});
  bool signedOutMark = false;  // what the settings file keeps between runs
  auto launch = [&] {
    AccountStore::Options options;
    options.relaySetting = [&cloud] { return std::optional<QString>(cloud.relay()); };
    options.signedOut = {[&] { return signedOutMark; }, [&](bool set) { signedOutMark = set; }};
    auto store = std::make_unique<AccountStore>(options);
    store->restore();
    EXPECT_TRUE(waitFor([&] { return store->stage() != AccountStore::Stage::checking(); }));
    return store;
  };

  Keychain::saveSession("tok-a");
  auto first = launch();
  ASSERT_EQ(first->stage(), AccountStore::Stage::signedIn());
  ASSERT_TRUE(lockKeyring());
  first->logout();
  EXPECT_EQ(first->stage(), AccountStore::Stage::signedOut());
  first.reset();

  // Unlocked again: the locked keyring had kept the token through the sign-out ...
  ASSERT_TRUE(unlockByNewDaemon());
  ASSERT_EQ(keychain_sync::session(), "tok-a");
  // ... yet the next start does not sign in with it, and drops it now that the keyring answers.
  cloud.requests.clear();
  auto second = launch();
  EXPECT_EQ(second->stage(), AccountStore::Stage::signedOut());
  EXPECT_TRUE(cloud.requestsTo("GET", "/api/me").isEmpty());
  EXPECT_EQ(keychain_sync::session(), std::nullopt);
}

}  // namespace
