#pragma once
// The hardware fingerprint sent with every registration: hashed platform identifiers and physical
// network addresses. Only the hashes leave the machine.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vn::agent {

struct NetworkInterface {
  std::string name;
  std::vector<uint8_t> hardwareAddress;
  bool loopback = false;
};

struct PlatformID {
  std::string kind;  // "uuid" or "sistema"
  std::string value;
};

// Where the identifiers come from; tests give their own.
class FingerprintSource {
 public:
  virtual ~FingerprintSource() = default;
  // Board UUID and serial number; a later entry of the same kind replaces an earlier one.
  virtual std::vector<PlatformID> platformIDs() = 0;
  // Interfaces in the order the system lists them.
  virtual std::vector<NetworkInterface> interfaces() = 0;
};

// Linux: /sys/class/dmi/id/product_uuid (else /etc/machine-id) and product_serial where
// readable; the interfaces from getifaddrs.
std::unique_ptr<FingerprintSource> makeSystemFingerprintSource(std::string sysRoot = "");

// kind + ":" + 32 hex digits of SHA-256("tembrix-remote-fp-v1|kind|VALUE"), or empty when the
// value is not a usable identifier.
std::string fingerprintPart(const std::string& kind, const std::string& value);
bool usableIdentifier(const std::string& normalized);

// At most 12 parts, sorted.
std::vector<std::string> machineFingerprint(FingerprintSource& source);

}  // namespace vn::agent
