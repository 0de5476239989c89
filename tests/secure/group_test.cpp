// ristretto255, SHA-512 and the pairing's refusal of bad elements, checked against RFC 9496 and
// the CPace draft's published values.
#include <gtest/gtest.h>

#include "internal/secure/group.h"
#include "internal/secure/pairing.h"
#include "tests/secure/vectors.h"

namespace vn::secure {
namespace {

using testing::cryptoVectors;
using testing::hexOf;
using testing::unhex;
using testing::unhexArray;

// Scalars are little-endian, so a small value sits in byte 0 and the rest stays zero.
Scalar smallScalar(uint8_t k) {
  Scalar s{};
  s[0] = k;
  return s;
}

// Entry k of the list is k times the base point, so entry 1 is the base point itself.
std::string basePoint() {
  return unhex(cryptoVectors()["ristretto255_small_multiples"][1]);
}

TEST(Ristretto255, SmallMultiplesOfTheBasePoint) {
  const auto& multiples = cryptoVectors()["ristretto255_small_multiples"];
  ASSERT_EQ(multiples.size(), 16u);
  for (uint8_t k = 1; k < 16; ++k) {
    auto product = group::multiply(smallScalar(k), basePoint());
    ASSERT_TRUE(product) << k;
    EXPECT_EQ(hexOf(*product), multiples[k].get<std::string>()) << "k = " << int{k};
  }
  // The first entry is the identity: never accepted as a factor, and never a product.
  EXPECT_FALSE(group::multiply(smallScalar(1), unhex(multiples[0])));
  // Zero times a valid point is the identity, so the refusal here is decided by the product and
  // not by the input.
  EXPECT_FALSE(group::multiply(smallScalar(0), basePoint()));
}

// Each encoding is tried twice: directly in multiply, and as the peer's element in a pairing,
// where it must surface as ErrAuth and not as usable keys.
TEST(Ristretto255, InvalidEncodingsAreRefusedEverywhere) {
  const Party party = NewParty("123456789012", "12345678", std::string(16, 's'));
  size_t checked = 0;
  for (const auto& [category, encodings] : cryptoVectors()["ristretto255_invalid_encodings"].items()) {
    for (const auto& encoding : encodings) {
      const std::string bytes = unhex(encoding);
      EXPECT_FALSE(group::multiply(smallScalar(1), bytes)) << category << " " << encoding;
      // The bad bytes also fill the viewer's place in the transcript, as they would if a viewer
      // had really sent them.
      auto keys = party.Finish(bytes, party.Y, bytes);
      ASSERT_FALSE(keys.ok()) << category << " " << encoding;
      EXPECT_EQ(keys.error(), ErrAuth);
      ++checked;
    }
  }
  // Keeps the test from passing without having tried enough encodings, for example if a category
  // in the data came up empty.
  EXPECT_GE(checked, 30u);
}

TEST(Ristretto255, ElementDerivationFromUniformBytes) {
  for (const auto& vector : cryptoVectors()["ristretto255_element_derivation"]) {
    const auto derived = group::fromUniformBytes(unhexArray<64>(vector["input64"]));
    EXPECT_EQ(hexOf(derived), vector["output"].get<std::string>()) << vector["label"];
  }
  const auto& equivalent = cryptoVectors()["ristretto255_element_derivation_equivalent"];
  // The derivation is many-to-one: these different 64-byte inputs must all land on the same
  // element.
  for (const auto& input : equivalent["inputs"]) {
    EXPECT_EQ(hexOf(group::fromUniformBytes(unhexArray<64>(input))), equivalent["output"].get<std::string>())
        << input;
  }
}

TEST(Ristretto255, CPaceGroupLevelValues) {
  const auto& v = cryptoVectors()["cpace_draft_ristretto255_group_level"];
  const auto g = group::fromUniformBytes(unhexArray<64>(v["hash64_to_generator"]["input64"]));
  EXPECT_EQ(hexOf(g), v["hash64_to_generator"]["g"].get<std::string>());
  // multiply takes the element as a byte string; giving the length keeps any zero bytes inside it.
  const std::string gBytes(reinterpret_cast<const char*>(g.data()), g.size());

  const Scalar ya = unhexArray<32>(v["ya_le"]);
  const Scalar yb = unhexArray<32>(v["yb_le"]);
  auto Ya = group::multiply(ya, gBytes);
  auto Yb = group::multiply(yb, gBytes);
  ASSERT_TRUE(Ya && Yb);
  EXPECT_EQ(hexOf(*Ya), v["Ya"].get<std::string>());
  EXPECT_EQ(hexOf(*Yb), v["Yb"].get<std::string>());

  // Both sides reach the same K, because ya times Yb and yb times Ya are each ya times yb times g.
  // The published Ya and Yb are used here, so this step does not rest on the products above.
  auto kA = group::multiply(ya, unhex(v["Yb"]));
  auto kB = group::multiply(yb, unhex(v["Ya"]));
  ASSERT_TRUE(kA && kB);
  EXPECT_EQ(hexOf(*kA), v["K"].get<std::string>());
  EXPECT_EQ(hexOf(*kB), v["K"].get<std::string>());

  const auto& valid = v["scalar_mult_valid"];
  auto product = group::multiply(unhexArray<32>(valid["s_le"]), unhex(valid["X"]));
  ASSERT_TRUE(product);
  EXPECT_EQ(hexOf(*product), valid["result"].get<std::string>());
  // The scalar is the one that just succeeded with X, so the refusal is down to the element.
  for (const auto& bad : v["scalar_mult_vfy_must_fail"]) {
    EXPECT_FALSE(group::multiply(unhexArray<32>(valid["s_le"]), unhex(bad))) << bad;
  }
}

TEST(Ristretto255, WideScalarReduction) {
  // 2^512 - 1 and the group order itself; the second must reduce to zero.
  std::array<uint8_t, 64> allOnes{};
  // The largest 64-byte input; only a non-zero result is checked, not its value.
  allOnes.fill(0xff);
  EXPECT_NE(hexOf(group::reduceWide(allOnes)), std::string(64, '0'));
  std::array<uint8_t, 64> order{};
  // The order in little-endian, with its top byte 0x10 at index 31. It fills the low half of the
  // 64-byte input and the high half stays zero.
  const auto l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::copy(l.begin(), l.end(), order.begin());
  EXPECT_EQ(hexOf(group::reduceWide(order)), std::string(64, '0'));
}

TEST(Sha512, KnownDigests) {
  // The JSON keys are the messages themselves, hashed as raw text, and the values are the digests
  // in hex.
  for (const auto& [input, digest] : cryptoVectors()["sha512"].items()) {
    EXPECT_EQ(hexOf(group::sha512(input)), digest.get<std::string>()) << "input '" << input << "'";
  }
}

}  // namespace
}  // namespace vn::secure
