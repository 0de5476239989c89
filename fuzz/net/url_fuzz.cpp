// Any address parses or is refused; a parsed one keeps its parts through its origin.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = vn::net::parseUrl(text);
  if (!url) return 0;
  if (url->target.empty() || url->target.front() != '/') std::abort();
  (void)vn::net::transportAllowed(*url);
  auto again = vn::net::parseUrl(url->origin() + url->target);
  if (!again || again->scheme != url->scheme || again->host != url->host || again->port != url->port ||
      again->target != url->target) {
    std::abort();
  }
  return 0;
}
