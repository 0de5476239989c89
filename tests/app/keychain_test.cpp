// Keychain against a real Secret Service: a private gnome-keyring in its own D-Bus session
// (tests/support/with-keyring.sh).
// GLib's headers name a field "signals", which Qt defines as a macro: they come first.
#include "foundation/secret_service_store.h"

#include <gtest/gtest.h>

#include "foundation/keychain.h"
#include "tests/app/fake_cloud.h"

namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Keychain::setStore(nullptr);  // the Secret Service
    Keychain::deleteSession();
    Keychain::remove();
    for (const char* id : {"123456789012", "210987654321", ""})
      Keychain::deleteMachineCode(id);
  }
};

TEST_F(KeychainTest, SavesReadsAndDeletesEachItemApart) {
  EXPECT_EQ(Keychain::readSession(), std::nullopt);
  Keychain::saveSession("tok-1");
  Keychain::save("chave-do-relay");
  Keychain::saveMachineCode("123456789012", "12345678");
  Keychain::saveMachineCode("210987654321", "87654321");
  EXPECT_EQ(Keychain::readSession(), "tok-1");
  EXPECT_EQ(Keychain::read(), "chave-do-relay");
  EXPECT_EQ(Keychain::machineCode("123456789012"), "12345678");
  EXPECT_EQ(Keychain::machineCode("210987654321"), "87654321");

  Keychain::deleteMachineCode("123456789012");
  EXPECT_EQ(Keychain::machineCode("123456789012"), std::nullopt);
  EXPECT_EQ(Keychain::machineCode("210987654321"), "87654321");
  EXPECT_EQ(Keychain::readSession(), "tok-1");
  Keychain::deleteSession();
  Keychain::deleteSession();  // nothing there: no error, nothing else touched
  EXPECT_EQ(Keychain::readSession(), std::nullopt);
  EXPECT_EQ(Keychain::read(), "chave-do-relay");
}

TEST_F(KeychainTest, SaveTwiceKeepsOneItemAndEmptyKeepsTheOldValue) {
  Keychain::saveSession("primeiro");
  Keychain::saveSession("segundo");
  EXPECT_EQ(Keychain::readSession(), "segundo");
  Keychain::saveSession("");
  EXPECT_EQ(Keychain::readSession(), "segundo");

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
  EXPECT_EQ(Keychain::machineCode(""), QString::fromUtf8("sênha-çü"));
  EXPECT_EQ(Keychain::machineCode("123456789012"), std::nullopt);
}

TEST_F(KeychainTest, DataThatIsNotUtf8ReadsAsNothing) {
  const char bytes[] = {'\xff', '\xfe', 'a', '\0'};
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(keychainSchema(), SECRET_COLLECTION_DEFAULT, "binary",
                                                secret_value_new(bytes, 3, "application/octet-stream"),
                                                nullptr, &error, "service", Keychain::service, "account",
                                                "machine-123456789012", nullptr))
      << (error ? error->message : "");
  EXPECT_EQ(Keychain::machineCode("123456789012"), std::nullopt);
}

// Last in this executable: once locked, the keyring cannot be unlocked without a prompt.
TEST_F(KeychainTest, ZLockedKeyringGivesNothingAndPromptsNever) {
  Keychain::saveSession("antes");
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 1);
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  EXPECT_EQ(Keychain::readSession(), std::nullopt);
  Keychain::saveSession("depois");
  Keychain::saveMachineCode("210987654321", "11112222");
  Keychain::deleteSession();
  EXPECT_EQ(Keychain::machineCode("210987654321"), std::nullopt);
}

}  // namespace
