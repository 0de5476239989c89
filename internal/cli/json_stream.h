#pragma once
// Reading one JSON value from a stream socket and writing whole buffers, both within a deadline.
// Shared by the client and the server framing.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cli/json_text.h"

namespace vn::cli {

using Deadline = std::chrono::steady_clock::time_point;

enum class ReadFailure { None, Closed, TimedOut, TooLarge, Invalid, IoError };

struct ReadOutcome {
  std::optional<Json> value;  // set when one complete JSON value was read
  ReadFailure failure = ReadFailure::None;
};

// Reads until one complete JSON value has arrived (trailing bytes are ignored), the peer closes,
// the deadline passes or more than `maxBytes` would be needed.
ReadOutcome readJsonValue(int fd, Deadline deadline, std::size_t maxBytes);

// Reads a line-framed request: reads of at most 64 KiB until one ends in a line feed, the peer
// shuts its side, a read fails or `silence` passes without a byte; no further read once
// `maxBytes` are in. Returns every byte read, to be parsed whole.
std::string readLineFramed(int fd, std::chrono::milliseconds silence, std::size_t maxBytes);

// Writes every byte before the deadline, without SIGPIPE. False on failure.
bool writeAll(int fd, std::string_view data, Deadline deadline);

// The Portuguese wording of a failed read, for "a sessão não respondeu: ...".
std::string describe(ReadFailure failure);

// Incremental finder of the end of the first JSON value in a byte stream.
class JsonValueScanner {
 public:
  // Scans the new bytes; returns the offset just past the value once it is complete.
  std::optional<std::size_t> feed(std::string_view chunk);
  // At end of stream: a bare number or literal ends there.
  std::optional<std::size_t> finish() const;

 private:
  std::size_t offset_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escaped_ = false;
  bool bareScalar_ = false;
  int depth_ = 0;
};

}  // namespace vn::cli
