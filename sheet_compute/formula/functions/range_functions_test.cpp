// Functions that take ranges, computed by the whole engine over ranges that reach past the cells
// a sheet holds: wholly and partly past its last written column and row, on the formula's sheet
// and on another. Cells there were never written; each reads as a cell without a value, and a
// function must give the same result as for written cells that are empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheet/engine_test_support.h"

namespace sheet::formula::functions {
namespace {

using data_handler::testing::TestEngine;

// Both sheets hold the same few numbers, in columns A and B and in the first 1000 rows (one row
// band): A1 = 5, A2 = 7, B1 = 1, B2 = 2, B1000 = 3. Columns C on and rows 1001 on were never
// written. The formulas go below the numbers in column A of sheet 0 ($0), which is within the
// written area and read by none of the ranges.
class RangeFunctionsTest : public ::testing::Test {
 protected:
  RangeFunctionsTest() : engine_(true, 2) {
    for (int32_t sheet = 0; sheet < 2; ++sheet) {
      engine_.Number({sheet, 0, 0}, 5);
      engine_.Number({sheet, 0, 1}, 7);
      engine_.Number({sheet, 1, 0}, 1);
      engine_.Number({sheet, 1, 1}, 2);
      engine_.Number({sheet, 1, 999}, 3);
    }
  }

  struct Row {
    const char* formula;
    const char* value;
  };

  void ExpectAll(const std::vector<Row>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& text = rows[i].formula;
      engine_.Formula(Cell(i), std::u16string(text.begin(), text.end()));
    }
    auto guard = engine_.handler->GetConsistentAccessGuard();
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(engine_.ShowHeld(Cell(i)), rows[i].value) << rows[i].formula;
    }
  }

  static CellAddress Cell(size_t i) { return {0, 0, static_cast<int32_t>(20 + i)}; }

  TestEngine engine_;
};

// Ranges of four shapes, on both sheets: C1:D2 (wholly past the last column), B1:C2 (partly),
// B1001:B1003 (wholly past the last row), B999:C1002 (partly past both), and the whole grid
// from column B or C on.
TEST_F(RangeFunctionsTest, RangesPastTheWrittenCells) {
  ExpectAll({
      {"=SUM(C1:D2)", "0"},
      {"=SUM(B1:C2)", "3"},
      {"=SUM(B1001:B1003)", "0"},
      {"=SUM($1!B999:C1002)", "3"},
      {"=SUM(B1:XFD1048576)", "6"},
      {"=SUMSQ(B1:C2)", "5"},
      {"=SUMSQ($1!C1:D2)", "0"},
      {"=PRODUCT(B1:C2)", "2"},
      {"=PRODUCT($1!B1001:B1003)", "0"},
      {"=AVERAGE(B1:C2)", "1.5"},
      {"=AVERAGE(C1:D2)", "#DIV/0!"},
      {"=AVERAGE($1!B999:C1002)", "3"},
      {"=MAX(B1:C2)", "2"},
      {"=MAX($1!C1:XFD1048576)", "0"},
      {"=MIN(B999:C1002)", "3"},
      {"=MIN($1!B1:C2)", "1"},
      {"=COUNT(B1:C2)", "2"},
      {"=COUNT($1!B1:XFD1048576)", "3"},
      {"=COUNTA(C1:D2)", "0"},
      {"=COUNTA($1!B999:C1002)", "1"},
      {"=VAR(B1:C2)", "0.5"},
      {"=VARP($1!B1:C2)", "0.25"},
      {"=STDEV(B1001:B1003)", "#DIV/0!"},
      {"=STDEVP($1!B1:C2)", "0.5"},
      // Each cell never written counts as TRUE, wherever the sheet's written cells end.
      {"=AND(C1)", "TRUE"},
      {"=AND(C1:D2)", "TRUE"},
      {"=AND(B1:C2)", "TRUE"},
      {"=AND(B1001:B1003)", "TRUE"},
      {"=AND($1!C1:D2)", "TRUE"},
      {"=AND($1!C1:XFD1048576)", "TRUE"},
      {"=AND(C1:D2,0)", "FALSE"},
      // OR takes logical texts only: a cell without a value ends the walk with no value taken.
      {"=OR(C1:D2)", "#VALUE!"},
      {"=OR($1!B1001:B1003)", "#VALUE!"},
      {"=CONCATENATE(B1:C2,\"|\",$1!B999:C1002,\"|\",C1:XFD1048576)", "12|3|"},
      // Functions that read one referenced cell, and those that only measure a range.
      {"=ISBLANK(C1)", "TRUE"},
      {"=ISBLANK($1!B1001)", "TRUE"},
      {"=NOT(C1)", "TRUE"},
      {"=N($1!C1)", "0"},
      {"=T(B1001)", ""},
      {"=ISNUMBER($1!D2)", "FALSE"},
      {"=IF(C1,1,2)", "2"},
      {"=COLUMNS(C1:D2)*ROWS($1!B1001:B1003)", "6"},
      {"=COLUMN(XFD1)+ROW($1!B1048576)", "1064960"},
  });
}

// COUNTIF and SUMIF: the criteria range and the sum range pair their cells by position (the
// sum range's first cell goes with the criteria range's first), whether or not the cells were
// written; a cell without a value matches no criterion.
TEST_F(RangeFunctionsTest, ConditionalFunctionsPairCellsPastTheWrittenCells) {
  ExpectAll({
      {"=SUMIF(A1,5,C1)", "0"},
      {"=SUMIF(A1:B1,\">0\",$1!C1:D1)", "0"},
      {"=SUMIF(B1:B2,\">0\",C1:C2)", "0"},
      {"=SUMIF(B1:B2,\">0\",$1!C1:D2)", "0"},
      {"=SUMIF(B999:B1002,\">0\",C999:C1002)", "0"},
      {"=SUMIF(B1000,\">0\",$1!B1001)", "0"},
      {"=SUMIF(B1:C2,\">0\",A1:B2)", "12"},
      {"=SUMIF(B1:B2,\">0\",$1!A1:A2)", "12"},
      {"=SUMIF(C1:D2,\"<>1\",A1:B2)", "0"},
      {"=SUMIF($1!B1:XFD1048576,\">0\")", "6"},
      {"=COUNTIF(C1:D2,\">=0\")", "0"},
      {"=COUNTIF(B1:C2,\">0\")", "2"},
      {"=COUNTIF($1!B999:C1002,\"3\")", "1"},
      {"=COUNTIF(B1001:B1003,\"<>1\")", "0"},
      {"=COUNTIF(C1:XFD1048576,\"<>1\")", "0"},
  });
}

}  // namespace
}  // namespace sheet::formula::functions
