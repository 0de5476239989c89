#pragma once
// The clipboard seam: the system clipboard's text, read and written. On X11 this is an in-process
// CLIPBOARD reader and owner on a connection and thread of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/result.h"

namespace vn::native {

// Most bytes read from the clipboard, and most characters sent or accepted per clipboard text.
inline constexpr size_t kClipboardReadLimit = 786'432;
inline constexpr size_t kClipboardTextLimit = 262'144;

struct ClipboardText {
  bool ok = false;       // the clipboard could be read (an empty clipboard reads as ok and empty)
  bool complete = true;  // false when the text was longer than the limit asked for
  std::string text;      // at most the limit asked for
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text, reading at most `limit` bytes of it.
  virtual ClipboardText read(size_t limit) = 0;
  // Puts `text` on the clipboard; the clipboard keeps offering it until somebody else takes over.
  virtual Status write(const std::string& text) = 0;
};

// The X11 clipboard of `display` (empty: $DISPLAY).
std::unique_ptr<Clipboard> makeClipboard(const std::string& display = "");

// The clipboard's text as the session loop reads it (at most kClipboardReadLimit bytes).
ClipboardText readClipboard(Clipboard& clipboard);
// The change hash of the clipboard's text (of the empty text when it cannot be read), keyed with
// the per-process frame seed.
uint64_t clipboardSeq(Clipboard& clipboard);
uint64_t clipboardSeq(const ClipboardText& read);
// Whether a read may go to the viewer: read whole, not empty, valid UTF-8, and within the
// character limit. A text over the byte limit is never sent cut short.
bool sendableClipboardText(const ClipboardText& read);
// Whether a viewer's text may go onto the clipboard: valid UTF-8 within the character limit.
bool acceptableClipboardText(const std::string& text);

// Counts the characters of valid UTF-8 text, or nothing when the bytes are not valid UTF-8.
std::optional<size_t> utf8Length(const std::string& text);

}  // namespace vn::native
