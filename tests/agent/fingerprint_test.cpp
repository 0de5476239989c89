/*
 * Checks how raw machine identifiers and network addresses become the hashed parts of a machine
 * fingerprint. expectedPart works out a part on its own with libsodium, so the tests pin down the
 * exact hash input and its truncation. FakeSource feeds chosen identifiers and interfaces to
 * machineFingerprint, while the last test points a system source at a temporary root folder and
 * then asks for the interfaces of the real machine.
 */
#include "cmd/agent/fingerprint.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/tempdir.h"

namespace vn::agent {
namespace {

class FakeSource final : public FingerprintSource {
 public:
  std::vector<PlatformID> ids;
  std::vector<NetworkInterface> nics;
  std::vector<PlatformID> platformIDs() override { return ids; }
  std::vector<NetworkInterface> interfaces() override { return nics; }
};

NetworkInterface nic(std::string name, std::vector<uint8_t> mac, bool loopback = false) {
  return {std::move(name), std::move(mac), loopback};
}

// The value is hashed exactly as given, so callers pass it already trimmed and upper-cased. The
// first 16 digest bytes are kept, which gives 32 hex digits after the kind and the colon.
std::string expectedPart(const std::string& kind, const std::string& value) {
  std::string input = "tembrix-remote-fp-v1|" + kind + "|" + value;
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // Room for 32 digits and a terminating zero: the last snprintf, at offset 30, writes bytes 30 to
  // 32, and each call overwrites the zero left by the one before.
  char hex[33];
  for (int i = 0; i < 16; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return kind + ":" + std::string(hex, 32);
}

TEST(Fingerprint, PartIsTheTrimmedUpperCasedHash) {
  EXPECT_EQ(fingerprintPart("uuid", "  abcd-ef01 \n"), expectedPart("uuid", "ABCD-EF01"));
  EXPECT_EQ(fingerprintPart("mac", "00:1a:2b:3c:4d:5e"), expectedPart("mac", "00:1A:2B:3C:4D:5E"));
}

TEST(Fingerprint, UnusableIdentifiersGiveNoPart) {
  for (const char* value :
       {"", "abc", "None", "0123456789", "Not Specified", "Default string", "System Serial Number",
        "To be filled by O.E.M.", "0000", "FFFF-FFFF", "00:00 - ff"}) {
    EXPECT_EQ(fingerprintPart("sistema", value), "") << value;
  }
  EXPECT_NE(fingerprintPart("sistema", "C02XK1ABJG5H"), "");
  // The A is neither 0 nor F, so four characters that are mostly zeros still count as usable.
  EXPECT_NE(fingerprintPart("sistema", "0A00"), "");
}

TEST(Fingerprint, InterfacesFilteredAndDeduplicated) {
  FakeSource source;
  source.ids = {{"uuid", "first"}, {"uuid", "4C4C4544-0042-3510-8051-B3C04F4E4B32"}, {"sistema", "0000"}};
  // utun3, bridge0, awdl0 and Docker0 carry otherwise ordinary addresses, so it is their names
  // that must rule them out, capital D or not.
  source.nics = {
      nic("lo", {0, 0, 0, 0, 0, 0}, true),
      nic("eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
      nic("wlan0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),  // the same address twice gives one part
      nic("utun3", {0x00, 0x11, 0x11, 0x11, 0x11, 0x11}),
      nic("bridge0", {0x00, 0x22, 0x22, 0x22, 0x22, 0x22}),
      nic("awdl0", {0x00, 0x33, 0x33, 0x33, 0x33, 0x33}),
      nic("Docker0", {0x00, 0x44, 0x44, 0x44, 0x44, 0x44}),
      nic("enp3s0", {0x02, 0x55, 0x55, 0x55, 0x55, 0x55}),  // locally administered
      nic("ib0", std::vector<uint8_t>(20, 0x10)),           // not six bytes
      nic("enp4s0", {0xa4, 0xbb, 0x6d, 0x01, 0x02, 0x03}),
  };
  std::vector<std::string> expected = {
      expectedPart("uuid", "4C4C4544-0042-3510-8051-B3C04F4E4B32"),  // the later UUID replaced the first
      expectedPart("mac", "00:1A:2B:3C:4D:5E"),
      expectedPart("mac", "A4:BB:6D:01:02:03"),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(machineFingerprint(source), expected);
}

TEST(Fingerprint, AtMostTwelvePartsBothPlatformPartsFirst) {
  FakeSource source;
  source.ids = {{"uuid", "UUID-VALUE-1"}, {"sistema", "SERIAL-42"}};
  // Twelve addresses and two platform parts make fourteen candidates for twelve places, so
  // addresses 1 to 10 (0A) fit and 11 (0B) is the first left out.
  for (uint8_t i = 1; i <= 12; ++i)
    source.nics.push_back(nic("eth" + std::to_string(i), {0, 0x10, 0, 0, 0, i}));
  auto parts = machineFingerprint(source);
  ASSERT_EQ(parts.size(), 12u);
  // The limit has to be applied before sorting: "mac" sorts ahead of "sistema" and "uuid", so
  // cutting the sorted list would lose the two platform parts.
  EXPECT_TRUE(std::is_sorted(parts.begin(), parts.end()));
  auto has = [&](const std::string& p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
  EXPECT_TRUE(has(expectedPart("uuid", "UUID-VALUE-1")));
  EXPECT_TRUE(has(expectedPart("sistema", "SERIAL-42")));
  EXPECT_TRUE(has(expectedPart("mac", "00:10:00:00:00:0A")));
  EXPECT_FALSE(has(expectedPart("mac", "00:10:00:00:00:0B")));  // the eleventh address is not sent
}

TEST(Fingerprint, SystemSourceFallsBackToMachineID) {
  vn::testing::TempDir root;
  std::filesystem::create_directories(root.path() + "/etc");
  std::filesystem::create_directories(root.path() + "/sys/class/dmi/id");
  vn::testing::writeFile(root.path() + "/etc/machine-id", "0d4c1ef9ab3c4a5f9d2b7c3e1f0a9b8c\n");
  vn::testing::writeFile(root.path() + "/sys/class/dmi/id/product_serial", "PF2ABCDE\n");
  auto source = makeSystemFingerprintSource(root.path());
  auto ids = source->platformIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].kind, "uuid");
  EXPECT_EQ(ids[0].value, "0d4c1ef9ab3c4a5f9d2b7c3e1f0a9b8c");
  EXPECT_EQ(ids[1].kind, "sistema");
  EXPECT_EQ(ids[1].value, "PF2ABCDE");

  // The same source object is asked again, so the files must be read anew on this call, and
  // product_uuid must win over machine-id once it exists.
  vn::testing::writeFile(root.path() + "/sys/class/dmi/id/product_uuid", "4C4C4544-0042\n");
  EXPECT_EQ(source->platformIDs()[0].value, "4C4C4544-0042");
  // The real machine's interfaces always include the loopback one.
  auto nics = makeSystemFingerprintSource()->interfaces();
  EXPECT_TRUE(std::any_of(nics.begin(), nics.end(), [](const NetworkInterface& n) { return n.loopback; }));
}

}  // namespace
}  // namespace vn::agent
