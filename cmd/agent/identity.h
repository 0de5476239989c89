#pragma once
// The machine identity: a 12-digit machine ID that stays as long as the identity file does, an
// 8-digit password the user can renew, and the owner secret that proves the ID to the relay.

#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace vn::agent {

struct Identity {
  std::string id;
  std::string password;
  std::string owner;
  bool unattended = false;

  bool operator==(const Identity&) const = default;
};

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup processEnvironment();

struct IdentityLocation {
  std::string path;
  // The temporary-folder fallback: its folder is per-user and must be checked to be ours.
  bool inTemporaryFolder = false;
};

// VARNELO_IDENTITY_FILE, else the configuration folder ($XDG_CONFIG_HOME or ~/.config) +
// "Varnelo/identity.json", else a per-user "Varnelo-<uid>" folder in $TMPDIR (or /tmp).
IdentityLocation identityLocation(const EnvLookup& env);

// n decimal digits drawn from the system's random source without modulo bias.
std::string randomDigits(size_t n);
// 24 random bytes as 48 lower-case hexadecimal characters.
std::string randomSecret();

// Compact JSON with the keys in file order; "owner" and "unattended" left out when empty.
std::string encodeIdentity(const Identity& identity);
// ID of exactly 12 and password of exactly 8 decimal digits.
bool validIdentity(const Identity& identity);

Status saveIdentity(const IdentityLocation& location, const Identity& identity);

// The file's text as an identity, or nothing when it is not JSON of the right shape (its values
// are not checked here: see validIdentity).
std::optional<Identity> parseIdentity(const std::string& text);

// Reads the file (retrying unreadable files 10 times, 500 ms apart, on `clock`), repairs a
// missing, damaged or incomplete one and saves the repair (a failed save is ignored). Fails only
// when the file stays unreadable; the caller logs that and ends the process.
Result<Identity> loadIdentity(const IdentityLocation& location, Clock& clock);

}  // namespace vn::agent
