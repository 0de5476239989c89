/*
 * Loads the JSON test vectors once and converts their hex strings to and from bytes for the tests.
 * Bad test data throws, so it shows up as an error and not as a wrong comparison. Tests usually
 * convert results back with hexOf, which makes mismatches readable.
 */
#pragma once
// Published test vectors shared by the group and cipher tests (testdata/crypto-vectors.json).

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "internal/encoding/base64.h"

namespace vn::testing {

inline const nlohmann::json& cryptoVectors() {
  // Parsed on first use and kept until exit, so references into it stay valid. If loading throws,
  // the next call tries again.
  static const nlohmann::json vectors = [] {
    std::ifstream in(TEMBRIX_CRYPTO_VECTORS);
    if (!in) throw std::runtime_error("cannot read " TEMBRIX_CRYPTO_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

inline std::string unhex(const std::string& text) {
  auto bytes = vn::encoding::hexDecode(text);
  if (!bytes) throw std::runtime_error("bad hex in test data: " + text);
  return *bytes;
}

template <size_t N>
std::array<uint8_t, N> unhexArray(const std::string& text) {
  const std::string bytes = unhex(text);
  // Stops a short vector from being silently padded with zeros.
  if (bytes.size() != N) throw std::runtime_error("wrong length in test data: " + text);
  std::array<uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& bytes) {
  return vn::encoding::hexEncode({reinterpret_cast<const char*>(bytes.data()), N});
}

inline std::string hexOf(const std::string& bytes) {
  return vn::encoding::hexEncode(bytes);
}

}  // namespace vn::testing
