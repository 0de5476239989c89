/*
 * Plays the viewer's half of a connection over one WebSocket, where text messages carry clear wire
 * messages and binary ones carry sealed traffic. Construction connects and sends the join; pair()
 * must then succeed before anything can be sealed or opened, because it creates channel_.
 * nextControl() and nextFrame() filter what nextSealed() returns, so all the readers consume the
 * same stream. Timeouts and a closed connection come back as empty results, while failed sends and
 * sealed messages that do not open throw. Two free helpers decode JPEGs and compare colours.
 */
#include "tests/agent/test_viewer.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <stdexcept>

#include "internal/encoding/base64.h"
#include "internal/secure/pairing.h"
#include "tests/support/devserver.h"

namespace vn::testing {

uint32_t DecodedFrame::at(int x, int y) const {
  // Rows are packed without padding: with width 4, pixel (1, 2) starts at (2 * 4 + 1) * 3 = 27.
  // The caller must keep x and y inside the frame.
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

std::optional<DecodedFrame> decodeJpeg(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::nullopt;
  DecodedFrame frame;
  int subsampling = 0, colourspace = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  // The header is read first because the pixel buffer is sized from its width and height.
  bool ok = tjDecompressHeader3(handle, bytes, jpeg.size(), &frame.width, &frame.height, &subsampling,
                                &colourspace) == 0;
  if (ok) {
    frame.rgb.resize(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 3);
    // Pitch 0 means tightly packed rows, the layout at() relies on.
    ok = tjDecompress2(handle, bytes, jpeg.size(), frame.rgb.data(), frame.width, 0, frame.height, TJPF_RGB,
                       0) == 0;
  }
  // Destroyed before the result is examined, so failure and success both free the handle.
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return frame;
}

bool closeColour(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    // The casts to int let the difference go negative before abs. With tolerance 24, blue values
    // 0x30 and 0x49 differ by 25 and fail.
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance)
      return false;
  }
  return true;
}

TestViewer::TestViewer(DevServer& server, const std::string& id) : id_(id) {
  auto socket = net::WebSocket::connect(server.relayUrl() + "/viewer");
  if (!socket) throw std::runtime_error("viewer: " + socket.error().text);
  socket_ = std::move(socket).value();
  wire::Message join;
  join.Type = "join";
  join.ID = id;
  join.AccessKey = server.accessKey();
  join.Token = server.owner().token;
  send(join);
}

TestViewer::~TestViewer() {
  close();
}

std::string TestViewer::pair(const std::string& password,
                             const std::function<void(const wire::Message& answer)>& beforeAnswer) {
  std::optional<wire::Message> pake;
  // Other clear messages are dropped here, and each call starts a fresh default limit.
  while ((pake = nextClear()) && pake->Type != "pake") {
  }
  if (!pake) return "no pake";
  auto sid = encoding::base64Decode(pake->Sid);
  auto agentY = encoding::base64Decode(pake->Pub);
  if (!sid || !agentY) return "bad pake";
  secure::Party party = secure::NewParty(id_, password, *sid);
  auto keys = party.Finish(*agentY, *agentY, party.Y);
  if (!keys) return "no keys";
  wire::Message answer;
  answer.Type = "pake";
  answer.Pub = encoding::base64Encode(party.Y);
  answer.Confirm = encoding::base64Encode(keys->ConfirmViewer());
  if (beforeAnswer) beforeAnswer(answer);
  send(answer);
  auto verdict = nextClear();
  if (!verdict) return "no answer";
  // A refusal is returned under its own type, and channel_ is left untouched.
  if (verdict->Type != "auth_ok") return verdict->Type;
  auto ok = nextClear();
  auto tag = ok ? encoding::base64Decode(ok->Confirm) : std::nullopt;
  // The agent must prove it holds the same keys before a channel is built from them.
  if (!ok || ok->Type != "pake_ok" || !tag || !keys->CheckAgent(*tag)) return "bad pake_ok";
  channel_ = std::make_unique<secure::Channel>(
      secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v));
  return "auth_ok";
}

std::optional<wire::Message> TestViewer::nextClear(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so skipped messages do not extend the wait: after one at 4 s of a
  // 10 s limit, 6 s remain.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    auto read = socket_->read(left);
    if (read.kind != net::WsRead::Kind::Message) return std::nullopt;
    if (read.message.binary) continue;  // sealed traffic is not what the caller waits for
    // Text that does not decode also gives an empty result, just like a timeout.
    return wire::decode(read.message.data);
  }
}

std::optional<secure::Opened> TestViewer::nextSealed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    auto read = socket_->read(left);
    if (read.kind != net::WsRead::Kind::Message) return std::nullopt;
    if (!read.message.binary) {
      if (auto m = wire::decode(read.message.data)) clearSeen.push_back(*m);
      continue;
    }
    if (!channel_) throw std::runtime_error("sealed message before pairing");
    auto opened = channel_->Open(read.message.data);
    if (!opened) throw std::runtime_error("sealed message does not open: " + opened.error().text);
    return std::move(opened).value();
  }
}

std::optional<wire::Message> TestViewer::nextControl(const std::string& type,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the time is used up, nextSealed() returns nothing, which ends this loop.
    auto opened = nextSealed(left);
    if (!opened) return std::nullopt;
    // Skipped frames and controls of other types are discarded, not added to controlSeen.
    if (opened->kind != secure::kKindControl) continue;
    auto m = wire::decode(opened->payload);
    if (m && m->Type == type) return m;
  }
}

std::optional<std::string> TestViewer::nextFrame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto opened = nextSealed(left);
    if (!opened) return std::nullopt;
    if (opened->kind == secure::kKindFrame) return std::move(opened->payload);
    if (opened->kind == secure::kKindControl) {
      if (auto m = wire::decode(opened->payload)) controlSeen.push_back(*m);
    }
  }
}

void TestViewer::send(const wire::Message& message) {
  if (!socket_->sendText(wire::encode(message))) throw std::runtime_error("viewer: send failed");
}

// Only returns the sealed bytes; sending them is left to the caller, through sendRaw().
std::string TestViewer::seal(uint8_t kind, std::string_view payload) {
  if (!channel_) throw std::runtime_error("no sealed channel");
  return channel_->Seal(kind, payload);
}

void TestViewer::sendControl(const wire::Message& message) {
  sendRaw(seal(secure::kKindControl, wire::encode(message)));
}

void TestViewer::sendRaw(std::string_view bytes) {
  if (!socket_->sendBinary(bytes)) throw std::runtime_error("viewer: send failed");
}

// Sends the text as given, without wire::encode, so it need not be a well-formed message.
void TestViewer::sendText(std::string_view text) {
  if (!socket_->sendText(text)) throw std::runtime_error("viewer: send failed");
}

void TestViewer::close() {
  // socket_ is null if connecting failed, and stays set after closing, so the destructor closes it
  // again.
  if (socket_) socket_->close();
}

}  // namespace vn::testing
