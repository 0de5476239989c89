/*
 * Decides which clipboard texts may pass between the machine and the viewer, and hashes a text so
 * that a change shows. Reads are capped in bytes but the sending and accepting limits count
 * characters, so both checks go through the UTF-8 counter.
 */
#include "cmd/agent/native/clipboard.h"

#include "cmd/agent/native/frame.h"

namespace vn::native {

std::optional<size_t> utf8Length(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t count = 0;
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    size_t length;
    char32_t cp;
    if (lead < 0x80) {
      ++i;
      ++count;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // 0xC0 and 0xC1 could start only overlong forms; refused here, they need no length 2 case
      // further down.
      length = 2;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07u;
    } else {
      return std::nullopt;
    }
    // A character cut off at the end makes the whole text invalid; without this the loop below
    // would read past it.
    if (i + length > size) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return std::nullopt;
      // E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (bytes[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    i += length;
    ++count;
  }
  return count;
}

ClipboardText readClipboard(Clipboard& clipboard) {
  return clipboard.read(kClipboardReadLimit);
}

uint64_t clipboardSeq(const ClipboardText& read) {
  static const std::string empty;
  const std::string& text = read.ok ? read.text : empty;
  return frameHash(text.data(), text.size());
}

uint64_t clipboardSeq(Clipboard& clipboard) {
  return clipboardSeq(readClipboard(clipboard));
}

bool sendableClipboardText(const ClipboardText& read) {
  if (!read.ok || !read.complete || read.text.empty()) return false;
  const auto length = utf8Length(read.text);
  // Four-byte characters meet the byte limit first, at 196,608 of them.
  return length && *length <= kClipboardTextLimit;
}

// An empty text counts 0 characters and passes, unlike in the sending check.
bool acceptableClipboardText(const std::string& text) {
  const auto length = utf8Length(text);
  return length && *length <= kClipboardTextLimit;
}

}  // namespace vn::native
