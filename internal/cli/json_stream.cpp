/*
 * Moves JSON and line-framed text over a socket, polling before each read or write. readJsonValue
 * collects chunks in a buffer and feeds the same bytes to a JsonValueScanner, which follows only
 * strings and nesting to find where the value ends. The text up to that offset then goes to
 * parseJson, which decides whether it is valid. The scanner keeps its state between chunks, so the
 * bytes must reach it once and in order.
 */
#include "internal/cli/json_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vn::cli {
namespace {

// A passed deadline gives 0, so poll still looks once without waiting; a negative number would
// make it wait forever. The upper bound keeps the count within an int.
int millisecondsUntil(Deadline deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<std::size_t> JsonValueScanner::feed(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    // Offsets count from the start of the stream, not of the chunk: with {"a" and then :1} as
    // chunks, the brace is at 4 + 2 and the result is 7.
    std::size_t position = offset_ + i;
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) {
          offset_ += chunk.size();
          return position + 1;
        }
      }
      continue;
    }
    if (bareScalar_) {
      // A number or literal has no closing mark of its own, so it ends before the delimiter: "12 "
      // gives 2.
      if (isSpace(c) || c == '{' || c == '[' || c == '}' || c == ']' || c == ',' || c == '"') {
        offset_ += chunk.size();
        return position;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (c == '"') {
      inString_ = true;
      started_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
      started_ = true;
    } else if (c == '}' || c == ']') {
      --depth_;
      // The kind of bracket is not compared, so "[}" also ends here and is left for the parser to
      // reject.
      if (depth_ <= 0) {
        offset_ += chunk.size();
        return position + 1;
      }
    } else if (!started_) {
      started_ = true;
      bareScalar_ = true;
    }
  }
  offset_ += chunk.size();
  return std::nullopt;
}

std::optional<std::size_t> JsonValueScanner::finish() const {
  if (bareScalar_) return offset_;
  return std::nullopt;
}

ReadOutcome readJsonValue(int fd, Deadline deadline, std::size_t maxBytes) {
  std::string buffer;
  JsonValueScanner scanner;
  char chunk[65536];
  auto complete = [&](std::size_t end) {
    ReadOutcome outcome;
    outcome.value = parseJson(std::string_view(buffer).substr(0, end));
    if (!outcome.value) outcome.failure = ReadFailure::Invalid;
    return outcome;
  };
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, millisecondsUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, ReadFailure::IoError};
    }
    if (ready == 0) return {std::nullopt, ReadFailure::TimedOut};
    // One byte beyond the limit is allowed, so that a number of exactly maxBytes can still show
    // its delimiter. The room is never 0, because a fuller buffer has already returned below.
    std::size_t room = maxBytes + 1 - buffer.size();
    ssize_t n = recv(fd, chunk, room < sizeof chunk ? room : sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {std::nullopt, ReadFailure::IoError};
    }
    if (n == 0) {
      if (auto end = scanner.finish()) return complete(*end);
      bool onlySpace = true;
      for (char c : buffer)
        onlySpace = onlySpace && isSpace(c);
      return {std::nullopt, onlySpace ? ReadFailure::Closed : ReadFailure::Invalid};
    }
    std::string_view received(chunk, static_cast<std::size_t>(n));
    buffer.append(received);
    if (auto end = scanner.feed(received)) {
      if (*end > maxBytes) return {std::nullopt, ReadFailure::TooLarge};
      return complete(*end);
    }
    if (buffer.size() > maxBytes) return {std::nullopt, ReadFailure::TooLarge};
  }
}

std::string readLineFramed(int fd, std::chrono::milliseconds silence, std::size_t maxBytes) {
  std::string buffer;
  char chunk[65536];
  while (buffer.size() < maxBytes) {
    pollfd p{fd, POLLIN, 0};
    // The silence limit starts anew on each pass, unlike a deadline.
    int ready = poll(&p, 1, static_cast<int>(silence.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Only the last byte of a read counts; a line feed in the middle does not stop the loop.
    if (chunk[n - 1] == '\n') break;
  }
  return buffer;
}

bool writeAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return false;
    // send may take only part of the data, so the rest goes round again under the same deadline.
    // After a false result the peer may already hold a part.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string describe(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::None:
      return "";
    case ReadFailure::Closed:
      return "a conexão foi fechada sem resposta";
    case ReadFailure::TimedOut:
      return "tempo esgotado";
    case ReadFailure::TooLarge:
      return "resposta grande demais";
    case ReadFailure::Invalid:
      return "resposta inválida";
    case ReadFailure::IoError:
      return "falha de leitura";
  }
  return "falha de leitura";
}

}  // namespace vn::cli
