/*
 * Turns hardware identifiers into a sorted list of hashes that stands for one machine. A source
 * supplies raw values, read by the system version from small files and getifaddrs;
 * machineFingerprint picks the physical interfaces, and fingerprintPart normalises a value,
 * refuses placeholders and hashes the rest. A refused value travels as an empty string and is
 * dropped on the way into the list, so a machine with nothing usable gets an empty list, not an
 * error.
 */
#include "cmd/agent/fingerprint.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

namespace vn::agent {
namespace {

// Narrows the half-open range b..e from both ends; a string of blanks leaves b equal to e and
// gives an empty result. The casts matter because isspace is undefined for negative char values.
std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(b, e - b);
}

std::string upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Bounds the read to 256 bytes. A shorter file sets the stream's fail state, but gcount still
  // tells how much arrived; without the resize the padding zeros would stay in the value.
  std::string data(256, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return trimBlanks(data);
}

std::string macText(const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool physicalInterface(const NetworkInterface& nic) {
  if (nic.hardwareAddress.size() != 6 || nic.loopback) return false;
  if (nic.hardwareAddress[0] & 0x02) return false;  // locally administered: virtual or random
  static const char* const kVirtualWords[] = {
      "virtual", "vmware", "vethernet", "hyper-v", "bluetooth", "tap",      "tun",       "vbox",
      "docker",  "utun",   "awdl",      "llw",     "bridge",    "zerotier", "tailscale", "wsl"};
  std::string name = nic.name;
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches anywhere in the lowered name: "docker0" is dropped, "wlan0" passes.
  for (const char* word : kVirtualWords) {
    if (name.find(word) != std::string::npos) return false;
  }
  return true;
}

class SystemFingerprintSource final : public FingerprintSource {
 public:
  explicit SystemFingerprintSource(std::string root) : root_(std::move(root)) {}

  std::vector<PlatformID> platformIDs() override {
    std::vector<PlatformID> ids;
    // product_uuid and product_serial are readable by root only on most machines; the
    // machine-id then stands for the board.
    std::string uuid = readSmallFile(root_ + "/sys/class/dmi/id/product_uuid");
    if (uuid.empty()) uuid = readSmallFile(root_ + "/etc/machine-id");
    if (!uuid.empty()) ids.push_back({"uuid", uuid});
    std::string serial = readSmallFile(root_ + "/sys/class/dmi/id/product_serial");
    if (!serial.empty()) ids.push_back({"sistema", serial});
    return ids;
  }

  std::vector<NetworkInterface> interfaces() override {
    std::vector<NetworkInterface> list;
    struct ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return list;
    for (auto* it = head; it != nullptr; it = it->ifa_next) {
      // An interface is listed once per address; its AF_PACKET entry is the one with the hardware
      // address. ifa_addr may be null.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      NetworkInterface nic;
      nic.name = it->ifa_name;
      nic.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      // sll_addr has room for eight bytes while sll_halen may announce more, so the cap keeps the
      // copy inside the array. physicalInterface later refuses lengths other than six.
      nic.hardwareAddress.assign(link->sll_addr, link->sll_addr + std::min<size_t>(link->sll_halen, 8));
      list.push_back(std::move(nic));
    }
    ::freeifaddrs(head);
    return list;
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<FingerprintSource> makeSystemFingerprintSource(std::string sysRoot) {
  return std::make_unique<SystemFingerprintSource>(std::move(sysRoot));
}

bool usableIdentifier(const std::string& v) {
  if (v.size() <= 3) return false;
  static const char* const kPlaceholders[] = {
      "NONE",           "0123456789",           "NOT SPECIFIED",
      "DEFAULT STRING", "SYSTEM SERIAL NUMBER", "TO BE FILLED BY O.E.M."};
  for (const char* p : kPlaceholders) {
    if (v == p) return false;
  }
  // A value made up of these characters alone is refused, such as "FF:FF:FF:FF:FF:FF";
  // "00:00:00:00:00:1A" passes because of its 1. The F is upper case, so the value must be
  // normalised first.
  const std::string filler = "0F-: ";
  size_t b = v.find_first_not_of(filler);
  return b != std::string::npos;
}

std::string fingerprintPart(const std::string& kind, const std::string& value) {
  std::string v = upper(trimBlanks(value));
  if (!usableIdentifier(v)) return {};
  // The kind is hashed too, so one value under two kinds gives different digests. Changing this
  // text or the normalisation changes the fingerprint of a machine already known.
  std::string input = "tembrix-remote-fp-v1|" + kind + "|" + v;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  static const char kHex[] = "0123456789abcdef";
  std::string part = kind + ":";
  for (size_t i = 0; i < 16; ++i) {
    part.push_back(kHex[digest[i] >> 4]);
    part.push_back(kHex[digest[i] & 15]);
  }
  return part;
}

std::vector<std::string> machineFingerprint(FingerprintSource& source) {
  constexpr size_t kMaxParts = 12;
  std::vector<std::string> parts;
  auto add = [&](const std::string& part) {
    if (part.empty() || parts.size() >= kMaxParts) return;
    if (std::find(parts.begin(), parts.end(), part) != parts.end()) return;
    parts.push_back(part);
  };

  std::string uuid, serial;
  for (const auto& id : source.platformIDs()) {
    if (id.kind == "uuid") uuid = id.value;
    if (id.kind == "sistema") serial = id.value;
  }
  // Platform identifiers go in before the interfaces, so the limit of twelve can only cut off
  // network addresses.
  if (!uuid.empty()) add(fingerprintPart("uuid", uuid));
  if (!serial.empty()) add(fingerprintPart("sistema", serial));
  for (const auto& nic : source.interfaces()) {
    if (physicalInterface(nic)) add(fingerprintPart("mac", macText(nic.hardwareAddress)));
  }
  // Sorting makes the list independent of the order in which the system names its interfaces.
  std::sort(parts.begin(), parts.end());
  return parts;
}

}  // namespace vn::agent
