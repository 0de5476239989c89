#pragma once
// The two text forms of answers: the tool's printed form (two-space indent, keys in byte order,
// <, > and & as they are) and the sockets' compact form (<, > and & escaped, so that an answer
// pasted into a web page stays inert). Texts that are not valid UTF-8 are repaired, never refused.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vn::cli {

using Json = nlohmann::json;

// Indented by two spaces per level, object keys in ascending byte order, no final line feed.
std::string prettyJson(const Json& value);
// One line, <, > and & inside strings written as \u003c, \u003e and \u0026.
std::string compactJson(const Json& value);

// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// Parses one JSON text after repairing its UTF-8; nothing when it is not JSON or nests deeper
// than 128 levels.
std::optional<Json> parseJson(std::string_view text);

// Fields of an answer read leniently, as a missing field and one of another type mean the same:
// true only for a boolean true; a string's text, or an empty text.
bool isTrue(const Json& answer, const char* key);
std::string stringField(const Json& answer, const char* key);

// The argument in double quotes with escapes (\", \\, \n, \x.. for bytes that are not text), as
// error texts quote what the user typed.
std::string quote(std::string_view text);

}  // namespace vn::cli
