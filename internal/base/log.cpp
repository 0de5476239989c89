/*
 * Formats each message into one complete line, then hands it to the test sink or writes it to
 * standard error. One mutex covers both the choice of sink and the output, so lines from different
 * threads do not mix.
 */
#include "internal/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vn::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

}  // namespace

void vprintf(const char* format, va_list args) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  va_list copy;
  // The measuring pass consumes its argument list, so it works on a copy and leaves args for the
  // real one.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(stamp);
  if (n > 0) {
    // One extra byte for the terminator vsnprintf writes, trimmed off again below.
    std::string body(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(body.data(), body.size(), format, args);
    body.resize(static_cast<size_t>(n));
    line += body;
  }
  if (line.empty() || line.back() != '\n') line += '\n';

  // Held while the sink runs, so a sink must not log or replace itself: the mutex is not
  // recursive.
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void setSinkForTesting(std::function<void(const std::string&)> s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace vn::log
