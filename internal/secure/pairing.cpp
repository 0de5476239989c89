/*
 * Turns a shared password into session keys by a Diffie-Hellman exchange whose generator depends
 * on that password. NewParty hashes the inputs to a generator and multiplies it by a random scalar
 * to get the public element. Finish combines the scalar with the peer's element, hashes the result
 * with the transcript and derives four keys from that hash. The tags over the transcript then show
 * each side whether the other holds the same keys.
 */
#include "internal/secure/pairing.h"

#include <sodium.h>

#include "internal/secure/group.h"

namespace vn::secure {
namespace {

std::string_view asText(const auto& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Key labelledKey(const std::array<uint8_t, 64>& isk, std::string_view label) {
  std::string input;
  // Reserving the full size keeps append from reallocating, which would leave an unwiped copy of
  // the secret in freed memory.
  input.reserve(isk.size() + label.size());
  input.append(asText(isk)).append(label);
  Key out = group::sha256(input);
  sodium_memzero(input.data(), input.size());
  return out;
}

bool constantTimeEqual(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Differences are gathered with OR instead of returning early, so the time taken does not tell
    // where the first wrong byte is.
    difference |= static_cast<uint8_t>(expected[i] ^ received[i]);
  }
  return difference == 0;
}

}  // namespace

std::string generator(std::string_view id, std::string_view password, std::string_view sid) {
  std::string input;
  input.reserve(kDomain.size() + id.size() + password.size() + sid.size() + 3);
  // The zero bytes separate the fields: without them id "ab" with password "c" would hash like "a"
  // with "bc".
  input.append(kDomain).push_back('\0');
  input.append(id).push_back('\0');
  input.append(password).push_back('\0');
  input.append(sid);
  const std::array<uint8_t, 64> digest = group::sha512(input);
  sodium_memzero(input.data(), input.size());
  return std::string(asText(group::fromUniformBytes(digest)));
}

// The declared destructor suppresses the implicit move, so returning Keys by value may copy it;
// each copy wipes its own keys.
Keys::~Keys() {
  sodium_memzero(a2v.data(), a2v.size());
  sodium_memzero(v2a.data(), v2a.size());
  sodium_memzero(confirmA.data(), confirmA.size());
  sodium_memzero(confirmV.data(), confirmV.size());
}

std::string Keys::tag(const Key& k) const {
  return std::string(asText(group::hmacSha256(k, transcript)));
}

bool Keys::CheckViewer(std::string_view t) const {
  return constantTimeEqual(tag(confirmV), t);
}

bool Keys::CheckAgent(std::string_view t) const {
  return constantTimeEqual(tag(confirmA), t);
}

Party::~Party() {
  sodium_memzero(scalar.data(), scalar.size());
}

Result<Keys> Party::Finish(std::string_view peerY, std::string_view agentY, std::string_view viewerY) const {
  std::optional<group::Element> shared = group::multiply(scalar, peerY);
  if (!shared) return ErrAuth;

  Keys keys;
  keys.transcript.reserve(kDomain.size() + sid.size() + agentY.size() + viewerY.size());
  // Both sides must build identical bytes here, since the transcript enters the keys as well as
  // the tags. With a 16-byte sid and 32-byte elements, iskInput is 138 bytes when the 23-byte
  // domain is used.
  keys.transcript.append(kDomain).append(sid).append(agentY).append(viewerY);

  std::string iskInput;
  iskInput.reserve(3 + keys.transcript.size() + shared->size());
  iskInput.append("ISK").append(keys.transcript).append(asText(*shared));
  std::array<uint8_t, 64> isk = group::sha512(iskInput);
  sodium_memzero(iskInput.data(), iskInput.size());
  sodium_memzero(shared->data(), shared->size());

  // Each direction needs its own key: both channel counters start at 0, so one shared key would
  // use the same nonce twice.
  keys.a2v = labelledKey(isk, "a2v");
  keys.v2a = labelledKey(isk, "v2a");
  keys.confirmA = labelledKey(isk, "confirm-a");
  keys.confirmV = labelledKey(isk, "confirm-v");
  sodium_memzero(isk.data(), isk.size());
  return keys;
}

Party NewParty(std::string_view id, std::string_view password, std::string_view sid) {
  Party party;
  party.sid = std::string(sid);
  const std::string g = generator(id, password, sid);
  for (;;) {
    std::array<uint8_t, 64> wide{};
    group::randomBytes(wide.data(), wide.size());
    party.scalar = group::reduceWide(wide);
    sodium_memzero(wide.data(), wide.size());
    // Only a zero scalar (odds about 2^-252) gives no element; draw again rather than fail.
    if (std::optional<group::Element> y = group::multiply(party.scalar, g)) {
      party.Y = std::string(asText(*y));
      return party;
    }
  }
}

std::string NewSessionID() {
  std::string sid(kSessionIDSize, '\0');
  group::randomBytes(sid.data(), sid.size());
  return sid;
}

}  // namespace vn::secure
