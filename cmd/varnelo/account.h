#pragma once
// The tool's own sign-in: the account file, the relay address and the cloud API base.

#include <string>

#include "internal/base/result.h"
#include "internal/cli/env.h"

namespace vn::varnelo {

struct SavedSession {
  std::string relay;
  std::string token;
  std::string email;
  std::string org;
};

// The built-in relay address and relay access key of this build (may be empty).
const std::string& builtinRelay();
const std::string& builtinAccessKey();

// VARNELO_RELAY without trailing "/", else the built-in relay.
std::string relayUrl(const cli::Env& env);
// VARNELO_ACCESS_KEY, else the built-in key.
std::string accessKey(const cli::Env& env);
// The relay address with wss:// turned into https:// and ws:// into http://; the path stays.
std::string apiBase(const std::string& relay);

// Creates the settings folder (and missing parents) with mode 0700; an existing one keeps its mode.
Status ensureConfigDir(const cli::Env& env);

std::string accountFilePath(const cli::Env& env);
// The saved sign-in, or "faça login primeiro: varnelo login".
Result<SavedSession> loadSession(const cli::Env& env);
// Writes conta.json (mode 0600) through a fresh temporary file, synced and renamed into place.
Status saveSession(const cli::Env& env, const SavedSession& session);
// Removes conta.json; a missing file is not an error.
Status deleteSession(const cli::Env& env);

}  // namespace vn::varnelo
