#pragma once
// The agent's side of one join, as far as a viewer can see it: pairs and seals with the real
// crypto code, so that every byte a viewer produces is checked exactly as an agent would.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/encoding/base64.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/wire/message.h"

namespace vn::viewer::testing {

using encoding::base64Decode;
using encoding::base64Encode;

inline constexpr std::string_view kMachine = "123456789012";
inline constexpr std::string_view kPassword = "87654321";

inline wire::Message msg(std::string type) {
  wire::Message m;
  m.Type = std::move(type);
  return m;
}

inline std::string text(std::string type) {
  return wire::encode(msg(std::move(type)));
}

// The agent's side of one join, as far as the viewer can see it.
class AgentPeer {
 public:
  explicit AgentPeer(std::string_view password = kPassword)
      : party_(secure::NewParty(kMachine, password, secure::NewSessionID())) {}

  std::string pake() const {
    wire::Message m = msg("pake");
    m.Sid = base64Encode(party_.sid);
    m.Pub = base64Encode(party_.Y);
    return wire::encode(m);
  }

  // Checks the viewer's answer like the agent does; true when the viewer proved the password.
  bool verify(std::string_view viewerPake) {
    std::optional<wire::Message> m = wire::decode(viewerPake);
    if (!m || m->Type != "pake") return false;
    std::optional<std::string> pub = base64Decode(m->Pub);
    std::optional<std::string> confirm = base64Decode(m->Confirm);
    if (!pub || !confirm) return false;
    Result<secure::Keys> keys = party_.Finish(*pub, party_.Y, *pub);
    if (!keys) return false;
    // Kept even when the tag fails, so that a test can play an agent that goes on regardless.
    keys_.emplace(*keys);
    channel_.emplace(secure::newChannel(secure::kAgentDir, secure::kViewerDir, keys_->a2v, keys_->v2a));
    return keys_->CheckViewer(*confirm);
  }

  std::string pakeOk() const {
    wire::Message m = msg("pake_ok");
    m.Confirm = base64Encode(keys_->ConfirmAgent());
    return wire::encode(m);
  }

  std::string seal(uint8_t kind, std::string_view payload) { return channel_->Seal(kind, payload); }
  std::string sealJSON(const wire::Message& m) { return seal(secure::kKindControl, wire::encode(m)); }
  std::string screen(int64_t width, int64_t height, int64_t monitors = 1) {
    wire::Message m = msg("screen");
    m.Platform = "linux";
    m.Width = width;
    m.Height = height;
    m.Caps = {"ack", "file", "clipboard", "monitors", "download", "chat"};
    m.Monitors = monitors;
    return sealJSON(m);
  }

  // What the agent reads from one of the viewer's sealed frames.
  wire::Message openJSON(std::string_view sealed) {
    Result<secure::Opened> opened = channel_->Open(sealed);
    EXPECT_TRUE(opened.ok());
    if (!opened) return {};
    EXPECT_EQ(opened->kind, secure::kKindControl);
    std::optional<wire::Message> m = wire::decode(opened->payload);
    EXPECT_TRUE(m.has_value());
    return m.value_or(wire::Message{});
  }

  secure::Channel& channel() { return *channel_; }

 private:
  secure::Party party_;
  std::optional<secure::Keys> keys_;
  std::optional<secure::Channel> channel_;
};

}  // namespace vn::viewer::testing
