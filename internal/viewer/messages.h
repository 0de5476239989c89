#pragma once
// The messages a viewer sends to the agent, built in one place so that the session daemon and the
// app's session page speak exactly the same protocol; the typed-text cutting rule; the frame hash
// that both show to the command-line tool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wire/message.h"

namespace vn::viewer {

// --- input ----------------------------------------------------------------------------------
// Pointer positions are in pixels of the last announced screen; buttons are "left", "right" or
// "middle"; keys are W3C key codes ("KeyC", "ControlLeft", "Enter").
namespace input {
wire::Message move(int64_t x, int64_t y);
wire::Message down(int64_t x, int64_t y, std::string_view button);
wire::Message up(int64_t x, int64_t y, std::string_view button);
wire::Message wheel(int64_t x, int64_t y, int64_t delta);
wire::Message hwheel(int64_t x, int64_t y, int64_t delta);
wire::Message keyDown(std::string_view key);
wire::Message keyUp(std::string_view key);
// One piece of typed text; see typedPieces for the limits a piece must keep.
wire::Message text(std::string_view piece);
}  // namespace input

// --- session --------------------------------------------------------------------------------
wire::Message frameAck();
wire::Message showMonitor(int64_t index);  // counted from 0
wire::Message chat(std::string_view text);
wire::Message clipboard(std::string_view text);

// --- transfers ------------------------------------------------------------------------------
wire::Message fileBegin(std::string_view name, int64_t size);
wire::Message fileEnd();
wire::Message fileCancel();
wire::Message downloadGet(std::string_view remotePath);
wire::Message downloadAck(int64_t total);  // bytes received so far
wire::Message downloadCancel();
wire::Message listFolder(std::string_view path);  // empty: the agent's start places

// --- typed text -----------------------------------------------------------------------------
// The agent drops a text input message of more than this many bytes of UTF-8 whole.
inline constexpr std::size_t kMaxTextBytes = 24;
// Pieces of at most this many units by default.
inline constexpr std::size_t kMaxTextUnits = 16;

// Byte length of the unit that starts at `at` (at least 1, never past the end). The unit is what
// a typing command counts: the daemon counts code points (the default), the application's
// commands user-perceived characters and pass their own; the native page bounds bytes only.
using UnitLength = std::function<std::size_t(std::string_view text, std::size_t at)>;
std::size_t codePointLength(std::string_view text, std::size_t at);

// One line of typed text in pieces of at most `maxUnits` units and never more than kMaxTextBytes
// bytes, cut between units; a unit longer than kMaxTextBytes by itself is cut between its code
// points. A code point is never cut.
std::vector<std::string> typedPieces(std::string_view line, std::size_t maxUnits = kMaxTextUnits,
                                     const UnitLength& unit = codePointLength);

// Code points of UTF-8 text.
std::size_t codePoints(std::string_view text);

// --- frames ---------------------------------------------------------------------------------
// 64-bit FNV-1a over a frame's bytes; shown as 16 lower-case hexadecimal digits.
uint64_t frameSum(std::string_view bytes);
std::string hex16(uint64_t value);

}  // namespace vn::viewer
