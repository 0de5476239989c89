#pragma once
// Text typed on the remote computer travels in pieces the agent accepts: at most 24 bytes of UTF-8
// each, cut between characters.

#include <string>
#include <string_view>
#include <vector>

#include "internal/viewer/messages.h"

inline std::vector<std::string> textPieces(std::string_view text) {
  // Every code point takes at least one byte, so the byte bound is the one that counts.
  return vn::viewer::typedPieces(text, vn::viewer::kMaxTextBytes);
}
