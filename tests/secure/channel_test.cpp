// AES-256-GCM against the GCM test cases, and the sealed channel's framing and order rules.
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/secure/aes_gcm.h"
#include "internal/secure/channel.h"
#include "tests/secure/vectors.h"

namespace vn::secure {
namespace {

using testing::cryptoVectors;
using testing::hexOf;
using testing::unhex;
using testing::unhexArray;

// Only a view of the string's own buffer: it carries no length and goes stale once the string is
// resized or destroyed, so callers pass the size separately.
const uint8_t* bytesOf(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(Aes256GcmVectors, SealAndOpen) {
  // Each published case runs through a sealer and a separate opener, since the mode is fixed when
  // the context is built.
  for (const auto& v : cryptoVectors()["aes256gcm"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Key key = unhexArray<32>(v["key"]);
    const std::string iv = unhex(v["iv"]), aad = unhex(v["aad"]), pt = unhex(v["pt"]);
    const std::string ct = unhex(v["ct"]), tag = unhex(v["tag"]);

    Aes256Gcm sealer(key, Aes256Gcm::Mode::seal);
    // Sized up front because update writes through a raw pointer and cannot grow the string. GCM
    // ciphertext is as long as its plaintext; the 16-byte tag goes to its own buffer.
    std::string out(pt.size(), '\0');
    std::string outTag(16, '\0');
    // Twice in a row: the context is reused, the second message must not depend on the first.
    for (int round = 0; round < 2; ++round) {
      sealer.begin(bytesOf(iv), aad);
      // In two pieces, as the channel feeds the kind byte apart from the payload.
      const size_t split = pt.size() / 3;
      // A third of the text rarely ends on a 16-byte cipher block: 16 bytes split into 5 and 11,
      // so the keystream position has to carry over between updates. An empty plaintext gives two
      // zero-length updates.
      sealer.update(bytesOf(pt), split, reinterpret_cast<uint8_t*>(out.data()));
      sealer.update(bytesOf(pt) + split, pt.size() - split, reinterpret_cast<uint8_t*>(out.data()) + split);
      sealer.finishSeal(reinterpret_cast<uint8_t*>(outTag.data()));
      EXPECT_EQ(hexOf(out), hexOf(ct));
      EXPECT_EQ(hexOf(outTag), hexOf(tag));
    }

    Aes256Gcm opener(key, Aes256Gcm::Mode::open);
    std::string plain(ct.size(), '\0');
    opener.begin(bytesOf(iv), aad);
    opener.update(bytesOf(ct), ct.size(), reinterpret_cast<uint8_t*>(plain.data()));
    // The tag verdict comes last: update has already written the plaintext by then, so those bytes
    // count as authentic only once finishOpen returns true.
    EXPECT_TRUE(opener.finishOpen(bytesOf(tag)));
    EXPECT_EQ(hexOf(plain), hexOf(pt));

    std::string badTag = tag;
    // One bit changes in the tag while key, IV, AAD and ciphertext stay as they were. The opener
    // has just accepted the same message, so the refusal also shows that no verdict is kept from
    // one begin to the next.
    badTag[7] ^= 0x10;
    opener.begin(bytesOf(iv), aad);
    opener.update(bytesOf(ct), ct.size(), reinterpret_cast<uint8_t*>(plain.data()));
    EXPECT_FALSE(opener.finishOpen(bytesOf(badTag)));
  }
}

Key keyOf(uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// Two ends of one connection with their keys crossed: the third argument is the sealing key and
// the fourth the opening key, so the agent's 0xa1 must be the viewer's last argument. Both
// counters start at zero in each new Pair.
struct Pair {
  Channel agent = newChannel(kAgentDir, kViewerDir, keyOf(0xa1), keyOf(0x1a));
  Channel viewer = newChannel(kViewerDir, kAgentDir, keyOf(0x1a), keyOf(0xa1));
};

TEST(Channel, KnownSealedBytes) {
  // Sealed independently (Python's cryptography AESGCM) with the key schedule's known a2v.
  const Key a2v = unhexArray<32>("49139bc8ec04264344a012cf4faed8a8db1a70fd39be5370fbc3fb08edac5628");
  Channel agent = newChannel(kAgentDir, kViewerDir, a2v, keyOf(0));
  // The layout is an 8-byte big-endian counter, the encrypted kind byte and payload, then a
  // 16-byte tag. This 14-byte payload gives 8 + 1 + 14 + 16 = 39 bytes, or 78 hex digits, starting
  // with counter 0.
  EXPECT_EQ(hexOf(agent.Seal(kKindControl, R"({"type":"ack"})")),
            "00000000000000003b4609b4a2e35d5462b7a0edde010a3ebec0f7a71f5947322eda7ff5b641a1");
  // Counter 0 is spent above, so these eight messages take 1 to 8 and the next one goes out as 9,
  // which leaves outCtr at 10.
  for (int i = 1; i < 9; ++i)
    (void)agent.Seal(kKindFile, "x");
  EXPECT_EQ(hexOf(agent.Seal(kKindFrame, "")), "00000000000000090cd0eac7b4f5842d9e5548c18f5c77c273");
  EXPECT_EQ(agent.outCtr(), 10u);
}

TEST(Channel, RoundTripsEveryKindAndSize) {
  Pair p;
  std::string big(1 << 20, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before repeating (7, 38, 69, ...),
  // and zero and high bytes get covered.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31 + 7);
  struct Case {
    uint8_t kind;
    std::string payload;
  } cases[] = {{kKindControl, R"({"type":"chat","text":"olá"})"},
               {kKindFrame, std::string("\xff\xd8\xff\xe0", 4)},
               {kKindFile, ""},
               {kKindFile, big},
               {0, "unknown kinds still open"}};
  for (const Case& c : cases) {
    const std::string sealed = p.agent.Seal(c.kind, c.payload);
    // The fixed overhead is 8 counter bytes, 1 kind byte and 16 tag bytes.
    EXPECT_EQ(sealed.size(), c.payload.size() + 25);
    auto opened = p.viewer.Open(sealed);
    // The kind is widened to int because a uint8_t would be streamed as a character.
    ASSERT_TRUE(opened.ok()) << int{c.kind};
    EXPECT_EQ(opened->kind, c.kind);
    // Compared with == inside EXPECT_TRUE, so a mismatch in the 1 MiB case does not dump both
    // payloads into the log.
    EXPECT_TRUE(opened->payload == c.payload) << int{c.kind};

    // The return path has its own key and counter, so traffic one way does not disturb the order
    // of the other. After the loop each end has opened one message per case.
    auto back = p.agent.Open(p.viewer.Seal(c.kind, c.payload));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->payload == c.payload);
  }
  EXPECT_EQ(p.viewer.inCtr(), std::size(cases));
  EXPECT_EQ(p.agent.inCtr(), std::size(cases));
}

TEST(Channel, TooShortIsRefused) {
  Pair p;
  const std::string sealed = p.agent.Seal(kKindControl, "");
  ASSERT_EQ(sealed.size(), 25u);
  // The edges of the framing: nothing, part of a counter, a counter alone, and one byte less than
  // the 25 of an empty message.
  for (size_t length : {0, 1, 8, 24}) {
    auto opened = p.viewer.Open(sealed.substr(0, length));
    ASSERT_FALSE(opened.ok());
    // Portuguese for "message out of order or tampered with". Changing the wording in the channel
    // breaks this test.
    EXPECT_EQ(opened.error().text, "mensagem fora de ordem ou adulterada");
  }
  // Short input must not use up the expected counter, or the intact message 0 opened next would be
  // refused.
  EXPECT_EQ(p.viewer.inCtr(), 0u);
  EXPECT_TRUE(p.viewer.Open(sealed).ok());
}

TEST(Channel, ReplayIsRefusedAndTheNextMessageStillOpens) {
  Pair p;
  const std::string first = p.agent.Seal(kKindControl, "one");
  const std::string second = p.agent.Seal(kKindControl, "two");
  ASSERT_TRUE(p.viewer.Open(first).ok());
  // The viewer now expects counter 1 and the replay still carries 0. The refusal leaves the
  // expectation at 1, which is what lets the second message open.
  EXPECT_FALSE(p.viewer.Open(first).ok());
  EXPECT_EQ(p.viewer.inCtr(), 1u);
  auto opened = p.viewer.Open(second);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->payload, "two");
}

TEST(Channel, ReorderAndGapAreRefusedForGood) {
  Pair p;
  const std::string m0 = p.agent.Seal(kKindControl, "0");
  (void)p.agent.Seal(kKindControl, "lost");  // spent but never delivered
  const std::string m2 = p.agent.Seal(kKindControl, "2");
  const std::string m3 = p.agent.Seal(kKindControl, "3");
  EXPECT_FALSE(p.viewer.Open(m2).ok());  // ahead of m0
  ASSERT_TRUE(p.viewer.Open(m0).ok());
  // The viewer expects 1, while m2 carries 2 and m3 carries 3. The sender never goes back to 1, so
  // after a lost message this direction stays shut; there is no resynchronising.
  EXPECT_FALSE(p.viewer.Open(m2).ok());  // one lost in between
  EXPECT_FALSE(p.viewer.Open(m3).ok());
  EXPECT_EQ(p.viewer.inCtr(), 1u);
}

TEST(Channel, ReflectedMessageIsRefused) {
  Pair p;
  const std::string sealed = p.agent.Seal(kKindControl, "mine");
  // The counter, 0, is the one the agent expects from the viewer, so order alone would not stop
  // this. The agent opens with 0x1a, but the message was sealed with 0xa1.
  EXPECT_FALSE(p.agent.Open(sealed).ok());
  // Even with one key for both directions, the direction byte keeps a reflection out.
  Channel echo = newChannel(kAgentDir, kViewerDir, keyOf(7), keyOf(7));
  EXPECT_FALSE(echo.Open(echo.Seal(kKindControl, "mine")).ok());
  EXPECT_EQ(echo.inCtr(), 0u);
}

TEST(Channel, EveryFlippedBitIsRefused) {
  Pair p;
  const std::string sealed = p.agent.Seal(kKindControl, "abc");
  // A 3-byte payload seals to 28 bytes, so 224 flips cover counter, ciphertext and tag. Bit 13,
  // for example, is mask 1 << 5 in byte 1.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::string tampered = sealed;
    tampered[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    ASSERT_FALSE(p.viewer.Open(tampered).ok()) << "bit " << bit;
    // If a refusal moved the counter, the later flips would be refused for their order alone and
    // would prove nothing about tampering.
    ASSERT_EQ(p.viewer.inCtr(), 0u);
  }
  EXPECT_TRUE(p.viewer.Open(sealed).ok());
}

TEST(Channel, ReusedBuffersCarryNothingOver) {
  Pair p;
  Pair twin;  // same keys, sealing the same messages through fresh buffers
  std::string sealed;
  Opened opened;
  std::string large(300 * 1024 + 5, '\0');
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 17 + 1);
  // Large payloads take another road into the buffer than small ones; both sides of the line, and
  // a large one after a small one and the other way round.
  for (const std::string& payload : {std::string(5000, 'a'), large, std::string("short"),
                                     large.substr(0, 65536), large.substr(1, 65535), std::string()}) {
    p.agent.SealTo(kKindFile, payload, sealed);
    EXPECT_EQ(sealed, twin.agent.Seal(kKindFile, payload));
    ASSERT_TRUE(p.viewer.OpenTo(sealed, opened).ok());
    EXPECT_EQ(opened.kind, kKindFile);
    EXPECT_EQ(opened.payload, payload);
  }
  // A refusal leaves nothing of the refused message, nor of the one before.
  p.agent.SealTo(kKindControl, "secret", sealed);
  sealed.back() ^= 1;
  EXPECT_FALSE(p.viewer.OpenTo(sealed, opened).ok());
  EXPECT_EQ(opened.kind, 0);
  EXPECT_TRUE(opened.payload.empty());
}

TEST(Channel, SealsInPlaceTheBytesSealWould) {
  Pair p;
  Pair twin;
  std::string big(300 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 29 + 3);
  // One buffer goes round, as a download's does: each message is laid over the last one, whose
  // bytes are still in the headroom.
  std::string message(kSealHeadroom, '\x77');
  for (const std::string& payload : {big, std::string("x"), std::string(), big.substr(0, 4096)}) {
    message.resize(kSealHeadroom + payload.size());
    std::copy(payload.begin(), payload.end(), message.begin() + kSealHeadroom);
    p.agent.SealInPlace(kKindFile, message);
    EXPECT_TRUE(message == twin.agent.Seal(kKindFile, payload)) << payload.size();
    auto opened = p.viewer.Open(message);
    ASSERT_TRUE(opened.ok()) << payload.size();
    EXPECT_TRUE(opened->payload == payload);
  }
  EXPECT_EQ(p.agent.outCtr(), 4u);
}

TEST(Channel, OpensInPlaceWithTheSameRulesAsOpen) {
  Pair p;
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 13 + 5);
  uint8_t kind = 9;
  for (const std::string& payload : {big, std::string("x"), std::string()}) {
    std::string message = p.agent.Seal(kKindFile, payload);
    // On success the sealed message is replaced by its payload in the same string, 25 bytes
    // shorter; the kind comes back through the second argument.
    ASSERT_TRUE(p.viewer.OpenInPlace(message, kind).ok());
    EXPECT_EQ(kind, kKindFile);
    EXPECT_TRUE(message == payload);
  }
  EXPECT_EQ(p.viewer.inCtr(), 3u);

  // This message carries counter 3, the one the viewer expects after the three above. The "one
  // ahead" case is sealed after it and carries 4.
  const std::string next = p.agent.Seal(kKindControl, "secret");
  // Each entry breaks one rule. Index 10 is past the counter (0 to 7) and the kind (8), so that
  // flip lands on the second payload byte.
  struct Refused {
    const char* what;
    std::string message;
  } refused[] = {{"too short", next.substr(0, 24)},
                 {"tag flipped", next.substr(0, next.size() - 1) + static_cast<char>(next.back() ^ 1)},
                 {"text flipped", next.substr(0, 10) + static_cast<char>(next[10] ^ 0x40) + next.substr(11)},
                 {"one ahead", p.agent.Seal(kKindControl, "later")}};
  for (Refused& r : refused) {
    // Reset to a non-zero value each time, so the check for 0 proves that the refusal itself
    // cleared it.
    kind = 9;
    EXPECT_FALSE(p.viewer.OpenInPlace(r.message, kind).ok()) << r.what;
    EXPECT_EQ(kind, 0) << r.what;
    EXPECT_TRUE(r.message.empty()) << r.what;
    EXPECT_EQ(p.viewer.inCtr(), 3u) << r.what;
  }
  // A copy, because opening overwrites its argument. It opens only because none of the four
  // refusals spent counter 3.
  std::string intact = next;
  ASSERT_TRUE(p.viewer.OpenInPlace(intact, kind).ok());
  EXPECT_EQ(intact, "secret");
}

TEST(Channel, WorksWithKeysFromARealPairing) {
  const std::string sid = NewSessionID();
  const Party agentParty = NewParty("000000000001", "11223344", sid);
  const Party viewerParty = NewParty("000000000001", "11223344", sid);
  // Finish takes the peer's element first, then the agent's and the viewer's. The last two keep
  // that order on both sides, whoever is calling.
  auto agentKeys = agentParty.Finish(viewerParty.Y, agentParty.Y, viewerParty.Y);
  auto viewerKeys = viewerParty.Finish(agentParty.Y, agentParty.Y, viewerParty.Y);
  ASSERT_TRUE(agentKeys.ok() && viewerKeys.ok());
  // Each end seals with the key the other opens with: a2v comes first for the agent and second for
  // the viewer.
  Channel agent = newChannel(kAgentDir, kViewerDir, agentKeys->a2v, agentKeys->v2a);
  Channel viewer = newChannel(kViewerDir, kAgentDir, viewerKeys->v2a, viewerKeys->a2v);
  auto opened = viewer.Open(agent.Seal(kKindControl, "screen"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->payload, "screen");
  EXPECT_TRUE(agent.Open(viewer.Seal(kKindControl, "ack")).ok());
}

}  // namespace
}  // namespace vn::secure
