#include "internal/secure/group.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/log.h"

namespace vn::secure::group {
namespace {

void ensureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      vn::log::printf("secure: libsodium could not be initialised");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

Element fromUniformBytes(const std::array<uint8_t, 64>& bytes) {
  ensureSodium();
  Element out{};
  crypto_core_ristretto255_from_hash(out.data(), bytes.data());
  return out;
}

Scalar reduceWide(const std::array<uint8_t, 64>& bytes) {
  ensureSodium();
  Scalar out{};
  crypto_core_ristretto255_scalar_reduce(out.data(), bytes.data());
  return out;
}

std::optional<Element> multiply(const Scalar& s, std::string_view point) {
  ensureSodium();
  if (point.size() != crypto_core_ristretto255_BYTES) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(point.data());
  if (!crypto_core_ristretto255_is_valid_point(p)) return std::nullopt;
  // The canonical encoding of the identity is 32 zero bytes and libsodium's point check lets it
  // through; refuse it here rather than rely on the product check below.
  if (sodium_is_zero(p, crypto_core_ristretto255_BYTES)) return std::nullopt;
  Element out{};
  // Fails (and we refuse) when the product is the identity.
  if (crypto_scalarmult_ristretto255(out.data(), s.data(), p) != 0) return std::nullopt;
  if (sodium_is_zero(out.data(), out.size())) return std::nullopt;
  return out;
}

std::array<uint8_t, 64> sha512(std::string_view data) {
  std::array<uint8_t, 64> out{};
  crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

std::array<uint8_t, 32> hmacSha256(const Key& key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

void randomBytes(void* out, size_t size) {
  auto* cursor = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(cursor, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // No secret may ever come from a weaker source, so there is no fallback.
      vn::log::printf("secure: the system random source failed (errno %d)", errno);
      std::abort();
    }
    cursor += got;
    size -= static_cast<size_t>(got);
  }
}

}  // namespace vn::secure::group
