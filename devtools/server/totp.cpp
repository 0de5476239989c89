/*
 * Computes time-based codes from a shared secret, checks a typed code against the clock, and
 * produces the base32 and otpauth text used to hand the secret over. totpMatch turns seconds into
 * a step and asks totpAt for the code of each step it accepts. Both work on raw secret bytes, so a
 * secret held as text goes through base32Decode first, while otpauthUri takes the base32 form. No
 * state is kept between calls.
 */
#include "devtools/server/totp.h"

#include <openssl/evp.h>

#include <array>

namespace vn::devserver {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because bytes above 127 would otherwise give a negative index into kHex. A blank
  // (0x20) becomes "%20".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // At most four bits wait between bytes, so no more than twelve are pending and old high bits
    // shifted out of buffer don't matter. "f" (01100110) gives 01100 = M, then the left-over 110
    // is padded to 11000 = Y.
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than eight left-over bits are dropped unchecked: "MY" holds ten bits and gives one byte.
  // Empty text gives an empty string, not nullopt.
  return out;
}

std::string totpAt(std::string_view secret, int64_t step, int digits) {
  std::array<unsigned char, 8> counter{};
  // The MAC input is the step as eight bytes, most significant first, whatever the machine's byte
  // order.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<size_t>(i)] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  size_t macLength = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, secret.data(), secret.size(), counter.data(),
                 counter.size(), mac.data(), mac.size(), &macLength) ||
      macLength != 20) {
    return {};
  }
  // The low four bits of the last byte pick an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside the 20-byte MAC. Masking with 0x7f keeps the value below 2^31.
  int offset = mac[19] & 0x0f;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                   (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // digits must be 1 to 9: ten to the tenth no longer fits 32 bits, and zero would make the
  // padding length below wrap around.
  uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i)
    modulus *= 10;
  std::string code = std::to_string(value % modulus);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

std::optional<int64_t> totpMatch(std::string_view secret, std::string_view code, int64_t unixSeconds) {
  if (code.size() != 6) return std::nullopt;
  int64_t step = unixSeconds / 30;
  // The current step is tried first. At 95 seconds the steps are 3, 2 and 4, so codes from seconds
  // 60 to 149 match.
  for (int64_t candidate : {step, step - 1, step + 1}) {
    std::string expected = totpAt(secret, candidate);
    // Compare every character so the time taken does not depend on where a guess goes wrong.
    unsigned diff = expected.size() == code.size() ? 0 : 1;
    // An empty result from a failed totpAt has already set diff to 1, so it cannot match.
    for (size_t i = 0; i < code.size() && i < expected.size(); ++i)
      diff |= static_cast<unsigned>(expected[i] ^ code[i]);
    if (diff == 0) return candidate;
  }
  return std::nullopt;
}

std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view base32Secret) {
  return "otpauth://totp/" + percentEncode(issuer) + ":" + percentEncode(account) +
         "?secret=" + std::string(base32Secret) + "&issuer=" + percentEncode(issuer) +
         "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace vn::devserver
