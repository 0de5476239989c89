/*
 * Checks how JSON is written and read at the edges of the program: an indented form for people, a
 * compact one-line form for the wire, and a reader for text from peers. Both writers sort the
 * keys, but only the compact one escapes markup characters. Invalid UTF-8 is replaced on the way
 * in and on the way out, so that a bad byte never stops an answer from being shown.
 */
#include "internal/cli/json_text.h"

#include <gtest/gtest.h>

namespace vn::cli {
namespace {

// Byte order puts "Z" (0x5A) before the lower-case keys and "é" (first byte 0xC3) after them.
// Empty containers stay on one line.
TEST(PrettyJson, IndentsByTwoSortsKeysByByteAndLeavesMarkupAlone) {
  Json answer = {{"ok", true},
                 {"versao", "0.8.4"},
                 {"é", 1},
                 {"Z", "<b>&</b>"},
                 {"lista", Json::array({1, Json::object(), Json::array()})},
                 {"vazio", Json::object()}};
  EXPECT_EQ(prettyJson(answer),
            "{\n"
            "  \"Z\": \"<b>&</b>\",\n"
            "  \"lista\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"ok\": true,\n"
            "  \"vazio\": {},\n"
            "  \"versao\": \"0.8.4\",\n"
            "  \"é\": 1\n"
            "}");
}

TEST(CompactJson, EscapesMarkupCharactersOnly) {
  Json answer = {{"error", "a <b> & \"c\"\n"}, {"ok", false}, {"texto", "ação"}};
  EXPECT_EQ(compactJson(answer),
            "{\"error\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\n\",\"ok\":false,\"texto\":\"ação\"}");
  // The escaped form reads back as the same value.
  EXPECT_EQ(Json::parse(compactJson(answer)), answer);
}

TEST(PrettyJson, WritesNumbersAsAReaderExpects) {
  struct Case {
    Json value;
    const char* text;
  };
  // Whole doubles lose their fraction, negative zero loses its sign, and exponents are not padded
  // (1e-7, not 1e-07). The largest uint64 must not pass through a double, which would round it up.
  const Case cases[] = {
      {Json(1.5), "1.5"},          {Json(2.0), "2"},
      {Json(0.1), "0.1"},          {Json(12.3), "12.3"},
      {Json(-0.0), "0"},           {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},        {Json(123456789.0), "123456789"},
      {Json(int64_t{-42}), "-42"}, {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prettyJson(c.value), c.text) << c.value.dump();
}

TEST(Utf8, InvalidBytesFromPeersAreReplacedNeverFatal) {
  // The literal is split because b and c are hex digits and would join the escape before them.
  // Replacement goes byte by byte where no sequence is valid: the encoded surrogate ED A0 80 gives
  // three marks and the cut-off E2 82 gives two, while "(" after the lone C3 survives.
  std::string bad =
      "a\xff"
      "b\xc3(\xed\xa0\x80"
      "c\xe2\x82";
  EXPECT_EQ(sanitizeUtf8(bad), "a\uFFFDb\uFFFD(\uFFFD\uFFFD\uFFFDc\uFFFD\uFFFD");
  EXPECT_EQ(sanitizeUtf8("ação ✓ 𝄞"), "ação ✓ 𝄞");

  auto parsed = parseJson("{\"error\":\"x\xff y\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["error"], "x\uFFFD y");

  // A string built from raw bytes (a file name, an argument) prints with the replacement too.
  EXPECT_EQ(prettyJson(Json{{"path", std::string("f\xfe.jpg")}}), "{\n  \"path\": \"f\uFFFD.jpg\"\n}");
  EXPECT_FALSE(parseJson("{\"a\":"));
  // Nesting is accepted down to 128 levels and refused from 129, however well formed the text is.
  EXPECT_TRUE(parseJson(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parseJson(std::string(129, '[') + std::string(129, ']')));
  EXPECT_FALSE(parseJson(std::string(100000, '[')));
  EXPECT_TRUE(parseJson("[\"" + std::string(300, '[') + "\"]"));  // brackets inside a string do not count
  EXPECT_FALSE(parseJson(""));
}

TEST(Quote, EscapesLikeAnArgumentInAnErrorText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ny\tz", "\"x\\ny\\tz\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"ação", "\"ação\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.in), c.out);
}

}  // namespace
}  // namespace vn::cli
