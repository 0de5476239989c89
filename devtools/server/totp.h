#pragma once
// Time-based one-time passwords (RFC 6238: HMAC-SHA-1, 30-second steps, 6 digits) and the
// base32 text form (RFC 4648, no padding) in which authenticator apps take their secrets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::devserver {

std::string base32Encode(std::string_view bytes);
// Upper- or lower-case letters; blanks and '=' padding are ignored; anything else gives nothing.
std::optional<std::string> base32Decode(std::string_view text);

// The code of one 30-second step (unix seconds / 30) for a raw secret.
std::string totpAt(std::string_view secret, int64_t step, int digits = 6);

// The step that `code` belongs to within one step either side of `unixSeconds`, or nothing.
std::optional<int64_t> totpMatch(std::string_view secret, std::string_view code, int64_t unixSeconds);

// otpauth://totp/<issuer>:<account>?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view base32Secret);

}  // namespace vn::devserver
