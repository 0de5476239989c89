#pragma once
// Standard base64 (RFC 4648 alphabet with '+' and '/', always padded) and lower-case hexadecimal.
// Binary data travels as std::string, the type in which WebSocket payloads arrive.

#include <optional>
#include <string>
#include <string_view>

namespace vn::encoding {

std::string base64Encode(std::string_view bytes);

// Strict: the length must be a multiple of four, padding only at the end, no blanks or line
// breaks, and the unused low bits of the last symbol must be zero, so that every byte string has
// exactly one accepted text. Anything else gives nothing.
std::optional<std::string> base64Decode(std::string_view text);

std::string hexEncode(std::string_view bytes);

// Accepts upper- and lower-case digits; an odd length or any other character gives nothing.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace vn::encoding
