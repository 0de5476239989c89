/*
 * Reads QSettings values by their stored type instead of converting them, so a wrong type gives
 * the same empty result as a missing key. Only flag() replaces that with the caller's fallback.
 */
#include "control/settings.h"

#include <QVariant>

namespace defaults {

std::optional<bool> readFlag(const QSettings& settings, const QString& key) {
  const QVariant value = settings.value(key);
  if (!value.isValid()) return std::nullopt;
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() == QMetaType::QString) {
    const QString text = value.toString();
    // The match is exact: "True" or "1" gives nothing, though toBool() would accept both.
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
  }
  return std::nullopt;
}

bool flag(const QSettings& settings, const QString& key, bool fallback) {
  return readFlag(settings, key).value_or(fallback);
}

std::optional<QString> readText(const QSettings& settings, const QString& key) {
  const QVariant value = settings.value(key);
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

}  // namespace defaults
