/*
 * Checks the parser that turns a JSON description of injected faults into the values the
 * development server acts on: good input must land in the right fields, and malformed input must
 * give an error.
 */
#include <gtest/gtest.h>

#include "devtools/server/faults.h"

namespace vn::devserver {
namespace {

using json = nlohmann::json;

TEST(Faults, ParsesEveryKind) {
  auto f = parseFaults(json::parse(R"({
    "register": {"refuse": "Acesso ao servidor negado", "times": 1},
    "join": {"refuse": "fora", "type": "error", "delayMs": 20},
    "delayMs": {"agentToViewer": 5, "viewerToAgent": 7},
    "binary": [{"from": "agent", "index": 2, "action": "flip", "bit": 3}],
    "close": [{"side": "viewer", "when": "message", "from": "agent", "index": 4}]
  })"));
  // Asserted because the lines below dereference the result.
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->registration.refuse, "Acesso ao servidor negado");
  EXPECT_EQ(f->join.type, "error");
  EXPECT_EQ(f->join.delayMs, 20);
  EXPECT_EQ(f->delayAgentToViewerMs, 5);
  EXPECT_EQ(f->delayViewerToAgentMs, 7);
  ASSERT_EQ(f->binary.size(), 1u);
  EXPECT_EQ(f->binary[0].bit, 3);
  ASSERT_EQ(f->close.size(), 1u);
  EXPECT_EQ(f->close[0].index, 4);

  // A refusal armed for one use fires once.
  EXPECT_TRUE(f->registration.armed());
  // Looking at armed() uses nothing up, while take() spends one use; with "times" at 1, the first
  // take leaves the refusal disarmed.
  EXPECT_TRUE(f->registration.take());
  EXPECT_FALSE(f->registration.armed());
}

TEST(Faults, RefusesMalformedFaults) {
  // Each text is valid JSON, so the refusal comes from parseFaults. Message indexes count from 1,
  // which makes 0 an error.
  for (const char* fields : {
           R"([])",
           R"({"register": "x"})",
           R"({"join": {"type": "kick"}})",
           R"({"join": {"delayMs": -1}})",
           R"({"delayMs": {"agentToViewer": -5}})",
           R"({"binary": [{"from": "relay", "index": 1, "action": "drop"}]})",
           R"({"binary": [{"from": "agent", "index": 0, "action": "drop"}]})",
           R"({"binary": [{"from": "agent", "index": 1, "action": "shuffle"}]})",
           R"({"binary": [{"from": "agent", "action": "drop"}]})",
           R"({"close": [{"side": "agent", "when": "later"}]})",
           R"({"close": [{"side": "agent", "when": "message", "from": "agent"}]})",
       }) {
    EXPECT_FALSE(parseFaults(json::parse(fields))) << fields;
  }
}

}  // namespace
}  // namespace vn::devserver
