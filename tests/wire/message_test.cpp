// The relay message record: its exact written form and the reader's drop/ignore rules.
#include <gtest/gtest.h>

#include <limits>

#include "internal/wire/message.h"

namespace vn::wire {
namespace {

// Pins down the JSON form of the relay message in both directions. One record with each tested
// field filled in is compared with its exact text and then read back for equality. The other tests
// cover what the writer leaves out or repairs, and where the reader draws its line: unknown,
// missing and null keys are tolerated, while a known key of the wrong kind, broken JSON or too
// deep nesting drops the whole message. Unpaired surrogate escapes have a reader of their own that
// reports them instead of dropping the record.
Message everyFieldSet() {
  Message m;
  m.Type = "t";
  m.ID = "123456789012";
  m.Code = "c";
  m.AccessKey = "ak";
  m.Action = "a";
  m.Key = "k";
  m.Text = "tx";
  m.X = 1;
  m.Y = -2;
  m.Delta = 3;
  m.Width = 4;
  m.Height = 5;
  m.Platform = "linux";
  m.Connected = true;
  m.Configured = true;
  m.Relay = "wss://r";
  m.Error = "e";
  m.Sid = "s";
  m.Pub = "p";
  m.Confirm = "cf";
  m.Token = "tk";
  m.Name = "n";
  m.Caps = {"ack", "file"};
  // The largest value here and the smallest in Monitor check that both ends of the 64-bit range
  // are written digit for digit, with no detour through a floating-point number.
  m.Size = std::numeric_limits<int64_t>::max();
  m.Installed = true;
  m.CanInstall = true;
  m.Unattended = true;
  m.Trusted = true;
  m.Fp = {"f1", "f2"};
  m.Version = "0.8.10";
  m.Monitors = 6;
  m.Monitor = std::numeric_limits<int64_t>::min();
  return m;
}

TEST(MessageEncode, EveryKeyInTableOrderCompactly) {
  EXPECT_EQ(
      encode(everyFieldSet()),
      R"({"type":"t","id":"123456789012","code":"c","accessKey":"ak","action":"a","key":"k","text":"tx",)"
      R"("x":1,"y":-2,"delta":3,"width":4,"height":5,"platform":"linux","connected":true,"configured":true,)"
      R"("relay":"wss://r","error":"e","sid":"s","pub":"p","confirm":"cf","token":"tk","name":"n",)"
      R"("caps":["ack","file"],"size":9223372036854775807,"installed":true,"canInstall":true,)"
      R"("unattended":true,"trusted":true,"fp":["f1","f2"],"version":"0.8.10","monitors":6,)"
      R"("monitor":-9223372036854775808})");
}

TEST(MessageEncode, EmptyFieldsAreLeftOutButTypeIsAlwaysWritten) {
  EXPECT_EQ(encode(Message{}), R"({"type":""})");

  // Platform is set before the width but written after the height: the key order belongs to the
  // encoder, not to the order of assignment.
  Message screen;
  screen.Type = "screen";
  screen.Platform = "linux";
  screen.Width = 1600;
  screen.Height = 900;
  screen.Caps = {"ack", "file", "clipboard", "monitors", "download", "chat"};
  screen.Monitors = 1;
  screen.Monitor = 0;  // display 0 travels as a missing key
  EXPECT_EQ(encode(screen),
            R"({"type":"screen","width":1600,"height":900,"platform":"linux",)"
            R"("caps":["ack","file","clipboard","monitors","download","chat"],"monitors":1})");

  // Assigning an empty name or list gives the same text as never setting it, so a reader cannot
  // tell the two apart.
  Message reg;
  reg.Type = "register";
  reg.Name = "";
  reg.Fp = {};
  EXPECT_EQ(encode(reg), R"({"type":"register"})");

  Message status;
  status.Type = "status";
  status.Action = "pronto";
  EXPECT_EQ(encode(status), R"({"type":"status","action":"pronto"})");  // no connected, no size
}

TEST(MessageEncode, TextIsUtf8WithOnlyRequiredEscapes) {
  Message m;
  m.Type = "chat";
  m.Text = "olá <b> & \"x\"\n\x01";
  EXPECT_EQ(encode(m), "{\"type\":\"chat\",\"text\":\"ol\xc3\xa1 <b> & \\\"x\\\"\\n\\u0001\"}");
}

TEST(MessageEncode, InvalidUtf8NeverThrowsAndIsRepaired) {
  Message m;
  m.Type = "clipboard";
  // Split into two literals because "\xffb" would be read as a single hex escape.
  m.Text =
      "a\xff"
      "b\xc3";                // a stray byte and a cut-off sequence
  m.Caps = {"\xed\xa0\x80"};  // an encoded surrogate
  std::string written;
  ASSERT_NO_THROW(written = encode(m));
  auto back = decode(written);
  ASSERT_TRUE(back);
  // The stray byte and the cut-off sequence each become one U+FFFD, and the letters around them
  // survive.
  EXPECT_EQ(back->Text,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  ASSERT_EQ(back->Caps.size(), 1u);
  // Looks only for a replacement character, so the test does not fix how many the three surrogate
  // bytes turn into.
  EXPECT_NE(back->Caps[0].find("\xef\xbf\xbd"), std::string::npos);
}

TEST(MessageDecode, RoundTripsEveryField) {
  auto back = decode(encode(everyFieldSet()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, everyFieldSet());
}

TEST(MessageDecode, TolerantOfMissingUnknownAndNullKeys) {
  struct Case {
    const char* json;
    Message expected;
  };
  Message pake;
  pake.Type = "pake";
  pake.Pub = "AAAA";
  Message screen;
  screen.Type = "screen";
  screen.Width = 10;
  Message nothing;
  Message listing;
  listing.Type = "fs";
  listing.Action = "list";
  // Keys are matched by exact case: "X" holding a text is an unknown key and does not clash with
  // the integer x. When a key is repeated, an earlier value of the wrong kind does no harm, as
  // with "pub":1, and a later null clears the text set before it.
  const Case cases[] = {
      // The agent's folder-listing reply is not a Message, but reading it as one must not drop it.
      {R"({"type":"fs","action":"list","path":"/","entries":[{"name":"a","dir":true,"size":3,)"
       R"("mod":"0001-01-01T00:00:00Z"}],"parent":""})",
       listing},
      {R"({"type":"pake","pub":"AAAA"})", pake},
      {R"({"type":"pake","pub":"AAAA","extra":{"deep":[1,2,{"x":"y"}]},"X":"text"})", pake},
      {R"( { "pub" : "AAAA" , "type" : "pake" } )", pake},
      {R"({"type":"pake","pub":"AAAA","x":null,"caps":null,"connected":null,"text":null})", pake},
      {R"({"type":"screen","width":10})", screen},  // missing monitor reads as display 0
      {R"({"type":"screen","width":10,"monitor":0,"caps":[]})", screen},
      {R"({"type":"pake","pub":"first","pub":"AAAA"})", pake},  // the last of a repeated key wins
      {R"({"type":"pake","pub":1,"pub":"AAAA","text":"t","text":null})", pake},
      {R"({})", nothing},
  };
  for (const Case& c : cases) {
    auto decoded = decode(c.json);
    ASSERT_TRUE(decoded) << c.json;
    EXPECT_EQ(*decoded, c.expected) << c.json;
  }
}

// Numbers must be written as integers, so 1.0 and 1e2 are refused although their values are whole.
// The long ones lie just outside the signed 64-bit range or beyond it. One wrong item inside a
// list costs the message as well, not just that item.
TEST(MessageDecode, WrongKindsDropTheWholeMessage) {
  for (const char* json : {
           R"({"type":"pake","pub":"AAAA","x":"12"})",
           R"({"type":"input","x":1.5})",
           R"({"type":"input","x":1.0})",
           R"({"type":"input","x":1e2})",
           R"({"type":"input","x":9223372036854775808})",
           R"({"type":"input","x":-9223372036854775809})",
           R"({"type":"input","x":18446744073709551616})",
           R"({"type":"input","x":true})",
           R"({"type":7})",
           R"({"type":"x","connected":1})",
           R"({"type":"x","connected":"true"})",
           R"({"type":"screen","caps":"ack"})",
           R"({"type":"screen","caps":["ack",1]})",
           R"({"type":"screen","caps":{"0":"ack"}})",
           R"({"type":"x","text":["a"]})",
           R"({"type":"x","fp":[["a"]]})",
       }) {
    EXPECT_FALSE(decode(json)) << json;
  }
}

// The record must be the entire text: anything after its closing brace is refused, as are
// comments, single quotes, bare keys and a trailing comma. The last case is well-formed apart from
// an unpaired surrogate escape, which this reader also refuses.
TEST(MessageDecode, NonObjectsAndBrokenJsonAreDropped) {
  for (const char* text : {"", " ", "null", "[]", R"(["type"])", R"("type")", "42", "true", R"({"type":"x")",
                           R"({"type":"x"} {})", R"({"type":"x"}x)", R"({"type":'x'})", R"({type:"x"})",
                           R"({"type":"x",})", R"({"type":"x"/*c*/})", R"({"type":"\ud800"})"}) {
    EXPECT_FALSE(decode(text)) << text;
  }
}

TEST(MessageDecode, NestingIsBoundedWhereverItIs) {
  // The record counts as one level; an unknown key may hold nesting up to the bound.
  auto nested = [](size_t levels) {
    // The record itself is the first level, so levels - 1 arrays are added. For 3 levels the extra
    // key holds [[]].
    return R"({"type":"chat","text":"oi","extra":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  auto within = decode(nested(kMaxNesting));
  ASSERT_TRUE(within);
  EXPECT_EQ(within->Text, "oi");
  // One level past the bound must already fail. The 200000 levels stand for a depth at which a
  // parser that calls itself for each level could run out of stack.
  for (size_t levels : {kMaxNesting + 1, size_t{200000}}) {
    EXPECT_FALSE(decode(nested(levels))) << levels;
    EXPECT_FALSE(decode(R"({"type":"chat","extra":)" + std::string(levels, '{') + "}")) << levels;
  }
  // The brackets are never closed, so the refusal must not depend on reaching the end of a
  // balanced text.
  EXPECT_FALSE(decode(R"({"type":"chat","extra":)" + std::string(200000, '[')));
}

TEST(MessageDecode, UnpairedSurrogateEscapesAreToldApart) {
  struct Case {
    const char* json;
    const char* name;  // the decoded name
    bool unpaired;
  };
  const Case cases[] = {
      {R"({"type":"file","name":"a\ud800b"})",
       "a\xef\xbf\xbd"
       "b",
       true},
      {R"({"type":"file","name":"a\udc00"})", "a\xef\xbf\xbd", true},
      {R"({"type":"file","name":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A",
       true},
      {R"({"type":"file","name":"\udc00\ud800"})", "\xef\xbf\xbd\xef\xbf\xbd", true},
      {R"({"type":"file","name":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", false},
      {R"({"type":"file","name":"\\ud800"})", "\\ud800", false},  // an escaped backslash
      {R"({"type":"file","name":"x","note":"\ud800"})", "x", true},
  };
  for (const Case& c : cases) {
    Decoded decoded = decodeChecked(c.json);
    ASSERT_TRUE(decoded.message) << c.json;
    EXPECT_EQ(decoded.message->Name, c.name) << c.json;
    EXPECT_EQ(decoded.unpairedSurrogate, c.unpaired) << c.json;
    // The two readers must agree: decode() gives a message exactly when the checked reader reports
    // no unpaired half.
    EXPECT_EQ(decode(c.json).has_value(), !c.unpaired) << c.json;
  }
  // The object is never closed. Tolerance for surrogates does not extend to broken JSON, so there
  // is no message here at all.
  EXPECT_FALSE(decodeChecked(R"({"type":"file","name":"\ud800")").message);
}

TEST(MessageDecode, IntegerLimitsAndInvalidUtf8) {
  // Both values are the last that fit in 64 bits; one step further in either direction is refused
  // in the wrong-kinds test. A size of -0 still counts as an integer and reads as 0.
  auto edge = decode(R"({"type":"x","x":9223372036854775807,"y":-9223372036854775808,"size":-0})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->X, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(edge->Y, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(edge->Size, 0);

  // A peer's stray byte becomes U+FFFD instead of costing the message.
  auto repaired = decode("{\"type\":\"chat\",\"text\":\"a\xc0\xafz\"}");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->Text, "a\xef\xbf\xbd\xef\xbf\xbdz");
  // Outside a text, a repaired byte is still not JSON.
  EXPECT_FALSE(decode("{\"type\":\"chat\"\xff}"));
}

}  // namespace
}  // namespace vn::wire
