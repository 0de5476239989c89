/*
 * Decides whether a target is reached directly or through an HTTP proxy, working from a snapshot
 * of the environment variables. proxyFor first rules out the direct cases (loopback, no setting,
 * an exception in the NO_PROXY list) and only then parses the proxy address, so a malformed one
 * does no harm to excluded targets. Malformed exception entries are skipped, while a malformed
 * proxy address is an error. Addresses are compared as bytes and names as lower-case text.
 */
#include "internal/net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vn::net {
namespace {

// An empty variable counts as unset, so an empty upper-case one still lets the lower-case one
// apply.
std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Turns "a%40b" into "a@b". The flag is only ever set to false, so one flag can cover several
// calls if the caller starts it at true.
std::string percentDecode(std::string_view text, bool* ok) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Two characters must follow the percent sign: "%4" has size 2 and fails, "%40" has size 3 and
    // passes.
    if (i + 2 >= text.size()) {
      *ok = false;
      return {};
    }
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars stops quietly at the first character that is no digit, so "%4g" is caught only by
    // the end test.
    if (ec != std::errc() || end != text.data() + i + 3) {
      *ok = false;
      return {};
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Takes three bytes as 24 bits and writes them as four 6-bit symbols. A single "M" (77) gives 77
// >> 2 = 19, 'T', then the low two bits shifted up, 16, 'Q', and padding: "TQ==".
std::string base64(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// An IP address in a comparable form: 16 bytes, IPv4 as IPv4-mapped IPv6.
struct Address {
  unsigned char bytes[16] = {};
  bool v4 = false;
};

std::optional<Address> parseAddress(const std::string& text) {
  Address address;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address.bytes[10] = address.bytes[11] = 0xff;
    std::memcpy(address.bytes + 12, &v4, 4);
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) return address;
  return std::nullopt;
}

// Compares the leading bits byte by byte. For 20 bits, two bytes are compared whole and the third
// under mask 0xf0; zero bits match everything.
bool prefixMatches(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; a bare IPv6 address has no port.
void splitHostPort(const std::string& entry, std::string* host, std::string* port) {
  if (!entry.empty() && entry.front() == '[') {
    // "[::1]:80" has its bracket at 4, so three characters from index 1 give "::1". The outputs
    // are written only when found, so callers pass in empty strings.
    size_t close = entry.find(']');
    *host = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      *port = entry.substr(close + 2);
    }
    return;
  }
  size_t colon = entry.find(':');
  // Exactly one colon separates host and port; two or more mean an unbracketed IPv6 address, kept
  // whole as the host.
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    *host = entry.substr(0, colon);
    *port = entry.substr(colon + 1);
    return;
  }
  *host = entry;
}

// NO_PROXY entries: "*" (everything), an IP address or CIDR range, or a domain name that
// matches itself and every subdomain (with a leading "." or "*." only the subdomains); any entry
// may carry ":port".
bool excluded(const Url& target, const std::string& noProxy) {
  const std::string host = lower(target.host);
  const std::string port = std::to_string(target.port);
  const std::optional<Address> hostAddress = parseAddress(host);

  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry =
        lower(trim(noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // Going one past the size ends the loop. A trailing comma leaves start equal to the size,
    // which yields one last empty entry that is skipped.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<Address> network = parseAddress(entry.substr(0, slash));
      int bits = 0;
      std::string bitsText = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      if (!network || ec != std::errc() || end != bitsText.data() + bitsText.size()) continue;
      int limit = network->v4 ? 32 : 128;
      if (bits < 0 || bits > limit) continue;
      if (hostAddress && hostAddress->v4 == network->v4 &&
          prefixMatches(*hostAddress, *network, bits + (network->v4 ? 96 : 0))) {
        return true;
      }
      continue;
    }

    std::string entryHost;
    std::string entryPort;
    splitHostPort(entry, &entryHost, &entryPort);
    if (entryHost.empty()) continue;
    if (!entryPort.empty() && entryPort != port) continue;

    if (std::optional<Address> address = parseAddress(entryHost)) {
      // Compares only the bytes, so an IPv4 address also equals its IPv4-mapped IPv6 spelling.
      if (hostAddress && std::memcmp(address->bytes, hostAddress->bytes, 16) == 0) return true;
      continue;
    }
    if (hostAddress) continue;  // a domain entry never matches an IP literal
    bool subdomainsOnly = false;
    if (entryHost.rfind("*.", 0) == 0) {
      // Drops the star and keeps the dot, so "*.example.com" is handled as ".example.com".
      entryHost.erase(0, 1);
    }
    if (entryHost.front() == '.') {
      subdomainsOnly = true;
    } else {
      entryHost.insert(0, ".");
    }
    // The dot in the suffix forces a label boundary: "api.example.com" matches "example.com",
    // "badexample.com" does not.
    bool isSubdomain = host.size() > entryHost.size() &&
                       host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0;
    if (isSubdomain || (!subdomainsOnly && host == entryHost.substr(1))) return true;
  }
  return false;
}

Result<ProxyServer> parseProxy(const std::string& value, const char* variable) {
  // The message names the variable but not its value, which may contain a password.
  const Error invalid{std::string("endereço de proxy inválido em ") + variable};
  std::string text = trim(value);
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return invalid;
  }
  std::string_view rest = text;
  if (size_t schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
    std::string scheme = lower(std::string(rest.substr(0, schemeEnd)));
    if (scheme != "http") {
      return Error{std::string("proxy não suportado em ") + variable + ": use um endereço http://"};
    }
    rest.remove_prefix(schemeEnd + 3);
  }
  // This cut comes before the search for '@', so a slash, question mark or hash in a password must
  // be percent-encoded.
  rest = rest.substr(0, rest.find_first_of("/?#"));

  ProxyServer proxy;
  // The last '@' separates the credentials, so "u:p@ss@proxy:3128" gives the password "p@ss" and
  // the host "proxy".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    bool ok = true;
    size_t colon = userinfo.find(':');
    std::string user = percentDecode(userinfo.substr(0, colon), &ok);
    std::string password =
        colon == std::string_view::npos ? std::string() : percentDecode(userinfo.substr(colon + 1), &ok);
    if (!ok) return invalid;
    proxy.authorization = "Basic " + base64(user + ":" + password);
  }

  std::string host;
  std::string port;
  splitHostPort(std::string(rest), &host, &port);
  if (host.empty()) return invalid;
  if (!parseAddress(host) && !std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
      })) {
    return invalid;
  }
  proxy.host = lower(host);
  proxy.port = 80;
  if (!port.empty()) {
    // Parsed into a wider type so that 70000 is seen and refused rather than wrapped into 16 bits.
    // An empty port, as in "proxy:", keeps 80.
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
      return invalid;
    proxy.port = static_cast<uint16_t>(number);
  }
  return proxy;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings settings;
  settings.httpProxy = environmentValue("HTTP_PROXY", "http_proxy");
  settings.httpsProxy = environmentValue("HTTPS_PROXY", "https_proxy");
  settings.noProxy = environmentValue("NO_PROXY", "no_proxy");
  settings.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return settings;
}

// Puts back the brackets an IPv6 host was stored without, as its colons would otherwise run into
// the port.
std::string ProxyServer::hostPort() const {
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return name + ":" + std::to_string(port);
}

Result<std::optional<ProxyServer>> proxyFor(const Url& target, const ProxySettings& settings) {
  if (target.loopback()) return std::optional<ProxyServer>{};
  const bool secure = target.secure();
  const std::string& value = secure ? settings.httpsProxy : settings.httpProxy;
  // A blank value means no proxy. The CGI rule concerns only HTTP_PROXY, so secure targets keep
  // theirs.
  if (trim(value).empty() || (!secure && settings.cgi)) return std::optional<ProxyServer>{};
  if (excluded(target, settings.noProxy)) return std::optional<ProxyServer>{};
  Result<ProxyServer> proxy = parseProxy(value, secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (!proxy) return proxy.error();
  return std::optional<ProxyServer>{std::move(*proxy)};
}

}  // namespace vn::net
