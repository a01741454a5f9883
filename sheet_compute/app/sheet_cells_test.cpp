/*
 * Checks that a sheet read straight from its text equals the same sheet parsed as JSON first. Each
 * text in the table says whether the quick reader must take it. For a text that it takes, both
 * ways are run, and their results are compared through Describe, so that a mismatch in bounds,
 * order or content shows up as readable text. No formula is compiled and nothing is applied, so
 * the test needs no data handler.
 */
#include "app/sheet_cells.h"

#include <gtest/gtest.h>

#include <string>

#include "app/plain_input.h"

namespace sheet::app {

namespace {

// What a prepared sheet holds, as one comparable text.
std::string Describe(const PreparedSheet& sheet) {
  // The count and bounds come first, then the cells. A single text "x" at column 0, row 0 gives "1
  // 0 0 in: [0,0,3,0.000000,120.]".
  std::string out = std::to_string(sheet.bounds.cellCount) + " " +
                    std::to_string(sheet.bounds.highestRow) + " " +
                    std::to_string(sheet.bounds.highestColumn) + (sheet.outside ? " out" : " in") +
                    (sheet.error ? " error" : "") + ":";
  for (const PreparedCell& cell : sheet.cells) {
    out += " [" + std::to_string(cell.column) + "," + std::to_string(cell.row) + "," +
           std::to_string(static_cast<int>(cell.kind)) + "," + std::to_string(cell.number) + ",";
    // Code units are written as numbers, so quotes, tabs and line ends cannot blur the comparison.
    for (const char16_t unit : cell.text) out += std::to_string(static_cast<int>(unit)) + ".";
    out += "]";
  }
  return out;
}

// Read from the text, a sheet of the usual form gives what the JSON reader's way gives; any
// other text is left to that way.
TEST(SheetCellsTest, ReadingTheUsualFormFromTheTextEqualsTheJsonWay) {
  struct Case {
    std::string text;
    bool fast;
  };
  // In the accepted case with four cells, columns 26 and -1 and row 100 lie outside, so one cell
  // is kept while the bounds count four, with highest row 100 and highest column 26. Its "-0" must
  // read as row 0.
  const Case cases[] = {
      {R"({"cells":[]})", true},
      {R"({"cells":[{"col":0,"row":0,"val":"-12.34"},{"col":3,"row":1,"val":"=A1+B1*C1/100"}]})",
       true},
      {" {\"cells\" : [ {\"row\": 2 ,\"val\":\"\",\t\"col\":25}\r\n] } ", false},  // span edges
      {"{\"cells\" : [ {\"row\": 2 ,\"val\":\"\",\t\"col\":25}\r\n] }", true},
      {R"({"cells":[{"col":26,"row":0,"val":"x"},{"col":-1,"row":-0,"val":"y"},)"
       R"({"col":0,"row":100,"val":"z"},{"col":1,"row":99,"val":"text \"q\" \\ \/ \n\t"}]})",
       true},
      {R"({"cells":[{"col":0,"row":0,"val":"1e3"},{"col":1,"row":0,"val":"=1 2+"}]})", true},
      {R"({"cells":[{"col":0,"row":0,"val":"\u0041"}]})", false},
      {"{\"cells\":[{\"col\":0,\"row\":0,\"val\":\"\xC3\xA9\"}]}", false},
      {R"({"cells":[{"col":0,"row":0,"val":5}]})", false},
      {R"({"cells":[{"col":0,"row":0,"val":null}]})", false},
      {R"({"cells":[{"col":0.0,"row":0,"val":"a"}]})", false},
      {R"({"cells":[{"col":1e1,"row":0,"val":"a"}]})", false},
      {R"({"cells":[{"col":01,"row":0,"val":"a"}]})", false},
      {R"({"cells":[{"col":1234567890,"row":0,"val":"a"}]})", false},
      {R"({"cells":[{"col":0,"row":-99999999999999999999999,"val":"a"}]})", false},
      {R"({"cells":[{"col":0,"row":0}]})", false},
      {R"({"cells":[{"col":0,"row":0,"val":"a","val":"b"}]})", false},
      {R"({"cells":[{"col":0,"row":0,"val":"a","x":1}]})", false},
      {R"({"cells":[{"col":0,"row":0,"val":"a"}],"other":1})", false},
      {R"({"cells":{"a":{"col":0,"row":0,"val":"a"}}})", false},
      {R"({"cells":[{"col":0,"row":0,"val":"a"},]})", false},
      {R"({"cells":[{"col":0,"row":0,"val":"a"} /* c */]})", false},
      {R"({"cells":[{"col":0,"row":0,"val":"a"}])", false},
      {"{\"cells\":[{\"col\":0,\"row\":0,\"val\":\"a\tb\"}]}", false},
      {R"({"cells":[{"col":0,"row":0,"val":"a"}]}x)", false},
  };
  for (const Case& c : cases) {
    const std::optional<PreparedSheet> fast = PrepareSheetCellsFromText(c.text);
    EXPECT_EQ(fast.has_value(), c.fast) << c.text;
    // Follows the actual result, not the expected flag: an empty result is never dereferenced, and
    // a text taken unexpectedly is still compared.
    if (!fast) continue;
    Json::Value value;
    ASSERT_TRUE(ParseJsonValueSpan(c.text, value)) << c.text;
    // The const view selects the lookup that does not add a missing member to the value.
    EXPECT_EQ(Describe(*fast), Describe(PrepareSheetCells(std::as_const(value)["cells"])))
        << c.text;
  }
}

}  // namespace
}  // namespace sheet::app
