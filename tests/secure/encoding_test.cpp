/*
 * Checks that base64 and hex encoding give the expected text, that decoding restores the bytes,
 * and that malformed input yields a false result instead of a partial decode.
 */
#include <gtest/gtest.h>

#include "internal/encoding/base64.h"

namespace vn::encoding {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  // RFC 4648's examples.
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"\xfb\xff", "+/8="}};
  // The last case reaches the two symbols outside letters and digits: fb ff splits into the 6-bit
  // groups 62, 63 and 60, giving "+/8=".
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain) << encoded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64, StrictDecodingRefusesEverythingElse) {
  // "Zh==" and "Zm9=" have the right shape, but their last digit has non-zero bits that decoding
  // would drop; accepting them would give one value several spellings.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                          "Zm-_", "Zm9v=", "=Zm9"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  EXPECT_EQ(hexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(hexDecode("007FfF"), std::string("\x00\x7f\xff", 3));
  for (const char* bad : {"0", "0g", "zz", " 00"})
    EXPECT_FALSE(hexDecode(bad)) << bad;
}

}  // namespace
}  // namespace vn::encoding
