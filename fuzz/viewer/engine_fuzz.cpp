// The viewer engine fed whatever a relay and an agent may send: clear frames, raw binary frames,
// and sealed messages of any kind and payload from an agent that really paired with it, in any
// order, with the connection's end anywhere. Nothing may crash, and a final phase stays final.
//
// Input: byte 0 bit 0 pairs the engine first. Then records of a tag byte, a 16-bit length and
// that many bytes: tag % 4 == 0 a clear frame, 1 a raw binary frame, 2 a sealed message whose
// first byte is its kind, 3 the connection's end.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/encoding/base64.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/viewer/engine.h"
#include "internal/wire/message.h"

namespace {

constexpr char kMachine[] = "123456789012";
constexpr char kPassword[] = "12345678";

std::string clear(const char* type) {
  vn::wire::Message m;
  m.Type = type;
  return vn::wire::encode(m);
}

// Pairs `engine` as an agent would; the agent's side of the channel, or nothing.
std::optional<vn::secure::Channel> pair(vn::viewer::Engine& engine) {
  using namespace vn;
  static const secure::Party party = secure::NewParty(kMachine, kPassword, std::string(16, 's'));
  engine.onText(clear("joined"));
  wire::Message offer;
  offer.Type = "pake";
  offer.Sid = encoding::base64Encode(party.sid);
  offer.Pub = encoding::base64Encode(party.Y);
  std::optional<wire::Message> answer;
  for (auto& event : engine.onText(wire::encode(offer)))
    if (auto* send = std::get_if<viewer::event::SendText>(&event)) answer = wire::decode(send->text);
  if (!answer) return std::nullopt;
  auto viewerY = encoding::base64Decode(answer->Pub);
  if (!viewerY) return std::nullopt;
  auto keys = party.Finish(*viewerY, party.Y, *viewerY);
  if (!keys) return std::nullopt;
  wire::Message ok;
  ok.Type = "pake_ok";
  ok.Confirm = encoding::base64Encode(keys->ConfirmAgent());
  engine.onText(wire::encode(ok));
  return secure::newChannel(secure::kAgentDir, secure::kViewerDir, keys->a2v, keys->v2a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vn::viewer::Engine engine{kMachine, kPassword};
  std::optional<vn::secure::Channel> agent;
  if (data[0] & 1) agent = pair(engine);
  std::size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t tag = data[at];
    const std::size_t length = std::min<std::size_t>(size - at - 3, data[at + 1] | (data[at + 2] << 8));
    const std::string_view bytes(reinterpret_cast<const char*>(data) + at + 3, length);
    at += 3 + length;
    const bool wasFinished = engine.finished();
    switch (tag % 4) {
      case 0:
        engine.onText(bytes);
        break;
      case 1:
        engine.onBinary(std::string(bytes));
        break;
      case 2:
        if (agent && !bytes.empty())
          engine.onBinary(agent->Seal(static_cast<uint8_t>(bytes[0]), bytes.substr(1)));
        break;
      case 3:
        engine.onClosed();
        break;
    }
    if (wasFinished && !engine.finished()) std::abort();
    // The sending side works on whatever the reading side left.
    (void)engine.ack();
  }
  return 0;
}
