/*
 * Checks how a command travels as JSON between the client and whoever serves it. Writing drops
 * keys that hold a zero, empty or false value, and reading puts those defaults back, so a request
 * survives the round trip. The strict reader refuses a request with a wrongly typed key, while the
 * lenient one only skips that key. The last test fixes which commands the application serves and
 * which of them count as input.
 */
#include "internal/cli/request.h"

#include <gtest/gtest.h>

namespace vn::cli {
namespace {

TEST(Request, LeavesOutEveryZeroEmptyOrFalseKeyButCmd) {
  // With x = 0 the key is missing on the wire, so a reader cannot tell a zero from a value that
  // was not given.
  Request click{.cmd = "click", .x = 0, .y = 20, .button = "left"};
  EXPECT_EQ(click.toJson(), Json::parse(R"({"cmd":"click","y":20,"button":"left"})"));
  EXPECT_EQ(Request{}.toJson(), Json::parse(R"({"cmd":""})"));

  Request full{.cmd = "key",
               .x = -1,
               .y = 2,
               .button = "right",
               .doubleClick = true,
               .text = "t",
               .keys = {"ControlLeft", "KeyC"},
               .delta = -3,
               .path = "/p",
               .sessao = "123456789012",
               .agora = true};
  Json wire = full.toJson();
  // The wire key is "double", a reserved word in C++, hence the different field name.
  EXPECT_EQ(wire["double"], true);
  EXPECT_EQ(wire["keys"], Json::array({"ControlLeft", "KeyC"}));
  EXPECT_EQ(Request::fromJsonStrict(wire), full);
  EXPECT_EQ(Request::fromJsonLenient(wire), full);
}

TEST(Request, MissingKeysReadAsZero) {
  auto request = Request::fromJsonStrict(Json::parse(R"({"cmd":"click"})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->x, 0);
  EXPECT_FALSE(request->doubleClick);
}

// A list with one wrong element is dropped whole, so the valid "KeyA" beside the 2 does not
// survive a lenient read. The large delta fails because it does not fit a signed 64-bit integer.
TEST(Request, WrongTypesMakeAStrictReadFailAndALenientReadSkipTheKey) {
  const char* cases[] = {
      R"({"cmd":1})",
      R"({"cmd":"click","x":"10"})",
      R"({"cmd":"click","x":1.5})",
      R"({"cmd":"click","double":1})",
      R"({"cmd":"key","keys":"KeyA"})",
      R"({"cmd":"key","keys":["KeyA",2]})",
      R"({"cmd":"scroll","delta":18446744073709551615})",
  };
  for (const char* text : cases) {
    Json json = Json::parse(text);
    EXPECT_FALSE(Request::fromJsonStrict(json)) << text;
    Request lenient = Request::fromJsonLenient(json);
    EXPECT_EQ(lenient.x, 0) << text;
    EXPECT_TRUE(lenient.keys.empty()) << text;
  }
  // Skipping works key by key: the bad x does not cost the good y.
  EXPECT_EQ(Request::fromJsonLenient(Json::parse(R"({"cmd":"click","x":"10","y":5})")).y, 5);
  EXPECT_FALSE(Request::fromJsonStrict(Json::array()));
}

TEST(Request, CommandSets) {
  for (const char* name : {"status", "screenshot", "frame_info", "click", "move", "type", "key", "scroll",
                           "clipboard_get", "clipboard_set"})
    EXPECT_TRUE(servedByApp(name)) << name;
  for (const char* name : {"monitor", "chat", "list", "send", "download", "disconnect", ""})
    EXPECT_FALSE(servedByApp(name)) << name;
  for (const char* name : {"click", "move", "type", "key", "scroll"})
    EXPECT_TRUE(isInputCommand(name));
  for (const char* name : {"status", "screenshot", "clipboard_set"})
    EXPECT_FALSE(isInputCommand(name));
}

}  // namespace
}  // namespace vn::cli
