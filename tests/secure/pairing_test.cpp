// The pairing exchange as the agent and the viewer run it, and its known-answer key schedule.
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

constexpr std::string_view kMachine = "123456789012";
constexpr std::string_view kPassword = "87654321";

struct Exchange {
  Result<Keys> agent;
  Result<Keys> viewer;
};

// Runs both ends in one process with a shared session ID, so the passwords are the only input that
// can differ between them. Each Finish gets the other side's Y first, then both elements in agent,
// viewer order.
Exchange pair(std::string_view agentPassword, std::string_view viewerPassword) {
  const std::string sid = NewSessionID();
  const Party agent = NewParty(kMachine, agentPassword, sid);
  const Party viewer = NewParty(kMachine, viewerPassword, sid);
  return {agent.Finish(viewer.Y, agent.Y, viewer.Y), viewer.Finish(agent.Y, agent.Y, viewer.Y)};
}

TEST(Pairing, SamePasswordGivesSameKeysAndBothTagsVerify) {
  Exchange e = pair(kPassword, kPassword);
  ASSERT_TRUE(e.agent.ok() && e.viewer.ok());
  EXPECT_EQ(e.agent->a2v, e.viewer->a2v);
  EXPECT_EQ(e.agent->v2a, e.viewer->v2a);
  EXPECT_EQ(e.agent->confirmA, e.viewer->confirmA);
  EXPECT_EQ(e.agent->confirmV, e.viewer->confirmV);
  EXPECT_EQ(e.agent->transcript, e.viewer->transcript);
  // The two directions must not share a key: both counters start at 0, so a common key would lean
  // on the direction byte alone to keep nonces apart.
  EXPECT_NE(e.agent->a2v, e.agent->v2a);
  EXPECT_NE(e.agent->ConfirmAgent(), e.agent->ConfirmViewer());

  // Each side checks the tag the other one made: the agent calls CheckViewer on the viewer's tag,
  // the viewer calls CheckAgent on the agent's.
  EXPECT_TRUE(e.agent->CheckViewer(e.viewer->ConfirmViewer()));
  EXPECT_TRUE(e.viewer->CheckAgent(e.agent->ConfirmAgent()));
  // A tag is only good for its own direction.
  EXPECT_FALSE(e.agent->CheckViewer(e.viewer->ConfirmAgent()));
  EXPECT_FALSE(e.viewer->CheckAgent(e.agent->ConfirmViewer()));
}

TEST(Pairing, WrongPasswordFinishesButFailsTheAgentsCheck) {
  Exchange e = pair(kPassword, "87654320");
  // A wrong password still gives a valid group element, so Finish succeeds on both sides. The
  // mismatch shows only in the keys and tags, which is why keys must not be used before the peer's
  // tag has been checked.
  ASSERT_TRUE(e.agent.ok() && e.viewer.ok());
  EXPECT_NE(e.agent->a2v, e.viewer->a2v);
  EXPECT_NE(e.agent->v2a, e.viewer->v2a);
  EXPECT_FALSE(e.agent->CheckViewer(e.viewer->ConfirmViewer()));
  EXPECT_FALSE(e.viewer->CheckAgent(e.agent->ConfirmAgent()));
}

TEST(Pairing, SwappedElementOrderOnOneSideBreaksPairing) {
  const std::string sid = NewSessionID();
  const Party agent = NewParty(kMachine, kPassword, sid);
  const Party viewer = NewParty(kMachine, kPassword, sid);
  auto agentKeys = agent.Finish(viewer.Y, agent.Y, viewer.Y);
  auto viewerKeys = viewer.Finish(agent.Y, viewer.Y, agent.Y);  // viewer first: wrong
  ASSERT_TRUE(agentKeys.ok() && viewerKeys.ok());
  // Password, session and exchanged elements all agree; only the order in the transcript differs,
  // and that is enough to give other keys. Finish cannot notice it, so the failure again appears
  // at the tag check.
  EXPECT_NE(agentKeys->a2v, viewerKeys->a2v);
  EXPECT_FALSE(agentKeys->CheckViewer(viewerKeys->ConfirmViewer()));
}

TEST(Pairing, RefusedPeerElements) {
  const Party agent = NewParty(kMachine, kPassword, NewSessionID());
  const Party viewer = NewParty(kMachine, kPassword, agent.sid);
  // An encoding of the right length that is not the canonical one for its value, so a length check
  // alone would let it through.
  const std::string nonCanonical =
      unhex(cryptoVectors()["ristretto255_invalid_encodings"]["non_canonical"][1]);
  // The cases cover length, the identity (32 zero bytes) and encoding.
  struct Case {
    const char* name;
    std::string element;
  } cases[] = {
      {"31 bytes", viewer.Y.substr(0, 31)}, {"33 bytes", viewer.Y + '\0'},   {"empty", ""},
      {"identity", std::string(32, '\0')},  {"non-canonical", nonCanonical},
  };
  for (const Case& c : cases) {
    auto keys = agent.Finish(c.element, agent.Y, c.element);
    ASSERT_FALSE(keys.ok()) << c.name;
    // Portuguese for "wrong password": a malformed element gets the same text whatever is wrong
    // with it.
    EXPECT_EQ(keys.error().text, "senha incorreta") << c.name;
  }
}

TEST(Pairing, TagCheckRefusesOtherLengthsAndAnyChangedByte) {
  Exchange e = pair(kPassword, kPassword);
  ASSERT_TRUE(e.agent.ok() && e.viewer.ok());
  const std::string good = e.viewer->ConfirmViewer();
  ASSERT_EQ(good.size(), kTagSize);
  std::string lastByte = good;
  // The flips sit at opposite ends of the tag, so a comparison that skipped the first or the last
  // byte would be caught.
  lastByte.back() ^= 1;
  std::string firstByte = good;
  firstByte.front() ^= 0x80;
  // The one-byte-longer tag begins with the complete good tag, so comparing only the first
  // kTagSize bytes would wrongly accept it.
  for (const std::string& bad : {good.substr(0, 31), good + 'x', std::string(), lastByte, firstByte}) {
    EXPECT_FALSE(e.agent->CheckViewer(bad)) << hexOf(bad);
  }
  // The good tag still passes after five refusals, so a failed check leaves no mark on the keys.
  EXPECT_TRUE(e.agent->CheckViewer(good));
}

TEST(Pairing, NewPartyDrawsFreshSecretsOnTheRightGenerator) {
  const std::string sid = NewSessionID();
  ASSERT_EQ(sid.size(), kSessionIDSize);
  EXPECT_NE(sid, NewSessionID());
  const Party a = NewParty(kMachine, kPassword, sid);
  const Party b = NewParty(kMachine, kPassword, sid);
  EXPECT_EQ(a.sid, sid);
  // Machine, password and session are the same for both, so the difference can only come from a
  // fresh random scalar.
  EXPECT_NE(a.scalar, b.scalar);
  EXPECT_NE(a.Y, b.Y);
  // Ties the public element to the private scalar: Y must be that scalar times the generator for
  // exactly these three inputs.
  auto expected = group::multiply(a.scalar, generator(kMachine, kPassword, sid));
  ASSERT_TRUE(expected);
  EXPECT_EQ(hexOf(a.Y), hexOf(*expected));
}

TEST(Pairing, GeneratorSeparatesItsInputs) {
  const std::string sid(16, '\x01');
  const std::string base = generator("123", "456", sid);
  EXPECT_EQ(base.size(), kElementSize);
  // The generator is deterministic; otherwise two parties with the same password could not meet on
  // the same keys.
  EXPECT_EQ(base, generator("123", "456", sid));
  // The zero separators keep shifted boundaries apart.
  EXPECT_NE(base, generator("1234", "56", sid));
  EXPECT_NE(base, generator("123", "4561", sid.substr(1)));
  EXPECT_NE(base, generator("123", "456", std::string(16, '\x02')));
}

// Key schedule against values computed independently (Python hashlib/hmac) from the CPace
// draft's ya, Ya, Yb and K with the session ID 00 01 .. 0f.
TEST(Pairing, KnownAnswerKeySchedule) {
  const auto& v = cryptoVectors()["cpace_draft_ristretto255_group_level"];
  std::string sid;
  // Produces the bytes 0 to 15, so the session ID starts with a zero byte and has to be handled by
  // length.
  for (char i = 0; i < 16; ++i)
    sid += i;
  // Filled in by hand because NewParty would draw a random scalar. No password takes part here:
  // Finish starts from the given scalar and the peer's element.
  Party agent;
  agent.sid = sid;
  agent.scalar = unhexArray<32>(v["ya_le"]);
  agent.Y = unhex(v["Ya"]);
  const std::string viewerY = unhex(v["Yb"]);

  auto keys = agent.Finish(viewerY, agent.Y, viewerY);
  ASSERT_TRUE(keys.ok());
  // The transcript is plain concatenation: domain, session ID, agent element, viewer element.
  EXPECT_EQ(keys->transcript, std::string(kDomain) + sid + agent.Y + viewerY);
  // The channel's known sealed bytes use this same a2v, so a change to the key schedule means
  // updating both tests.
  EXPECT_EQ(hexOf(keys->a2v), "49139bc8ec04264344a012cf4faed8a8db1a70fd39be5370fbc3fb08edac5628");
  EXPECT_EQ(hexOf(keys->v2a), "2099aae1ef60766e1ea1719875a31215cd3dee4a820741a4155843580eb3712f");
  EXPECT_EQ(hexOf(keys->confirmA), "c1ca23c42724126fa0a5735abfa852394e4b7fbc2c2a73aaf93014b5b0d2819e");
  EXPECT_EQ(hexOf(keys->confirmV), "f5b56d94bd92ac62504fef492d960b35c8bdda39501aea0b9e879ff781cb0405");
  // The tags sent to the peer are not the confirmA and confirmV values themselves, which stay in
  // the keys.
  EXPECT_EQ(hexOf(keys->ConfirmAgent()), "aa955e8e5f64ef0aa616f37e2e7a4ff9e64850f9de0d603f2e85d15be9853772");
  EXPECT_EQ(hexOf(keys->ConfirmViewer()), "bf82128778c0f129ea7e464babce025424dcfdc40c50a118db19c0e35baf6eae");
}

}  // namespace
}  // namespace vn::secure
