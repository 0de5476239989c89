/*
 * Keeps session settings in a map under random UUIDs: add() files an entry and take() removes it,
 * so a second take() finds nothing. One access key is held beside them. Its changes all pass
 * through setAccessKey(), whose counter tells loadSavedKey() whether a late answer is outdated.
 */
#include "control/session_store.h"

#include <QRegularExpression>
#include <QSettings>

#include "control/settings.h"
#include "foundation/build_defaults.h"
#include "foundation/keychain.h"

SessionStore::SessionStore() : SessionStore(Options{}) {}

SessionStore::SessionStore(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  // loadSavedKey() calls both functions unchecked, so empty ones are filled here.
  if (!options_.builtInKey) options_.builtInKey = &BuildDefaults::accessKey;
  if (!options_.savedKey) options_.savedKey = &Keychain::read;
}

void SessionStore::setAccessKey(const QString& key) {
  accessKey_ = key;
  ++keyChanges_;
  emit accessKeyChanged();
}

QUuid SessionStore::add(const SessionConfig& config) {
  QUuid id;
  do {
    id = QUuid::createUuid();
  } while (pending_.count(id) != 0);
  pending_.emplace(id, config);
  return id;
}

std::optional<SessionConfig> SessionStore::take(const QUuid& id) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  // Copied before erase() destroys the entry.
  SessionConfig config = found->second;
  pending_.erase(found);
  return config;
}

void SessionStore::loadSavedKey() {
  if (loadedKey_) return;
  // Set first: the rule runs at most once per store, whatever its outcome.
  loadedKey_ = true;
  const QString builtIn = options_.builtInKey();
  if (!builtIn.isEmpty()) {
    setAccessKey(builtIn);
    return;
  }
  if (!defaults::flag(QSettings(), defaults::saveKey, false)) return;
  const quint64 asked = keyChanges_;
  options_.savedKey(this, [this, asked](std::optional<QString> saved) {
    // If asked was 0 and a key set meanwhile made the counter 1, the saved key is dropped.
    if (keyChanges_ == asked && saved && !saved->isEmpty()) setAccessKey(*saved);
  });
}

QString SessionStore::normalizedRelay(const QString& relay) {
  static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
  QString text = relay.trimmed();
  // Trimming comes first because the pattern matches only at the end: "host// " becomes "host".
  text.remove(trailingSlashes);
  return text;
}
