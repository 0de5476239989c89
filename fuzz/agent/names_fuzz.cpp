// Any announced upload name gives a stored name that stays in its folder and fits the system.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/agent/transfer/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view announced(reinterpret_cast<const char*>(data), size);
  const std::string name = vn::agent::transfer::safeFileName(announced);
  if (name.empty() || name.size() > vn::agent::transfer::kMaxNameBytes) std::abort();
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
  // Never hidden, never ending in a dot or a blank (also after a cut to the length limit).
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') std::abort();
  return 0;
}
