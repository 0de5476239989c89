#pragma once
// The few ristretto255 and hash operations that pairing is built from, kept separate so that
// published test vectors can check each one on its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/secure/pairing.h"

namespace vn::secure::group {

using Element = std::array<uint8_t, 32>;  // canonical encoding

// The element derivation from 64 uniform bytes (one-way map of each half, then added).
Element fromUniformBytes(const std::array<uint8_t, 64>& bytes);

// 64 bytes read as a little-endian integer, reduced modulo the group order.
Scalar reduceWide(const std::array<uint8_t, 64>& bytes);

// s times the element encoded in `point`; nothing when `point` is not 32 bytes, not a canonical
// encoding, the identity, or when the product is the identity.
std::optional<Element> multiply(const Scalar& s, std::string_view point);

std::array<uint8_t, 64> sha512(std::string_view data);
std::array<uint8_t, 32> sha256(std::string_view data);
std::array<uint8_t, 32> hmacSha256(const Key& key, std::string_view data);

// Fills `out` from the system's random source; ends the process when that source fails.
void randomBytes(void* out, size_t size);

}  // namespace vn::secure::group
