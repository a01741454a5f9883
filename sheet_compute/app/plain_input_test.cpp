/*
 * Checks how an input text is split into the values of its sheets and a skeleton of the rest, and
 * how strict the JSON readers for those parts are. FindPlainSheets either takes a text whole or
 * answers with nothing, so the first test looks at what it returns and the second at texts it must
 * turn down. The last two tests pin what ParseJsonValueSpan and ParseJsonText accept.
 */
#include "app/plain_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sheet::app {

namespace {

TEST(PlainInputTest, FindsSheetsInNameOrderAndLeavesTheRestToTheReader) {
  // Brackets and an escaped quote inside a string must not end the value early, and text after the
  // root's closing brace must not matter.
  const std::string text =
      "\xEF\xBB\xBF {\"returnSheets\": [\"b\"],\r\n\t\"sheets\" : {\"b\": {\"cells\": [{\"val\": "
      "\"}]\\\"{\"}]}, \"a\":{}, \"B\": {\"x\": [[{}]]}}, \"n\": -1.5e3, \"t\": true} trailing";
  const auto document = FindPlainSheets(text);
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->sheets.size(), 3u);
  // Names sort by byte value, not by input order: "B" (0x42), "a" (0x61), "b" (0x62).
  EXPECT_EQ(document->sheets[0].name, "B");
  EXPECT_EQ(document->sheets[0].value, "{\"x\": [[{}]]}");
  EXPECT_EQ(document->sheets[1].name, "a");
  EXPECT_EQ(document->sheets[1].value, "{}");
  EXPECT_EQ(document->sheets[2].name, "b");
  EXPECT_EQ(document->sheets[2].value, "{\"cells\": [{\"val\": \"}]\\\"{\"}]}");
  EXPECT_EQ(document->skeleton,
            "\xEF\xBB\xBF {\"returnSheets\": [\"b\"],\r\n\t\"sheets\" : {}, \"n\": -1.5e3, "
            "\"t\": true} trailing");
  for (const PlainSheet& sheet : document->sheets) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonValueSpan(sheet.value, value)) << sheet.value;
  }
}

TEST(PlainInputTest, DocumentsOutsideThePlainFormAreLeftToTheWholeReader) {
  // The brackets balance, so depth alone is what turns down the two cases built from this.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Several of these are valid JSON, such as the escaped names, so an empty result does not mean
  // that the input is bad.
  const std::string cases[] = {
      "",
      "[]",
      "null",
      "{}",
      "{\"other\": 1}",
      "/* first */ {\"sheets\": {}}",
      "{\"sheets\": {} /* after */}",
      "{\"sheets\": {\"a\": {\"cells\": [] /* inside */}}}",
      "{\"sheets\": {\"a\": {// line\n}}}",
      "{\"she\\u0065ts\": {}}",
      "{\"sheets\": {\"\\u0061\": {}}}",
      "{\"sheets\": {\"a\": {}, \"a\": {}}}",
      "{\"sheets\": {}, \"sheets\": {}}",
      "{\"sheets\": []}",
      "{\"sheets\": {\"a\": []}}",
      "{\"sheets\": {\"a\": 5}}",
      "{\"sheets\": {\"a\": null}}",
      "{\"sheets\": {\"a\": {},}}",
      "{\"sheets\": {\"a\": {}},}",
      "{\"sheets\": {\"a\": {}} \"x\": 1}",
      "{\"sheets\": {\"a\": {}}, \"x\": }",
      "{\"sheets\"\f: {}}",
      "{\"sheets\": {\"a\": {\"x\": " + deep + "}}}",
      "{\"x\": " + deep + ", \"sheets\": {}}",
      "{\"sheets\": {\"a\": {\"cells\": [}}",
      "{\"sheets\": {\"a\": {\"cells\": \"unterminated}}}",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(FindPlainSheets(text).has_value()) << text;
  }
}

TEST(PlainInputTest, ValueSpansMustBeOneWholeValue) {
  struct Case {
    std::string text;
    bool parses;
  };
  // The reader is looser than JSON inside the value (01 and comments pass) but strict about its
  // ends: one trailing space is refused.
  const Case cases[] = {
      {"{\"a\": [1, 2.5, \"x\", true, null]}", true},
      {"{\"a\": 1} ", false},
      {"{\"a\": 1}x", false},
      {"{\"a\": 1", false},
      {"{\"a\": 1,}", false},
      {"{\"a\": [1,]}", false},
      {"{\"a\": \"\\q\"}", false},
      {"{\"a\": 01}", true},
      {"{\"a\": 1]", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"a\": /* comment */ 1}", true},
  };
  for (const Case& c : cases) {
    Json::Value value;
    EXPECT_EQ(ParseJsonValueSpan(c.text, value), c.parses) << c.text;
  }
}

TEST(PlainInputTest, WholeReaderSettings) {
  Json::Value root;
  ASSERT_TRUE(ParseJsonText("\xEF\xBB\xBF// c\n{\"a\": 1, \"a\": 2} extra", root));
  EXPECT_EQ(root["a"].asInt(), 2);
  EXPECT_TRUE(ParseJsonText("5", root));
  EXPECT_FALSE(ParseJsonText("{\"a\": 1,}", root));
  EXPECT_FALSE(ParseJsonText("{'a': 1}", root));
  EXPECT_FALSE(ParseJsonText("{\"a\": NaN}", root));
  // Nesting that is too deep must come back as false, not as an exception.
  EXPECT_FALSE(ParseJsonText(std::string(2000, '[') + std::string(2000, ']'), root));
}

}  // namespace
}  // namespace sheet::app
