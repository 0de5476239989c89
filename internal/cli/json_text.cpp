/*
 * Turns JSON values into text and text into JSON values, and keeps bad UTF-8 from stopping either.
 * Both printed forms come from writeValue, which walks the value recursively and takes a negative
 * indent to mean one line; compactJson then escapes the finished text. parseJson limits the
 * nesting and repairs the bytes before the library parses them. validSequence is the shared judge
 * of UTF-8: sanitizeUtf8 replaces what it rejects, while quote shows those bytes as escapes.
 */
#include "internal/cli/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vn::cli {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t validSequence(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  // Only the second byte can have a narrower range than 80 to BF. This rejects overlong forms and
  // values above U+10FFFF: E0 80 80 fails because 80 is below A0.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the reads below stay inside the
  // text.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

// Numbers as a reader expects them: integers as integers, fractions in their shortest exact form,
// a whole-valued fraction without ".0", exponents only for very large or very small values.
std::string formatNumber(const Json& value) {
  // Integers skip the conversion to double, which would lose digits above 2^53.
  if (!value.is_number_float()) return value.dump();
  double number = value.get<double>();
  if (!std::isfinite(number)) return "null";
  char buffer[64];
  double magnitude = std::fabs(number);
  // Zero is named separately because it lies below the lower bound. 0.000001 and 1e20 are still
  // written in full, 1e21 with an exponent.
  bool fixed = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number,
                                 fixed ? std::chars_format::fixed : std::chars_format::scientific);
  if (ec != std::errc()) return value.dump();
  std::string text(buffer, end);
  if (text == "-0") text = "0";
  // 1e-07 reads better as 1e-7.
  auto e = text.find('e');
  if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  return text;
}

std::string escapeForSocket(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// depth is the level of the value itself, and its members go one level deeper. For {"a":[1]} with
// indent 2, the key gets 2 spaces, the 1 gets 4 and the closing bracket 2 again.
void writeValue(const Json& value, int indent, int depth, std::string& out) {
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  if (value.is_object()) {
    // Without this case an empty object would be printed with a line break between its braces.
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      // The library's default handler throws on invalid UTF-8; kReplace writes U+FFFD instead, for
      // keys here and for string values below.
      out += Json(it.key()).dump(-1, ' ', false, kReplace);
      out += indent < 0 ? ":" : ": ";
      writeValue(it.value(), indent, depth + 1, out);
    }
    newline(depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      writeValue(item, indent, depth + 1, out);
    }
    newline(depth);
    out += ']';
  } else if (value.is_number()) {
    out += formatNumber(value);
  } else {
    out += value.dump(-1, ' ', false, kReplace);
  }
}

}  // namespace

std::string prettyJson(const Json& value) {
  std::string out;
  writeValue(value, 2, 0, out);
  return out;
}

std::string compactJson(const Json& value) {
  std::string out;
  writeValue(value, -1, 0, out);
  // Outside strings JSON has none of these characters, so replacing them everywhere is exact.
  return escapeForSocket(std::move(out));
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = validSequence(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one gets its own chance to start a sequence. E2 82
      // followed by A becomes two replacement characters and the A.
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<Json> parseJson(std::string_view text) {
  // Printing and copying walk values recursively, so absurd nesting from a peer is refused here.
  constexpr int kMaxDepth = 128;
  // Brackets inside strings must not count, hence the same string and escape tracking as in
  // JsonValueScanner. Level 128 passes, and the next opening bracket refuses the text before the
  // parser sees it.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // With exceptions off, a syntax error comes back as a discarded value, which must be checked
  // before use.
  Json value = Json::parse(sanitizeUtf8(text), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  char buffer[16];
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = validSequence(text, i);
    if (length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
      ++i;
      continue;
    }
    if (length > 1) {
      // C1 control characters are not printable either.
      if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        out += buffer;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a short escape are written in hex, so byte 1B becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// find returns end() for a value that is not an object, so an array or null gives false too. The
// type is tested first because get throws on a mismatch.
bool isTrue(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::string stringField(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace vn::cli
