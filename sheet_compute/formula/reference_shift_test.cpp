#include "formula/reference_shift.h"

#include <gtest/gtest.h>

namespace sheet::formula {
namespace {

struct ShiftCase {
  const char* name;
  storage::ReferenceSpan span;
  LineShift shift;
  int64_t cellBefore;
  int64_t cellAfter;
  SpanShift outcome;
  storage::ReferenceSpan after;
};

TEST(ReferenceShiftTest, SpansMoveGrowClipOrVanish) {
  const ShiftCase cases[] = {
      // 2 rows inserted at row 5 (formula cell at row 0 stays).
      {"after moves", {7, 7, true}, {5, 2, false}, 0, 0, SpanShift::Changed, {9, 9, true}},
      {"before stays", {3, 3, true}, {5, 2, false}, 0, 0, SpanShift::Unchanged, {3, 3, true}},
      {"straddle grows", {3, 7, true}, {5, 2, false}, 0, 0, SpanShift::Changed, {3, 9, true}},
      {"relative after", {7, 7, false}, {5, 2, false}, 0, 0, SpanShift::Changed, {9, 9, false}},
      // Rows 5 and 6 deleted.
      {"inside deleted", {5, 6, true}, {5, 2, true}, 0, 0, SpanShift::Deleted, {5, 6, true}},
      {"straddle clipped", {4, 8, true}, {5, 2, true}, 0, 0, SpanShift::Changed, {4, 6, true}},
      {"after moves up", {9, 9, true}, {5, 2, true}, 0, 0, SpanShift::Changed, {7, 7, true}},
      {"start in band", {6, 10, true}, {5, 2, true}, 0, 0, SpanShift::Changed, {5, 8, true}},
      // The formula cell moves from row 10 to 13 (3 rows inserted at 5): a relative reference to
      // row 2 keeps reading row 2; one to row 12 moves along and keeps its offset.
      {"moving cell, fixed target",
       {-8, -8, false},
       {5, 3, false},
       10,
       13,
       SpanShift::Changed,
       {-11, -11, false}},
      {"moving cell and target",
       {2, 2, false},
       {5, 3, false},
       10,
       13,
       SpanShift::Unchanged,
       {2, 2, false}},
      // The formula cell moves up from 20 to 18 (rows 5, 6 deleted); a relative span over rows
      // 6 to 10 keeps rows 5 to 8.
      {"moving cell, clipped",
       {-14, -10, false},
       {5, 2, true},
       20,
       18,
       SpanShift::Changed,
       {-13, -10, false}},
      {"moving cell, end in band",
       {-18, -15, false},
       {5, 2, true},
       20,
       18,
       SpanShift::Changed,
       {-16, -14, false}},
      // A whole column stays whole; a span pushed past the last row is cut or vanishes.
      {"whole column",
       {0, 2147483647, true},
       {5, 2, false},
       0,
       0,
       SpanShift::Unchanged,
       {0, 2147483647, true}},
      {"pushed off",
       {2147483646, 2147483647, true},
       {5, 2, false},
       0,
       0,
       SpanShift::Deleted,
       {2147483646, 2147483647, true}},
      {"cut at the end",
       {2147483640, 2147483646, true},
       {5, 2, false},
       0,
       0,
       SpanShift::Changed,
       {2147483642, 2147483647, true}},
      {"crossed ends", {7, 3, true}, {5, 2, false}, 0, 0, SpanShift::Changed, {3, 9, true}},
      // A relative span that names lines before the first is cut there too (vanishes when
      // nothing is left), wherever it came from.
      {"before the first, cut",
       {-4, 1, false},
       {5, 2, false},
       2,
       2,
       SpanShift::Changed,
       {-2, 1, false}},
      {"before the first, gone",
       {-4, -3, false},
       {5, 2, false},
       2,
       2,
       SpanShift::Deleted,
       {-4, -3, false}},
  };
  for (const ShiftCase& c : cases) {
    storage::ReferenceSpan span = c.span;
    EXPECT_EQ(ShiftSpan(span, c.shift, c.cellBefore, c.cellAfter), c.outcome) << c.name;
    if (c.outcome != SpanShift::Deleted) {
      EXPECT_EQ(span, c.after) << c.name;
    }
  }
}

struct OnSheetCase {
  const char* name;
  storage::CellReference reference;
  storage::CellAddress cell;
  SpanShift outcome;
  storage::CellReference after;  // when not Deleted
};

// A reference moved with its formula (a copy pasted elsewhere) that names a row above the first,
// a column left of the first or a line past the last, at either end of a range, turns the
// formula into #REF!; one wholly on the sheet stays as it is.
TEST(ReferenceShiftTest, ReferencesAreKeptOnTheSheet) {
  using storage::CellReference;
  constexpr int32_t kLast = storage::kMaxIndex;
  const CellReference a1FromA3{{0, 0, false}, {-2, -2, false}, 0, false};
  const CellReference rowsUpToOwn{{0, 0, false}, {-2, 0, false}, 0, false};
  const CellReference columnsLeft{{-2, -1, false}, {0, 0, false}, 0, false};
  const CellReference fixedColumn{{0, 0, true}, {-2, -2, false}, 0, false};  // $A1 from B3
  const CellReference fixedRow{{-1, -1, false}, {0, 0, true}, 0, false};     // A$1 from B3
  const CellReference sheetBefore{{0, 0, false}, {0, 0, false}, -1, false};  // 0!A1 from sheet 1
  const CellReference sheetFixed{{0, 0, false}, {0, 0, false}, 2, true};     // $2!A1
  const CellReference tenBelow{{0, 0, false}, {10, 10, false}, 0, false};
  const CellReference nextTen{{0, 0, false}, {1, 10, false}, 0, false};
  const CellReference wholeColumn{{0, 0, false}, {0, kLast, true}, 0, false};
  const OnSheetCase cases[] = {
      {"on the sheet", a1FromA3, {0, 0, 2}, SpanShift::Unchanged, a1FromA3},
      {"above the first row", a1FromA3, {0, 0, 1}, SpanShift::Deleted, {}},
      {"further above", a1FromA3, {0, 1, 0}, SpanShift::Deleted, {}},
      {"range, top end above", rowsUpToOwn, {0, 0, 1}, SpanShift::Deleted, {}},
      {"range on the sheet", rowsUpToOwn, {0, 0, 2}, SpanShift::Unchanged, rowsUpToOwn},
      {"range, left end off", columnsLeft, {0, 1, 4}, SpanShift::Deleted, {}},
      {"range, all columns gone", columnsLeft, {0, 0, 4}, SpanShift::Deleted, {}},
      {"absolute column stays", fixedColumn, {0, 3, 2}, SpanShift::Unchanged, fixedColumn},
      {"absolute column, row gone", fixedColumn, {0, 3, 1}, SpanShift::Deleted, {}},
      {"absolute row stays", fixedRow, {0, 1, 0}, SpanShift::Unchanged, fixedRow},
      {"absolute row, column gone", fixedRow, {0, 0, 9}, SpanShift::Deleted, {}},
      {"sheet before the first", sheetBefore, {0, 0, 0}, SpanShift::Deleted, {}},
      {"earlier sheet", sheetBefore, {1, 0, 0}, SpanShift::Unchanged, sheetBefore},
      {"absolute sheet stays", sheetFixed, {0, 5, 5}, SpanShift::Unchanged, sheetFixed},
      {"past the last row", tenBelow, {0, 0, kLast - 5}, SpanShift::Deleted, {}},
      {"range, end past the last row", nextTen, {0, 0, kLast - 5}, SpanShift::Deleted, {}},
      {"range up to the last row", nextTen, {0, 0, kLast - 10}, SpanShift::Unchanged, nextTen},
      {"at the last row", tenBelow, {0, 0, kLast - 10}, SpanShift::Unchanged, tenBelow},
      {"whole column", wholeColumn, {0, 7, 9}, SpanShift::Unchanged, wholeColumn},
  };
  for (const OnSheetCase& c : cases) {
    CellReference reference = c.reference;
    EXPECT_EQ(KeepReferenceOnSheet(reference, c.cell), c.outcome) << c.name;
    if (c.outcome != SpanShift::Deleted) {
      EXPECT_EQ(reference, c.after) << c.name;
    }
  }
}

}  // namespace
}  // namespace sheet::formula
