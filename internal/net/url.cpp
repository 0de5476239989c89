/*
 * Turns address text into a Url and decides whether an unencrypted connection to it is acceptable.
 * parseUrl checks the whole text for forbidden bytes, then cuts it into scheme, authority and
 * target, returning an error at the first part that fails. The scheme is stored in lower case,
 * which the plain string comparisons in secure() and defaultPort rely on. loopback() judges the
 * host text alone and resolves no names.
 */
#include "internal/net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace vn::net {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Anything other than ws and http gets 443, so the scheme must already be checked and in lower
// case.
uint16_t defaultPort(std::string_view scheme) {
  return (scheme == "ws" || scheme == "http") ? 80 : 443;
}

bool isRegNameChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

// Bytes that could change what a request line or header says are refused outright; bytes beyond
// ASCII in the path are kept, percent-encoded.
bool isControlOrSpace(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

// Works byte by byte: "é" in UTF-8 (C3 A9) becomes "%C3%A9". An existing '%' is copied as it is,
// so a target that is already encoded is not encoded twice.
std::string encodeTarget(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isLoopbackV4(const in_addr& address) {
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

bool Url::loopback() const {
  std::string name = lower(host);
  if (name == "localhost" || name == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return isLoopbackV4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr mapped{};
      std::memcpy(&mapped, v6.s6_addr + 12, 4);
      return isLoopbackV4(mapped);
    }
  }
  return false;
}

std::string Url::origin() const {
  std::string out = scheme + "://";
  // In a parsed Url only an IPv6 literal can hold a colon, since isRegNameChar refuses it in
  // names.
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (port != defaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  const Error invalid{"endereço inválido: " + std::string(text.substr(0, 200))};
  if (text.empty() || text.size() > 8192) return invalid;
  for (unsigned char c : text) {
    if (isControlOrSpace(c)) return invalid;
  }

  size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return invalid;
  Url url;
  url.scheme = lower(text.substr(0, schemeEnd));
  if (url.scheme != "ws" && url.scheme != "wss" && url.scheme != "http" && url.scheme != "https") {
    return Error{"endereço deve começar com ws://, wss://, http:// ou https://"};
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  if (rest.find('#') != std::string_view::npos) return invalid;

  size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return invalid;

  std::string_view hostPart;
  std::string_view portPart;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid;
      portPart = after.substr(1);
      hasPort = true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(hostPart).c_str(), &v6) != 1) return invalid;
  } else {
    size_t colon = authority.find(':');
    hostPart = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portPart = authority.substr(colon + 1);
      hasPort = true;
    }
    if (!std::all_of(hostPart.begin(), hostPart.end(), [](unsigned char c) { return isRegNameChar(c); })) {
      return invalid;
    }
  }
  if (hostPart.empty()) return invalid;
  url.host = lower(hostPart);

  url.port = defaultPort(url.scheme);
  // An empty port, as in "host:", keeps the scheme's default.
  if (hasPort && !portPart.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
    // from_chars stops at the first non-digit, so the end check refuses "80a" and "1:2". The range
    // check must precede the cast, which would turn 70000 into 4464.
    if (ec != std::errc() || end != portPart.data() + portPart.size() || value == 0 || value > 65535) {
      return invalid;
    }
    url.port = static_cast<uint16_t>(value);
  }

  url.target = encodeTarget(target);
  // A query without a path still needs the slash: "?a=1" becomes "/?a=1".
  if (url.target.empty() || url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

bool transportAllowed(const Url& url) {
  return url.secure() || url.loopback();
}

}  // namespace vn::net
