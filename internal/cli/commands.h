#pragma once
// What the session daemon and the desktop application do alike when they turn a command into
// input for the remote computer: the pauses between events, the screen check, the scroll rule and
// the cutting of typed text. Where the two differ, the difference is a parameter here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/cli/env.h"

namespace vn::cli {

// Pauses that give the remote computer time to see one event before the next.
namespace pace {
using std::chrono::milliseconds;
inline constexpr milliseconds kAfterMove{40};    // click: the pointer settles before the press
inline constexpr milliseconds kButtonHeld{35};   // click: between press and release
inline constexpr milliseconds kAfterButton{60};  // click: after each release
inline constexpr milliseconds kAfterPiece{15};   // type: after each piece of text
inline constexpr milliseconds kAfterEnter{30};   // type: after the Enter between two lines
inline constexpr milliseconds kPerKey{20};       // key: after each press and each release
inline constexpr milliseconds kFramePoll{50};    // screenshot: between two looks at the newest frame
inline constexpr milliseconds kFreshSlack{
    150};  // screenshot: a frame this much older than the request is fresh
inline constexpr milliseconds kFreshLimit{900};  // screenshot: the longest wait for a fresh frame
}  // namespace pace

// How a point is judged while the screen size is not known yet: the daemon says so in its own
// words; the application reports the point as outside a 0x0 screen.
enum class UnknownScreen { SaySo, OutsideZero };

// The error text for a point that is not on a width × height screen; nothing when it is on it.
std::optional<std::string> offScreen(int64_t x, int64_t y, int64_t width, int64_t height,
                                     UnknownScreen unknown);

// Where a scroll turns the wheel: the given point, or the screen's centre when both are 0.
std::pair<int64_t, int64_t> scrollPoint(int64_t x, int64_t y, int64_t width, int64_t height);
// The wheel amount for a number of notches: 120 each, at most 10 notches either way.
int64_t wheelAmount(int64_t notches);

// The lines of a typed text: split at each line feed, each losing one carriage return at its end.
std::vector<std::string_view> typedLines(std::string_view text);

// Byte offsets at which the code points of UTF-8 `text` begin.
std::vector<std::size_t> codePointStarts(std::string_view text);
// The text cut after its first `count` code points, counted without a table of them all (the text
// may be megabytes long).
std::string_view firstCodePoints(std::string_view text, std::size_t count);

// The sum of the pauses that typing `text` takes, cut as the daemon cuts it (the application's
// pieces are never more).
std::chrono::milliseconds typingPauses(std::string_view text);

// Key names the application passes on: non-empty, ASCII letters and digits only (KeyA, F5, Enter).
bool isPlainKeyName(std::string_view name);

// Writes a screenshot or other private file: the bytes go to a fresh file beside `path` (mode 0600,
// created anew, so no link is followed) that is then renamed over `path`. An existing file or link
// at the path is replaced, never written through or truncated.
Status writePrivateFile(const std::string& path, std::string_view bytes);

// Writes a screenshot where a command asked for it. The per-user temporary folder must be ours
// (a folder someone else made there is refused and nothing is written); a path that names a link
// or anything but a regular file is refused; otherwise as writePrivateFile.
Status writeScreenshot(const std::string& path, std::string_view jpeg, const Env& env);

// Whether `bytes` look like a whole JPEG image: the start-of-image marker first and the
// end-of-image marker last.
bool looksLikeJpeg(std::string_view bytes);

}  // namespace vn::cli
