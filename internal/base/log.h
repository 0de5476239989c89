#pragma once
// The one process logger: printf-style lines on standard error, each prefixed with the local
// date and time ("2006/01/02 15:04:05 ").

#include <cstdarg>
#include <functional>
#include <string>

namespace vn::log {

void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vprintf(const char* format, va_list args);

// Tests capture what would be logged; pass an empty function to restore standard error.
void setSinkForTesting(std::function<void(const std::string& line)> sink);

}  // namespace vn::log
