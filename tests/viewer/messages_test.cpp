// The messages a viewer sends, as the agent reads them on the wire, and the typed-text cutting
// rule with units other than the code point.
#include "internal/viewer/messages.h"

#include <gtest/gtest.h>

namespace vn::viewer {
namespace {

// Checks what a viewer puts on the wire. Each message builder in the first table is called with
// sample arguments and its JSON compared as a whole string, so a changed key name, key order or
// left-out field shows up. The second half cuts typed text into pieces under two bounds at once, a
// count of units measured by a caller's function and a byte limit per piece, then joins the pieces
// again to compare them with the line.
TEST(ViewerMessages, BuildersWriteTheAgentsRecords) {
  struct Case {
    wire::Message message;
    std::string json;
  };
  // An empty folder path travels as a missing key too: listFolder("") writes no text, while
  // listFolder("/home") does.
  const std::vector<Case> cases = {
      {input::move(10, 20), R"({"type":"input","action":"move","x":10,"y":20})"},
      {input::down(1, 2, "left"), R"({"type":"input","action":"down","key":"left","x":1,"y":2})"},
      {input::up(1, 2, "right"), R"({"type":"input","action":"up","key":"right","x":1,"y":2})"},
      {input::wheel(800, 450, -360), R"({"type":"input","action":"wheel","x":800,"y":450,"delta":-360})"},
      {input::hwheel(5, 6, 120), R"({"type":"input","action":"hwheel","x":5,"y":6,"delta":120})"},
      {input::keyDown("KeyC"), R"({"type":"input","action":"keydown","key":"KeyC"})"},
      {input::keyUp("ControlLeft"), R"({"type":"input","action":"keyup","key":"ControlLeft"})"},
      {input::text("olá"), R"({"type":"input","action":"text","text":"olá"})"},
      {frameAck(), R"({"type":"ack"})"},
      {showMonitor(0), R"({"type":"monitor"})"},  // display 0 travels as a missing key
      {showMonitor(2), R"({"type":"monitor","monitor":2})"},
      {chat("oi"), R"({"type":"chat","text":"oi"})"},
      {clipboard("copiado"), R"({"type":"clipboard","text":"copiado"})"},
      {fileBegin("a.txt", 5), R"({"type":"file","action":"begin","name":"a.txt","size":5})"},
      {fileEnd(), R"({"type":"file","action":"end"})"},
      {fileCancel(), R"({"type":"file","action":"cancel"})"},
      {downloadGet("/tmp/a"), R"({"type":"download","action":"get","text":"/tmp/a"})"},
      {downloadAck(262144), R"({"type":"download","action":"ack","size":262144})"},
      {downloadCancel(), R"({"type":"download","action":"cancel"})"},
      {listFolder(""), R"({"type":"fs","action":"list"})"},
      {listFolder("/home"), R"({"type":"fs","action":"list","text":"/home"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wire::encode(c.message), c.json);
}

// "e" followed by a combining acute accent counts as one unit, as a grapheme counter would.
std::size_t withCombiningMarks(std::string_view text, std::size_t at) {
  std::size_t length = codePointLength(text, at);
  // Both bytes of a mark must still be there. For "e\xCC\x81" at 0 the base is 1 byte, 0 + 1 + 1
  // is below 3 and the mark matches, so the unit grows to 3 bytes; then 0 + 3 + 1 is not below 3
  // and the loop ends.
  while (at + length + 1 < text.size() && text.substr(at + length, 2) == "\xCC\x81")
    length += 2;
  return length;
}

TEST(ViewerMessages, TypedPiecesCountTheUnitsTheCallerChooses) {
  const std::string accented = "e\xCC\x81";  // 3 bytes, 2 code points, 1 grapheme
  // With an "x" added this is 9 units, well under the 16 allowed, but 25 bytes. The table expects
  // the "x" in a piece of its own, so there the byte limit makes the cut, not the unit count.
  std::string eight;
  for (int i = 0; i < 8; ++i)
    eight += accented;  // 24 bytes
  // A family emoji: 7 code points, 25 bytes, one grapheme that no text message can carry whole.
  const std::string family = "👨\u200D👩\u200D👧\u200D👦";
  ASSERT_EQ(family.size(), 25u);

  struct Case {
    const char* name;
    std::string line;
    std::size_t maxUnits;
    UnitLength unit;
    std::vector<std::string> pieces;
  };
  // Expected bytes such as "e\xCC\x81" "e" are written as two literals because a hex escape takes
  // in all hex digits that follow, and "\x81e" would be read as one escape.
  const std::vector<Case> cases = {
      {"code points by default", "abcdef", 4, codePointLength, {"abcd", "ef"}},
      {"graphemes never split", eight + "x", 16, withCombiningMarks, {eight, "x"}},
      {"code points would split them",
       accented + accented,
       3,
       codePointLength,
       {"e\xCC\x81"
        "e",
        "\xCC\x81"}},
      {"graphemes by count",
       accented + accented + accented,
       2,
       withCombiningMarks,
       {accented + accented, accented}},
      {"an oversized unit alone, cut between code points",
       "a" + family + "b",
       16,
       [](std::string_view text, std::size_t at) {
         // The family starts at byte 1, after "a", and is reported as one unit of 25 bytes. It is
         // cut after 21 bytes, since the last 4-byte code point would pass the limit, and that
         // remainder is not merged with the "b" behind it.
         return at == 1 ? std::size_t{25} : codePointLength(text, at);
       },
       {"a", "👨\u200D👩\u200D👧\u200D", "👦", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces = typedPieces(c.line, c.maxUnits, c.unit);
    EXPECT_EQ(pieces, c.pieces);
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_LE(piece.size(), kMaxTextBytes);
      joined += piece;
    }
    EXPECT_EQ(joined, c.line) << "nothing lost or added";
  }
}

}  // namespace
}  // namespace vn::viewer
