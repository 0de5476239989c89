/*
 * Checks one-time codes against published vectors, the window of steps a code is accepted in,
 * Base32 both ways and the enrolment URI. The code functions take a step number, which is Unix
 * time divided by 30, while the matcher takes the time itself and returns the step that matched.
 */
#include <gtest/gtest.h>

#include "devtools/server/totp.h"

namespace vn::devserver {
namespace {

// RFC 6238 appendix B, SHA-1 rows (8 digits), and the 6-digit codes that authenticator apps show.
TEST(Totp, MatchesRfc6238Vectors) {
  // Integer division picks the step: 59 / 30 is 1, and 1111111109 and 1111111111 fall in
  // neighbouring steps, 37037036 and 37037037.
  const std::string secret = "12345678901234567890";
  struct Row {
    int64_t time;
    const char* eight;
  };
  for (auto row : {Row{59, "94287082"}, Row{1111111109, "07081804"}, Row{1111111111, "14050471"},
                   Row{1234567890, "89005924"}, Row{2000000000, "69279037"}, Row{20000000000, "65353130"}}) {
    EXPECT_EQ(totpAt(secret, row.time / 30, 8), row.eight) << row.time;
    // A shorter code is the same number modulo a smaller power of ten, so 94287082 becomes 287082.
    EXPECT_EQ(totpAt(secret, row.time / 30), std::string(row.eight).substr(2)) << row.time;
  }
}

TEST(Totp, AcceptsOneStepEitherSideOnly) {
  const std::string secret = "12345678901234567890";
  const int64_t now = 1111111111;
  const int64_t step = now / 30;
  EXPECT_EQ(totpMatch(secret, totpAt(secret, step), now), step);
  EXPECT_EQ(totpMatch(secret, totpAt(secret, step - 1), now), step - 1);
  EXPECT_EQ(totpMatch(secret, totpAt(secret, step + 1), now), step + 1);
  EXPECT_FALSE(totpMatch(secret, totpAt(secret, step + 2), now));
  EXPECT_FALSE(totpMatch(secret, totpAt(secret, step - 2), now));
  EXPECT_FALSE(totpMatch(secret, "", now));
  EXPECT_FALSE(totpMatch(secret, totpAt(secret, step, 8), now));
}

TEST(Base32, RoundTripsRfc4648Vectors) {
  struct Row {
    const char* raw;
    const char* text;
  };
  for (auto row : {Row{"", ""}, Row{"f", "MY"}, Row{"fo", "MZXQ"}, Row{"foo", "MZXW6"},
                   Row{"foob", "MZXW6YQ"}, Row{"fooba", "MZXW6YTB"}, Row{"foobar", "MZXW6YTBOI"}}) {
    EXPECT_EQ(base32Encode(row.raw), row.text);
    EXPECT_EQ(base32Decode(row.text), std::string(row.raw));
  }
  // Decoding also takes lower case, spaces and padding, though encoding produces none of them.
  EXPECT_EQ(base32Decode("mzxw 6ytb oi======"), std::string("foobar"));
  EXPECT_FALSE(base32Decode("MZXW1"));  // 1 is not in the alphabet
}

TEST(Totp, OtpauthUriNamesIssuerAccountAndParameters) {
  EXPECT_EQ(otpauthUri("Tembrix Remote", "ana+1@x.com", "ABC"),
            "otpauth://totp/Tembrix%20Remote:ana%2B1@x.com?secret=ABC&issuer=Tembrix%20Remote&algorithm=SHA1&"
            "digits=6&period=30");
}

}  // namespace
}  // namespace vn::devserver
