#pragma once
// File names and paths of uploads and folder listings: the name a viewer announces made safe to
// store, a free name in the received-files folder, and the lexical path helpers that listings and
// downloads share.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vn::agent::transfer {

// The longest stored name in bytes: the file system's 255 less the ".part" of the file being written.
inline constexpr size_t kMaxNameBytes = 255 - 5;

// The name under which an announced file is stored: its last path element with characters that are
// unsafe in a name replaced by "_", no leading dots, at most 120 characters and kMaxNameBytes bytes
// (cut on character boundaries), never a device name of other systems, never empty.
std::string safeFileName(std::string_view announced);

// The first of "name", "stem (2).ext", "stem (3).ext", … in `folder` for which neither the path nor
// the path followed by ".part" exists. A lookup that fails for any reason other than absence counts
// as taken; after kUniqueTries candidates it gives up.
inline constexpr int kUniqueTries = 10000;
Result<std::string> uniquePath(const std::string& folder, const std::string& name);

// Lexical path clean-up: repeated separators, "." and ".." elements, a trailing separator.
// The empty path cleans to ".".
std::string cleanPath(std::string_view path);
// The last element (trailing separators ignored); "/" for a path of separators only, "." for "".
std::string baseName(std::string_view path);
// Everything but the last element, cleaned.
std::string dirName(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);

// The extension of a name: from its last dot, dot included; empty without a dot.
std::string_view extensionOf(std::string_view name);

// Unicode helpers over UTF-8 text (invalid bytes count as one U+FFFD each).
bool isPrintableRune(char32_t rune);
char32_t lowerRune(char32_t rune);
std::string lowerText(std::string_view text);
size_t runeCount(std::string_view text);

}  // namespace vn::agent::transfer
