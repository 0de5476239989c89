// Strict base64: every accepted text is the one encoding of what it decodes to, and every byte
// string comes back from its encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/encoding/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto decoded = vn::encoding::base64Decode(input);
      decoded && vn::encoding::base64Encode(*decoded) != input) {
    std::abort();
  }
  auto back = vn::encoding::base64Decode(vn::encoding::base64Encode(input));
  if (!back || *back != input) std::abort();
  return 0;
}
