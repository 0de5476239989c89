/*
 * Turns the name a viewer announces into one that can be stored, finds a free path for it, and
 * supplies the lexical path and UTF-8 helpers this needs. An upload's name goes through
 * safeFileName first and then uniquePath, which asks the file system through takenPath; the
 * remaining functions never touch the disk. The loops over code points rest on decodeRune, which
 * reports a length of at least one byte, so they also end on garbled text. Nothing is kept between
 * calls except a constant list of reserved names.
 */
#include "cmd/agent/transfer/names.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace vn::agent::transfer {

namespace {

// Both ends are inclusive. The binary search in isPrintableRune needs the ranges in ascending
// order and without overlap.
struct CodeRange {
  char32_t first;
  char32_t last;
};
// lowerRune searches by `from`, so a table of these must be sorted by it.
struct CodePair {
  char32_t from;
  char32_t to;
};
#include "cmd/agent/transfer/unicode_tables.inc"

// A genuine U+FFFD in the text decodes to the same value but with length 3; only length 1 marks an
// invalid byte.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `text[pos]`; an invalid or cut sequence is one U+FFFD of one byte.
char32_t decodeRune(std::string_view text, size_t pos, size_t& length) {
  // `pos` must lie inside the text, because the lead byte is read without a check.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  length = 1;
  if (lead < 0x80) return lead;
  size_t need = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    // `minimum` is the smallest value that needs this many bytes. It exposes overlong forms: E0 80
    // AF decodes to 0x2F, below 0x800, and is rejected.
    need = 1, rune = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, rune = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return kReplacement;
  }
  if (pos + need >= text.size()) return kReplacement;  // cut short
  for (size_t i = 1; i <= need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kReplacement;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Surrogates are not characters in UTF-8. The length is still 1 here, so decoding resumes at the
  // very next byte.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kReplacement;
  length = need + 1;
  return rune;
}

void appendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

// The first `runes` code points of a text.
std::string_view firstRunes(std::string_view text, size_t runes) {
  size_t pos = 0;
  for (size_t n = 0; n < runes && pos < text.size(); ++n) {
    size_t length = 0;
    decodeRune(text, pos, length);
    pos += length;
  }
  return text.substr(0, pos);
}

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view fitBytes(std::string_view text, size_t bytes) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = 0;
    decodeRune(text, pos, length);
    // With a limit of 2, "aé" yields "a": the second character would end at byte 3.
    if (pos + length > bytes) break;
    pos += length;
  }
  return text.substr(0, pos);
}

// Device names that other systems refuse as file names, whatever their extension.
bool isReservedStem(std::string_view stem) {
  static const std::vector<std::string> reservedNames = [] {
    std::vector<std::string> names = {"CON", "PRN", "AUX", "NUL"};
    for (char digit = '1'; digit <= '9'; ++digit) {
      names.push_back(std::string("COM") + digit);
      names.push_back(std::string("LPT") + digit);
    }
    return names;
  }();
  // Upper-casing only ASCII is exact here: no other character upper-cases into these letters.
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(reservedNames.begin(), reservedNames.end(), upper) != reservedNames.end();
}

bool takenPath(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a symbolic link with a missing target still occupies its name.
  if (::lstat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT;  // a lookup that fails otherwise may hide a file: not free
}

}  // namespace

bool isPrintableRune(char32_t rune) {
  if (rune == ' ') return true;
  const auto* end = std::end(kPrintable);
  // Finds the first range that starts after the rune; only the range before it can contain the
  // rune.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, rune,
                                    [](char32_t r, const CodeRange& range) { return r < range.first; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return rune <= it->last;
}

char32_t lowerRune(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune;
  const auto* end = std::end(kLower);
  const auto* it = std::lower_bound(std::begin(kLower), end, rune,
                                    [](const CodePair& pair, char32_t r) { return pair.from < r; });
  return (it != end && it->from == rune) ? it->to : rune;
}

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out.push_back(static_cast<char>(lowerRune(static_cast<unsigned char>(text[pos]))));
      ++pos;
      continue;
    }
    size_t length = 0;
    const char32_t rune = decodeRune(text, pos, length);
    if (rune == kReplacement && length == 1) {
      out.push_back(text[pos]);  // keep a stray byte as it is, so distinct names stay distinct
    } else {
      appendRune(out, lowerRune(rune));
    }
    pos += length;
  }
  return out;
}

size_t runeCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    size_t length = 0;
    decodeRune(text, pos, length);
    pos += length;
  }
  return count;
}

// The result is a view into `name`. "a.tar.gz" gives ".gz", and ".profile" is all extension with
// an empty stem.
std::string_view extensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes the end position: a path ending in a separator gives one last empty part,
  // which is skipped.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it. With none left, a rooted path drops it and a
      // relative one keeps it: "/a/../../b" becomes "/b", "a/../../b" becomes "../b". Links are
      // not resolved.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The separator stays in the cut so that the parent of "/b" is "/" and not the empty path, which
  // would clean to ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(folder);
  std::string joined(folder);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string safeFileName(std::string_view announced) {
  // Only the last path element, whichever separator the viewer's system uses.
  std::string path = "/";
  path += announced;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string element = baseName(path);
  // An empty announcement leaves "/", which the replacement below would otherwise turn into "_".
  if (element == "/" || element == ".") element.clear();

  std::string name;
  name.reserve(element.size());
  for (size_t pos = 0; pos < element.size();) {
    size_t length = 0;
    const char32_t rune = decodeRune(element, pos, length);
    pos += length;
    static constexpr std::string_view kUnsafe = "<>:\"/\\|?*";
    // The test below 128 must precede the narrowing cast: U+012F would otherwise shrink to 0x2F
    // and match "/".
    const bool unsafe = rune < 32 || rune == 127 ||
                        (rune < 128 && kUnsafe.find(static_cast<char>(rune)) != std::string_view::npos) ||
                        !isPrintableRune(rune);
    appendRune(name, unsafe ? U'_' : rune);
  }

  // After the replacement above the ASCII blank is the only white space left.
  auto trimFront = [&](std::string_view chars) {
    // When nothing but `chars` is left, the search returns npos and the minimum erases the whole
    // name.
    name.erase(0, std::min(name.size(), name.find_first_not_of(chars)));
  };
  auto trimBack = [&](std::string_view chars) {
    const size_t last = name.find_last_not_of(chars);
    name.erase(last == std::string::npos ? 0 : last + 1);
  };
  // Blanks go first so that dots behind them are reached: " ..a.txt. " ends as "a.txt". A name of
  // dots alone becomes empty and gets the fallback name below.
  trimFront(" ");
  trimBack(" ");
  trimBack(". ");
  trimFront(".");

  if (runeCount(name) > 120) {
    const std::string extension(extensionOf(name));
    const size_t extensionRunes = runeCount(extension);
    // A short extension survives the cut: 200 characters ending in ".pdf" become the first 116
    // plus those 4. A longer one is cut like ordinary text.
    if (extensionRunes <= 16) {
      name = std::string(firstRunes(name, 120 - extensionRunes)) + extension;
    } else {
      name = std::string(firstRunes(name, 120));
    }
    // A cut can end the name in a dot or a blank, which the name may not end in.
    trimBack(". ");
  }

  const std::string extension(extensionOf(name));
  const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
  // "con.txt" becomes "arquivo.txt"; an empty name has no extension and becomes plain "arquivo".
  if (name.empty() || isReservedStem(stem)) name = "arquivo" + extension;

  // 120 characters can take up to 480 bytes; the file system holds 255 per name.
  if (name.size() > kMaxNameBytes) {
    const std::string kept(extensionOf(name));
    if (runeCount(kept) <= 16) {
      // Sixteen characters take at most 64 bytes, so the subtraction cannot wrap. The view points
      // into a temporary string and is copied before that string ends.
      name = std::string(fitBytes(name.substr(0, name.size() - kept.size()), kMaxNameBytes - kept.size())) +
             kept;
    } else {
      name = std::string(fitBytes(name, kMaxNameBytes));
    }
    trimBack(". ");
  }
  return name;
}

// Nothing is reserved: the name can be taken after the return, so callers must create or rename
// without replacing. A numbered name is numbered anew: if "a (2).txt" is taken, "a (2) (2).txt"
// follows.
Result<std::string> uniquePath(const std::string& folder, const std::string& name) {
  const std::string extension(extensionOf(name));
  const std::string stem = name.substr(0, name.size() - extension.size());
  for (int n = 1; n <= kUniqueTries; ++n) {
    std::string candidate = name;
    if (n > 1) {
      const std::string suffix = " (" + std::to_string(n) + ")" + extension;
      // The stem gives way to the number: for a 250-byte name ending in ".txt", " (2).txt" takes 8
      // bytes and the stem keeps at most 242. The minimum stops the unsigned subtraction from
      // wrapping on a very long extension.
      candidate =
          std::string(fitBytes(stem, kMaxNameBytes - std::min(kMaxNameBytes, suffix.size()))) + suffix;
    }
    const std::string path = joinPath(folder, candidate);
    if (!takenPath(path) && !takenPath(path + ".part")) return path;
  }
  return Error{"nenhum nome livre na pasta de recebidos"};
}

}  // namespace vn::agent::transfer
