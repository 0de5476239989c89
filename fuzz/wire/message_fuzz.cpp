// Message reading must never crash or throw, whatever a peer sends; whatever it accepts must
// write back and read again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/wire/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = vn::wire::decode(text);
  if (!message) return 0;
  auto again = vn::wire::decode(vn::wire::encode(*message));
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
