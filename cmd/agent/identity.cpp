/*
 * Finds, reads, creates and stores the agent's identity, a small JSON file with an id, a password,
 * an owner secret and an unattended mark. identityLocation chooses the path from the environment,
 * and loadIdentity reads it, replacing a missing or damaged file with random values. A file that
 * exists but cannot be read is treated differently: it is retried and then reported, so that a
 * passing fault does not cost the machine its id. The temporary-folder mark in the location makes
 * both loading and saving insist on a private folder.
 */
#include "cmd/agent/identity.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cmd/agent/private_files.h"

namespace vn::agent {
namespace {

// True for an empty string too, so validIdentity checks the lengths as well.
bool allDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Missing and Failed are kept apart because loadIdentity creates a new identity for the first but
// must not overwrite the file after the second. Failed is the starting value, so an early return
// counts as a failure.
struct ReadOutcome {
  enum class Kind { Ok, Missing, Failed } kind = Kind::Failed;
  std::string data;
  std::string error;
};

ReadOutcome readWhole(const std::string& path) {
  ReadOutcome out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.kind = errno == ENOENT ? ReadOutcome::Kind::Missing : ReadOutcome::Kind::Failed;
    out.error = "open " + path + ": " + std::strerror(errno);
    return out;
  }
  // An identity is a few dozen bytes; anything far larger is damage and gets replaced.
  constexpr size_t kLimit = 1u << 16;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.data.append(buffer, static_cast<size_t>(n));
    if (out.data.size() > kLimit) break;
  }
  ::close(fd);
  out.kind = ReadOutcome::Kind::Ok;
  return out;
}

}  // namespace

std::optional<Identity> parseIdentity(const std::string& text) {
  // With exceptions turned off, broken JSON comes back as a discarded value.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Identity identity;
  auto text_field = [&](const char* key, std::string& into) {
    auto it = json.find(key);
    // An absent or null field keeps its default, while a wrong type refuses the whole file.
    // Lengths and digits are left to validIdentity.
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text_field("id", identity.id) || !text_field("password", identity.password) ||
      !text_field("owner", identity.owner)) {
    return std::nullopt;
  }
  if (auto it = json.find("unattended"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    identity.unattended = it->get<bool>();
  }
  return identity;
}

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

IdentityLocation identityLocation(const EnvLookup& env) {
  // A variable set to an empty string counts as unset.
  auto nonEmpty = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty() ? *v : std::string();
  };
  if (auto override_path = nonEmpty("VARNELO_IDENTITY_FILE"); !override_path.empty()) {
    return {override_path, false};
  }
  std::string config = nonEmpty("XDG_CONFIG_HOME");
  if (!config.empty() && config[0] != '/') config.clear();  // a relative value is not a folder we trust
  if (config.empty()) {
    if (auto home = nonEmpty("HOME"); !home.empty()) config = home + "/.config";
  }
  // With HOME=/home/u and no XDG_CONFIG_HOME this is /home/u/.config/Varnelo/identity.json.
  if (!config.empty()) return {config + "/Varnelo/identity.json", false};

  std::string tmp = nonEmpty("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/')
    tmp.pop_back();
  // The user id keeps users of one shared folder apart, as in /tmp/Varnelo-1000/identity.json.
  return {tmp + "/Varnelo-" + std::to_string(::geteuid()) + "/identity.json", true};
}

std::string randomDigits(size_t n) {
  std::string digits;
  digits.reserve(n);
  while (digits.size() < n) {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      // 250 is the largest multiple of 10 that fits a byte; higher values would favour 0..5.
      if (b >= 250) continue;
      // Byte 137 gives '7'. Dropped bytes may leave the string short, and the outer loop then
      // draws another 32.
      digits.push_back(static_cast<char>('0' + b % 10));
      if (digits.size() == n) break;
    }
  }
  return digits;
}

// 24 random bytes become 48 hex digits; an owner secret uses the first 32 of them, which is 128
// bits.
std::string randomSecret() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  sodium_memzero(bytes, sizeof bytes);
  return out;
}

std::string encodeIdentity(const Identity& identity) {
  nlohmann::ordered_json json;
  json["id"] = identity.id;
  json["password"] = identity.password;
  // Left out when empty, as `unattended` is when false; parseIdentity accepts their absence.
  if (!identity.owner.empty()) json["owner"] = identity.owner;
  if (identity.unattended) json["unattended"] = true;
  // Invalid UTF-8 is replaced instead of making dump throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool validIdentity(const Identity& identity) {
  return identity.id.size() == 12 && identity.password.size() == 8 && allDigits(identity.id) &&
         allDigits(identity.password);
}

Status saveIdentity(const IdentityLocation& location, const Identity& identity) {
  std::string folder = parentFolder(location.path);
  Status ready = location.inTemporaryFolder ? ensurePrivateFolder(folder) : makeFolders(folder);
  if (!ready) return ready;
  return writeFileAtomically(location.path, encodeIdentity(identity));
}

Result<Identity> loadIdentity(const IdentityLocation& location, Clock& clock) {
  if (location.inTemporaryFolder) {
    // The shared temporary folder: a planted folder or link of another user is never used.
    if (auto ok = ensurePrivateFolder(parentFolder(location.path)); !ok) return ok.error();
  }
  ReadOutcome read = readWhole(location.path);
  // Up to ten more reads, half a second apart, so about five seconds in all. A missing file is not
  // retried.
  for (int retry = 0; read.kind == ReadOutcome::Kind::Failed && retry < 10; ++retry) {
    clock.sleepFor(std::chrono::milliseconds(500));
    read = readWhole(location.path);
  }
  if (read.kind == ReadOutcome::Kind::Failed) return Error{read.error};

  std::optional<Identity> identity;
  if (read.kind == ReadOutcome::Kind::Ok) identity = parseIdentity(read.data);
  if (!identity || !validIdentity(*identity)) {
    // The result of saving is ignored on purpose: if the file cannot be written, the agent still
    // runs with this identity, but the next start will not find it.
    Identity fresh{randomDigits(12), randomDigits(8), randomSecret().substr(0, 32), false};
    (void)saveIdentity(location, fresh);
    return fresh;
  }
  // A valid file without a full owner secret gets a new one and keeps its id and password.
  if (identity->owner.size() != 32) {
    identity->owner = randomSecret().substr(0, 32);
    (void)saveIdentity(location, *identity);
  }
  return *identity;
}

}  // namespace vn::agent
