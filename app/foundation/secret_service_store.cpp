/*
 * Keeps text secrets by account in the desktop's Secret Service through libsecret. Reading, saving
 * and removing each fetch the service, then search for items that match the schema, the service
 * name and the account; a save creates an item in the default collection only when that search
 * finds none. Nothing here asks for an unlock, so a locked item or collection counts as not found
 * or as a failure. The wrappers at the top own what libsecret returns, which lets the methods
 * return early without leaking.
 */
#include "foundation/secret_service_store.h"

#include <QStringDecoder>

#include "foundation/keychain.h"

namespace {

// Owning wrappers for the few GLib objects used here.
template <typename T, void (*Free)(T*)>
struct GPtr {
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* value) : p(value) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() {
    if (p) Free(p);
  }
  T* get() const { return p; }
  // Lends the slot to a C call that writes its result there. Use it only while p is null: a new
  // pointer would overwrite the old one without freeing it, and GLib expects an error slot to
  // start out empty.
  T** out() { return &p; }
  explicit operator bool() const { return p != nullptr; }
};

// secret_value_unref takes an untyped pointer, so this typed wrapper is needed to match the Free
// parameter of GPtr.
void unrefValue(SecretValue* value) {
  secret_value_unref(value);
}
// Drops the reference held on each item as well as the list cells; g_list_free alone would leak
// the items.
void freeItemList(GList* list) {
  g_list_free_full(list, g_object_unref);
}
using ErrorPtr = GPtr<GError, g_error_free>;
using AttributesPtr = GPtr<GHashTable, g_hash_table_unref>;
using ItemListPtr = GPtr<GList, freeItemList>;
using ValuePtr = GPtr<SecretValue, unrefValue>;

// Takes over one GObject reference without adding its own, and drops it on destruction. Pass only
// a reference the caller owns.
template <typename T>
struct ObjectPtr {
  T* p = nullptr;
  explicit ObjectPtr(T* value) : p(value) {}
  ObjectPtr(const ObjectPtr&) = delete;
  ObjectPtr& operator=(const ObjectPtr&) = delete;
  ~ObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(QString service) : service_(service.toUtf8()) {}

  std::optional<QString> read(const QString& account) override {
    ObjectPtr<SecretService> service(connect());
    if (!service) return std::nullopt;
    // Without SECRET_SEARCH_UNLOCK a locked item is simply not loaded: no prompt, just "not found".
    ErrorPtr searchError;
    // Without SECRET_SEARCH_ALL libsecret returns at most one match, while save and remove ask for
    // every one.
    ItemListPtr items(search(service.get(), account, SECRET_SEARCH_LOAD_SECRETS, searchError));
    for (GList* node = items.get(); node; node = node->next) {
      auto* item = SECRET_ITEM(node->data);
      if (secret_item_get_locked(item)) continue;
      ValuePtr value(secret_item_get_secret(item));
      if (!value) continue;
      gsize length = 0;
      // The bytes belong to the secret value and are measured by length, not by a terminator. The
      // QString made below is a decoded copy, so it may outlive them.
      const gchar* bytes = secret_value_get(value.get(), &length);
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      // The decoder works lazily: storing the result in a QString runs the conversion, so hasError
      // means something only after this line.
      QString text = decoder(QByteArrayView(bytes, static_cast<qsizetype>(length)));
      if (decoder.hasError()) return std::nullopt;
      return text;
    }
    return std::nullopt;
  }

  // True means that every matching item now holds the value, or that a new item was created.
  bool save(const QString& account, const QString& value) override {
    ObjectPtr<SecretService> service(connect());
    if (!service) return false;
    const QByteArray bytes = value.toUtf8();
    ValuePtr secret(secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
    ErrorPtr searchError;
    ItemListPtr items(search(service.get(), account, SECRET_SEARCH_ALL, searchError));
    // A null list stands for both "no match" and "search failed"; only the error tells them apart.
    // Creating an item after a failed search could duplicate an existing one.
    if (searchError) return false;
    if (items) {
      // Update what exists; a locked item keeps its old value (no prompt).
      bool updated = true;
      // A failure does not stop the loop. With two matches, one of them locked, the other still
      // gets the new value and the result is false.
      for (GList* node = items.get(); node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        ErrorPtr error;
        if (secret_item_get_locked(item) ||
            !secret_item_set_secret_sync(item, secret.get(), nullptr, error.out()))
          updated = false;
      }
      return updated;
    }
    ErrorPtr error;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    // Creating an item in a locked collection would need an unlock, so the save fails instead.
    if (!collection || secret_collection_get_locked(collection.get())) return false;
    AttributesPtr attributes(attributesFor(account));
    const QByteArray label = QStringLiteral("Tembrix Remote (%1)").arg(account).toUtf8();
    ErrorPtr createError;
    ObjectPtr<SecretItem> created(
        secret_item_create_sync(collection.get(), keychainSchema(), attributes.get(), label.constData(),
                                secret.get(), SECRET_ITEM_CREATE_NONE, nullptr, createError.out()));
    return static_cast<bool>(created);
  }

  // Having nothing to delete counts as success: the loop never runs and the result stays true. One
  // locked or failing item makes it false, though the others are still deleted.
  bool remove(const QString& account) override {
    ObjectPtr<SecretService> service(connect());
    if (!service) return false;
    ErrorPtr searchError;
    ItemListPtr items(search(service.get(), account, SECRET_SEARCH_ALL, searchError));
    if (searchError) return false;
    bool removed = true;
    for (GList* node = items.get(); node; node = node->next) {
      auto* item = SECRET_ITEM(node->data);
      ErrorPtr error;
      if (secret_item_get_locked(item) || !secret_item_delete_sync(item, nullptr, error.out()))
        removed = false;
    }
    return removed;
  }

 private:
  // Returns a reference the caller must release, or null on failure; the error's details are
  // dropped here.
  static SecretService* connect() {
    ErrorPtr error;
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  }

  // The table copies its strings, so the local UTF-8 buffer may go away on return. The caller owns
  // the table.
  GHashTable* attributesFor(const QString& account) const {
    const QByteArray accountUtf8 = account.toUtf8();
    return secret_attributes_build(keychainSchema(), "service", service_.constData(), "account",
                                   accountUtf8.constData(), nullptr);
  }

  GList* search(SecretService* service, const QString& account, SecretSearchFlags flags,
                ErrorPtr& error) const {
    AttributesPtr attributes(attributesFor(account));
    return secret_service_search_sync(service, keychainSchema(), attributes.get(), flags, nullptr,
                                      error.out());
  }

  QByteArray service_;
};

}  // namespace

// The schema name takes part in matching, so changing it or an attribute name would leave items
// already stored out of reach. The entry with the null name ends the attribute list.
const SecretSchema* keychainSchema() {
  static const SecretSchema schema = {"com.quenta.varnelo.GenericPassword",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::shared_ptr<SecretStore> makeSecretServiceStore(const QString& service) {
  return std::make_shared<SecretServiceStore>(service);
}
