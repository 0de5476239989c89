#pragma once
// Password-authenticated pairing of an agent and a viewer: CPace over ristretto255.
//
// Both ends know the machine ID and the machine password; the relay only ever sees the session
// ID and the two public elements. A wrong password does not make Finish fail: the two sides
// derive different keys, and the viewer's confirmation tag fails the agent's check.
//
// Agent:  party = NewParty(id, password, NewSessionID());   send sid, party.Y
//         keys = party.Finish(viewerY, party.Y, viewerY);   keys->CheckViewer(viewerTag)
//         send keys->ConfirmAgent();  channel = newChannel(kAgentDir, kViewerDir, a2v, v2a)
// Viewer: party = NewParty(id, password, sid);
//         keys = party.Finish(agentY, agentY, party.Y);     send party.Y, keys->ConfirmViewer()
//         keys->CheckAgent(agentTag); channel = newChannel(kViewerDir, kAgentDir, v2a, a2v)
//
// Byte strings (session ID, elements, tags, transcript) are std::string; fixed 32-byte secrets
// are Key. Nothing here logs, and nothing keeps shared state.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vn::secure {

using Key = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;  // little-endian, reduced modulo the group order

inline constexpr std::string_view kDomain = "Tembrix Remote CPace v1";
inline constexpr size_t kSessionIDSize = 16;
inline constexpr size_t kElementSize = 32;
inline constexpr size_t kTagSize = 32;

inline const Error ErrAuth{"senha incorreta"};

// The CPace generator for one machine ID, password and session ID: the 32-byte encoding of the
// element derived from SHA-512(domain 0 id 0 password 0 sid).
std::string generator(std::string_view id, std::string_view password, std::string_view sid);

struct Keys {
  Key a2v{};
  Key v2a{};
  Key confirmA{};
  Key confirmV{};
  std::string transcript;  // domain, sid, agent's element, viewer's element

  ~Keys();

  // HMAC-SHA-256 keyed with k over the transcript.
  std::string tag(const Key& k) const;
  std::string ConfirmAgent() const { return tag(confirmA); }
  std::string ConfirmViewer() const { return tag(confirmV); }
  // Constant-time over the whole tag; a tag of another length is refused before any comparison.
  bool CheckViewer(std::string_view t) const;
  bool CheckAgent(std::string_view t) const;
};

// One side of one exchange; used once and dropped.
struct Party {
  std::string sid;
  Scalar scalar{};
  std::string Y;  // 32-byte encoding of scalar times the generator

  ~Party();

  // Both sides pass the elements agent first. ErrAuth when the peer's element is not 32 bytes,
  // not a canonical encoding, the identity, or when the shared element comes out as the identity.
  Result<Keys> Finish(std::string_view peerY, std::string_view agentY, std::string_view viewerY) const;
};

// A fresh secret scalar from the system's random source; never fails (a broken random source
// ends the process).
Party NewParty(std::string_view id, std::string_view password, std::string_view sid);

// The agent's 16 random session-ID bytes.
std::string NewSessionID();

}  // namespace vn::secure
