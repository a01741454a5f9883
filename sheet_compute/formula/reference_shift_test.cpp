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
  };
  for (const ShiftCase& c : cases) {
    storage::ReferenceSpan span = c.span;
    EXPECT_EQ(ShiftSpan(span, c.shift, c.cellBefore, c.cellAfter), c.outcome) << c.name;
    if (c.outcome != SpanShift::Deleted) {
      EXPECT_EQ(span, c.after) << c.name;
    }
  }
}

}  // namespace
}  // namespace sheet::formula
