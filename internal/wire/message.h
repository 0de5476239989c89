#pragma once
// The one JSON record of the relay protocol: clear WebSocket text messages before pairing,
// sealed kind-1 payloads after it, and the agent's loopback status answer.
//
// Written compactly in the field order below; every key but "type" is left out when its value
// is empty (empty text, 0, false, empty list), so a reader never tells "absent" from "empty".
//
// Read strictly where it matters and tolerantly elsewhere:
//  - not one JSON object (or trailing data after it)      -> dropped
//  - a known key with the wrong JSON kind, a number with a fraction or exponent for an integer,
//    an integer outside the signed 64-bit range, a list holding anything but texts -> dropped
//  - unknown keys                                          -> ignored
//  - missing keys, or null                                 -> the empty value
//  - nesting deeper than kMaxNesting                       -> dropped
//  - invalid UTF-8 bytes                                   -> each replaced by U+FFFD, on reading
//    as on writing, so a stray byte from a peer or a local clipboard never throws and never
//    costs the rest of the message
//
// The agent's folder-listing reply ("type" "fs" from the agent, with "path", "entries",
// "parent") is not a Message; it still decodes as one with Type "fs" because its extra keys are
// ignored, so a viewer that sees Type "fs" from the agent parses the payload with the reply's
// own reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::wire {

struct Message {
  std::string Type;
  std::string ID;
  std::string Code;
  std::string AccessKey;
  std::string Action;
  std::string Key;
  std::string Text;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Delta = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Platform;
  bool Connected = false;
  bool Configured = false;
  std::string Relay;
  std::string Error;
  std::string Sid;
  std::string Pub;
  std::string Confirm;
  std::string Token;
  std::string Name;
  std::vector<std::string> Caps;
  int64_t Size = 0;
  bool Installed = false;
  bool CanInstall = false;
  bool Unattended = false;
  bool Trusted = false;
  std::vector<std::string> Fp;
  std::string Version;
  int64_t Monitors = 0;
  int64_t Monitor = 0;

  bool operator==(const Message&) const = default;
};

// Arrays and objects nested deeper than this (the record itself counting as one) make a message
// unreadable: no message of the protocol comes near it, and a reader never builds what it skips.
inline constexpr size_t kMaxNesting = 16;

// Compact UTF-8 JSON; never throws.
std::string encode(const Message& message);

// The message, or nothing when it must be dropped whole; never throws. A text holding a UTF-16
// surrogate escape without its partner ("\ud800" alone) drops the message too.
std::optional<Message> decode(std::string_view text);

struct Decoded {
  std::optional<Message> message;
  // A text held a surrogate escape without its partner, read as U+FFFD: the message is not quite
  // what its sender wrote, so a reader answers a request with an error rather than act on it.
  bool unpairedSurrogate = false;
};
// As decode, but reads a message with unpaired surrogate escapes and says so.
Decoded decodeChecked(std::string_view text);

}  // namespace vn::wire
