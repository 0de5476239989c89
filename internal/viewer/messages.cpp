/*
 * Turns a viewer's actions into wire messages and prepares typed text and frame sums. Each builder
 * starts from a message holding only a type and an action, then fills in the fields its kind
 * needs; sending is left to the caller. Cutting and counting typed text rest on one test for UTF-8
 * continuation bytes, so both agree on where a code point starts.
 */
#include "internal/viewer/messages.h"

#include <algorithm>
#include <cstdio>

namespace vn::viewer {
namespace {

wire::Message make(std::string_view type, std::string_view action = {}) {
  wire::Message m;
  m.Type = type;
  m.Action = action;
  return m;
}

wire::Message pointer(std::string_view action, int64_t x, int64_t y) {
  wire::Message m = make("input", action);
  m.X = x;
  m.Y = y;
  return m;
}

wire::Message withText(wire::Message m, std::string_view text) {
  m.Text = text;
  return m;
}

wire::Message withKey(wire::Message m, std::string_view key) {
  m.Key = key;
  return m;
}

wire::Message withDelta(wire::Message m, int64_t delta) {
  m.Delta = delta;
  return m;
}

// Bytes after the first of a UTF-8 code point have the top bits 10: in "é", C3 A9, only A9 passes.
bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

namespace input {
wire::Message move(int64_t x, int64_t y) {
  return pointer("move", x, y);
}
// The button name travels in Key, the field that carries the key code in keyDown.
wire::Message down(int64_t x, int64_t y, std::string_view button) {
  return withKey(pointer("down", x, y), button);
}
wire::Message up(int64_t x, int64_t y, std::string_view button) {
  return withKey(pointer("up", x, y), button);
}
wire::Message wheel(int64_t x, int64_t y, int64_t delta) {
  return withDelta(pointer("wheel", x, y), delta);
}
wire::Message hwheel(int64_t x, int64_t y, int64_t delta) {
  return withDelta(pointer("hwheel", x, y), delta);
}
wire::Message keyDown(std::string_view key) {
  return withKey(make("input", "keydown"), key);
}
wire::Message keyUp(std::string_view key) {
  return withKey(make("input", "keyup"), key);
}
wire::Message text(std::string_view piece) {
  return withText(make("input", "text"), piece);
}
}  // namespace input

wire::Message frameAck() {
  return make("ack");
}
wire::Message showMonitor(int64_t index) {
  wire::Message m = make("monitor");
  m.Monitor = index;
  return m;
}
wire::Message chat(std::string_view text) {
  return withText(make("chat"), text);
}
wire::Message clipboard(std::string_view text) {
  return withText(make("clipboard"), text);
}

wire::Message fileBegin(std::string_view name, int64_t size) {
  wire::Message m = make("file", "begin");
  m.Name = name;
  m.Size = size;
  return m;
}
wire::Message fileEnd() {
  return make("file", "end");
}
wire::Message fileCancel() {
  return make("file", "cancel");
}
wire::Message downloadGet(std::string_view remotePath) {
  return withText(make("download", "get"), remotePath);
}
wire::Message downloadAck(int64_t total) {
  wire::Message m = make("download", "ack");
  m.Size = total;
  return m;
}
wire::Message downloadCancel() {
  return make("download", "cancel");
}
wire::Message listFolder(std::string_view path) {
  return withText(make("fs", "list"), path);
}

// Looks only at the bytes that follow `at`, not at the one it starts on. The result is 1 even at
// the end of the text, so callers check the bound first.
std::size_t codePointLength(std::string_view text, std::size_t at) {
  std::size_t length = 1;
  while (at + length < text.size() && continuation(static_cast<unsigned char>(text[at + length])))
    ++length;
  return length;
}

std::vector<std::string> typedPieces(std::string_view line, std::size_t maxUnits, const UnitLength& unit) {
  // With 0, the test against units would match only an empty piece, and the count would never cut.
  if (maxUnits == 0) maxUnits = 1;
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t units = 0;
  auto flush = [&] {
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    piece.clear();
    units = 0;
  };
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = unit ? unit(line, i) : codePointLength(line, i);
    // A callback returning 0 would keep the loop from advancing; one returning too much would
    // carry i past the end.
    length = std::max<std::size_t>(1, std::min(length, line.size() - i));
    std::string_view whole = line.substr(i, length);
    i += length;
    if (whole.size() > kMaxTextBytes) {
      // A unit the agent could never take in one message goes on its own, cut between code points.
      flush();
      for (std::size_t at = 0; at < whole.size();) {
        std::size_t cp = codePointLength(whole, at);
        if (piece.size() + cp > kMaxTextBytes) flush();
        piece.append(whole.substr(at, cp));
        at += cp;
      }
      flush();
      continue;
    }
    // Cuts before the unit that would not fit: eight 3-byte characters fill 24 bytes, so a ninth
    // starts a new piece with only 8 units used.
    if (units == maxUnits || piece.size() + whole.size() > kMaxTextBytes) flush();
    piece.append(whole);
    ++units;
  }
  flush();
  return pieces;
}

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text)
    if (!continuation(byte)) ++count;
  return count;
}

uint64_t frameSum(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) {
    // FNV-1a needs the XOR before the multiplication; swapped, the sums differ.
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex16(uint64_t value) {
  // Sixteen digits and the terminating null; 255 becomes 00000000000000ff.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace vn::viewer
