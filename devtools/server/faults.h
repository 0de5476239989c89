#pragma once
// Faults that tests ask the relay to inject, posted as JSON to the control listener:
//
// {
//   "register": {"refuse": "texto", "delayMs": 0, "silent": false, "times": -1},
//   "join":     {"refuse": "texto", "type": "denied" | "error", "delayMs": 0, "times": -1},
//   "delayMs":  {"agentToViewer": 0, "viewerToAgent": 0},
//   "binary":   [{"from": "agent" | "viewer", "index": 1, "action": "drop" | "replay" | "reorder" | "flip",
//                 "bit": 64}],
//   "close":    [{"side": "agent" | "viewer", "when": "registered" | "joined" | "message",
//                 "from": "agent" | "viewer", "index": 1}]
// }
//
// "times" counts how often a refusal or delay applies (-1: until the faults are replaced).
// Binary and message indexes count from 1 within one viewer's session and fire once.
// "flip" inverts one bit (default 64: the first bit after the 8-byte counter); "reorder" holds
// the message back and sends it after the next binary message of the same direction.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace vn::devserver {

struct GateFault {
  std::optional<std::string> refuse;
  std::string type = "denied";  // join refusals only
  int delayMs = 0;
  bool silent = false;  // registrations only: never answer
  int times = -1;

  // True when this fault is still armed; counts one use.
  bool take() {
    if (times == 0) return false;
    if (times > 0) --times;
    return true;
  }
  bool armed() const { return times != 0 && (refuse || delayMs > 0 || silent); }
};

struct BinaryFault {
  std::string from;
  int index = 0;
  std::string action;
  int64_t bit = 64;
  bool done = false;
};

struct CloseFault {
  std::string side;
  std::string when;
  std::string from;
  int index = 0;
  bool done = false;
};

struct Faults {
  GateFault registration;
  GateFault join;
  int delayAgentToViewerMs = 0;
  int delayViewerToAgentMs = 0;
  std::vector<BinaryFault> binary;
  std::vector<CloseFault> close;
};

Result<Faults> parseFaults(const nlohmann::json& fields);

}  // namespace vn::devserver
