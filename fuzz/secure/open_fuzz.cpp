// Channel::Open on attacker-chosen bytes: never a crash, and nothing opens without the key.
// Inputs whose last byte is a multiple of four are first sealed by the matching sender, so the
// success path and the replay check after it are exercised as well as the refusals. The others
// are opened as they stand on a fixed key: whatever opens there must be exactly what the
// matching sender would have sealed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/secure/channel.h"

namespace {

vn::secure::Key fixedKey(uint8_t fill) {
  vn::secure::Key key{};
  key.fill(fill);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vn::secure;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[size - 1] % 4 == 0) {
    Channel viewer = newChannel(kViewerDir, kAgentDir, fixedKey(2), fixedKey(1));
    Channel agent = newChannel(kAgentDir, kViewerDir, fixedKey(1), fixedKey(2));
    const uint8_t kind = data[0];
    const std::string sealed = agent.Seal(kind, input);
    auto opened = viewer.Open(sealed);
    if (!opened || opened->kind != kind || opened->payload != input) std::abort();
    if (viewer.Open(sealed).ok() || viewer.inCtr() != 1) std::abort();  // replay
    return 0;
  }

  Channel viewer = newChannel(kViewerDir, kAgentDir, fixedKey(2), fixedKey(9));
  auto opened = viewer.Open(input);
  if (!opened) {
    if (viewer.inCtr() != 0) std::abort();  // a refusal leaves the channel as it was
    return 0;
  }
  Channel sender = newChannel(kAgentDir, kViewerDir, fixedKey(9), fixedKey(2));
  if (viewer.inCtr() != 1 || sender.Seal(opened->kind, opened->payload) != input) std::abort();
  return 0;
}
