// Any identity file reads as an identity or as nothing, and a read identity writes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/agent/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto identity = vn::agent::parseIdentity(text);
  if (!identity) return 0;
  auto again = vn::agent::parseIdentity(vn::agent::encodeIdentity(*identity));
  if (!again || !(*again == *identity)) std::abort();
  return 0;
}
