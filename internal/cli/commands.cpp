/*
 * Helpers for remote-control commands: they check and convert pointer input, split text for typing
 * and estimate its pauses, and store screenshots. The input helpers are pure functions, and those
 * returning string views point into the caller's text, which must outlive them. writeScreenshot
 * vets the destination and then relies on writePrivateFile, which puts the file in place only once
 * it is complete.
 */
#include "internal/cli/commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/cli/paths.h"
#include "internal/viewer/messages.h"

namespace vn::cli {

std::optional<std::string> offScreen(int64_t x, int64_t y, int64_t width, int64_t height,
                                     UnknownScreen unknown) {
  if (width <= 0 && unknown == UnknownScreen::SaySo) return "tela ainda desconhecida";
  // Valid coordinates run from 0 to size - 1: on a 1920-wide screen 1919 passes and 1920 is
  // refused. An unknown size also ends here unless the caller chose SaySo.
  if (width <= 0 || x < 0 || y < 0 || x >= width || y >= height)
    return "coordenada fora da tela (" + std::to_string(width) + "x" + std::to_string(height) + ")";
  return std::nullopt;
}

std::pair<int64_t, int64_t> scrollPoint(int64_t x, int64_t y, int64_t width, int64_t height) {
  // Exactly 0,0 becomes the centre, 960,540 on a 1920x1080 screen; other points pass through
  // without a range check.
  if (x == 0 && y == 0) return {width / 2, height / 2};
  return {x, y};
}

int64_t wheelAmount(int64_t notches) {
  // Limited before multiplying, so that a huge count cannot overflow.
  return std::clamp<int64_t>(notches, -10, 10) * 120;
}

// Gives one more line than there are newlines: "a\r\nb\n" yields "a", "b" and "". Empty text
// yields one empty line, so the result is never empty.
std::vector<std::string_view> typedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::size_t> codePointStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é!" gives 0 and 2.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

std::string_view firstCodePoints(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts where the code point after the last wanted one begins, so no character is split. Text
    // with count code points or fewer comes back whole.
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::chrono::milliseconds typingPauses(std::string_view text) {
  std::chrono::milliseconds total{0};
  const std::vector<std::string_view> lines = typedLines(text);
  for (std::string_view line : lines)
    total += static_cast<int64_t>(viewer::typedPieces(line).size()) * pace::kAfterPiece;
  // Enter falls between lines, so three lines add two pauses. The subtraction cannot wrap because
  // typedLines returns at least one line.
  return total + static_cast<int64_t>(lines.size() - 1) * pace::kAfterEnter;
}

bool isPlainKeyName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

Status writePrivateFile(const std::string& path, std::string_view bytes) {
  // Created beside the target so that rename stays on one filesystem and replaces the old file in
  // a single step; mkostemp gives it owner-only permissions.
  std::string temporary = path + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error{std::strerror(errno)};
  int error = 0;
  while (!bytes.empty() && error == 0) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    // write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write failure, which must stop the rename; an earlier error is
  // kept.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return Error{std::strerror(error)};
  }
  return success();
}

Status writeScreenshot(const std::string& path, std::string_view jpeg, const Env& env) {
  const std::string privateFolder = userTempDir(env);
  const std::size_t slash = path.find_last_of('/');
  // "shot.jpg" gives ".", "/shot.jpg" gives "/" and "/a/b.jpg" gives "/a".
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
  // Just the private folder is created on demand, and the match is by exact text; another folder
  // has to exist already.
  if (folder == privateFolder) {
    if (Status made = ensurePrivateDir(privateFolder, env.uid); !made) return made;
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link is refused like a directory. A missing path
  // goes on to be created.
  if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return Error{"não é um arquivo comum: " + path};
  if (Status written = writePrivateFile(path, jpeg); !written)
    return Error{"não foi possível gravar " + path + ": " + written.error().text};
  return success();
}

bool looksLikeJpeg(std::string_view bytes) {
  // Looks only at the start and end markers, without decoding. Four bytes are the least that hold
  // both without overlap.
  return bytes.size() >= 4 && bytes.substr(0, 2) == "\xFF\xD8" &&
         bytes.substr(bytes.size() - 2) == "\xFF\xD9";
}

}  // namespace vn::cli
