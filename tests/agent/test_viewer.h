#pragma once
// A scripted viewer for end-to-end tests: joins a machine through the devtools relay, pairs with a
// password, and speaks the sealed channel from the viewer's side.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/net/websocket.h"
#include "internal/secure/channel.h"
#include "internal/wire/message.h"

namespace vn::testing {

class DevServer;

// A decoded JPEG, three bytes (red, green, blue) per pixel.
struct DecodedFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;

  // The colour at (x, y) as 0xRRGGBB.
  uint32_t at(int x, int y) const;
};
std::optional<DecodedFrame> decodeJpeg(const std::string& jpeg);
// Whether two colours differ by at most `tolerance` in every channel (JPEG is lossy).
bool closeColour(uint32_t a, uint32_t b, int tolerance = 24);

class TestViewer {
 public:
  // Joins machine `id` through the relay with the server's owner account.
  TestViewer(DevServer& server, const std::string& id);
  ~TestViewer();

  // Answers the agent's `pake` with `password`; returns the type of the agent's answer
  // ("auth_ok" or "auth_failed"). After "auth_ok" the `pake_ok` is read and checked and the sealed
  // channel is ready.
  // `beforeAnswer`, when given, sees the answer before it is sent (to send other things first).
  std::string pair(const std::string& password,
                   const std::function<void(const wire::Message& answer)>& beforeAnswer = {});

  // The next clear message, or nothing within `limit` (or when the connection ended).
  std::optional<wire::Message> nextClear(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next sealed message opened, or nothing within `limit`. A clear message on the way is kept
  // in `clearSeen`.
  std::optional<secure::Opened> nextSealed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next sealed control message of `type`, skipping frames and other types.
  std::optional<wire::Message> nextControl(const std::string& type,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next frame, skipping control messages (kept in `controlSeen`).
  std::optional<std::string> nextFrame(std::chrono::milliseconds limit = std::chrono::seconds(10));

  void send(const wire::Message& message);
  void sendControl(const wire::Message& message);
  void sendRaw(std::string_view bytes);
  void sendText(std::string_view text);
  std::string seal(uint8_t kind, std::string_view payload);
  void close();

  std::vector<wire::Message> clearSeen;
  std::vector<wire::Message> controlSeen;

 private:
  std::string id_;
  std::unique_ptr<net::WebSocket> socket_;
  std::unique_ptr<secure::Channel> channel_;
};

}  // namespace vn::testing
