#pragma once
// The application's user defaults, kept in QSettings. Flags are read strictly: QSettings' file format
// gives a stored boolean back as the text "true" or "false", and anything that is neither a boolean
// nor one of those two texts counts as absent, so a stored false never reads as on.

#include <QSettings>
#include <QString>
#include <optional>

namespace defaults {

inline constexpr const char* relay = "relay";
inline constexpr const char* saveKey = "saveKey";
inline constexpr const char* cliAccess = "cliAccess";
inline constexpr const char* rememberMachineCodes = "rememberMachineCodes";
// Window restoration; always written off at launch.
inline constexpr const char* quitAlwaysKeepsWindows = "NSQuitAlwaysKeepsWindows";

// The flag under `key`, or nothing when it is absent or not a flag.
std::optional<bool> readFlag(const QSettings& settings, const QString& key);
bool flag(const QSettings& settings, const QString& key, bool fallback);
// The text under `key`, or nothing when it is absent or not text.
std::optional<QString> readText(const QSettings& settings, const QString& key);

}  // namespace defaults
