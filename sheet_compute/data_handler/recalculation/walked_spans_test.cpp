// The rectangles a search has walked: a rectangle met again gives only its rows not walked yet,
// in walking order, whatever way the earlier ones overlapped, nested or touched it.
#include "data_handler/recalculation/walked_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A namespace of its own: the unity build puts other tests' helpers of the same names beside it.
namespace sheet::data_handler::walked_spans_test {

// Columns A to Z of sheet 0 (26 columns: two rows or more are worth keeping).
CellSpan Rows(int64_t first, int64_t last, int32_t sheet = 0) {
  return {sheet, 0, 25, first, last};
}

TEST(WalkedSpansTest, ARectangleMetAgainGivesOnlyTheRowsNotWalkedYet) {
  struct Take {
    CellSpan span;
    std::vector<CellSpan> fresh;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
  };
  const CellSpan fewColumns{0, 0, 24, 0, 5};
  const CellSpan oneCell{0, 3, 3, 7, 7};
  const std::vector<Case> cases = {
      {"nested, the larger first",
       {{Rows(0, 9), {Rows(0, 9)}}, {Rows(0, 5), {}}, {Rows(2, 9), {}}}},
      {"nested, the smaller first",
       {{Rows(0, 5), {Rows(0, 5)}}, {Rows(0, 9), {Rows(6, 9)}}, {Rows(0, 12), {Rows(10, 12)}}}},
      {"overlapping from below", {{Rows(6, 9), {Rows(6, 9)}}, {Rows(2, 7), {Rows(2, 5)}}}},
      {"gaps between walked rows, filled in order",
       {{Rows(4, 5), {Rows(4, 5)}},
        {Rows(9, 10), {Rows(9, 10)}},
        {Rows(0, 15), {Rows(0, 3), Rows(6, 8), Rows(11, 15)}},
        {Rows(0, 15), {}}}},
      {"touching rows merge",
       {{Rows(0, 3), {Rows(0, 3)}}, {Rows(4, 7), {Rows(4, 7)}}, {Rows(0, 7), {}}}},
      {"other columns are walked whole", {{Rows(0, 9), {Rows(0, 9)}}, {fewColumns, {fewColumns}}}},
      {"another sheet is walked whole",
       {{Rows(0, 9), {Rows(0, 9)}}, {Rows(0, 9, 1), {Rows(0, 9, 1)}}}},
      {"a small rectangle is not kept", {{oneCell, {oneCell}}, {oneCell, {oneCell}}}},
  };
  for (const Case& c : cases) {
    CWalkedSpans walked;
    for (size_t i = 0; i < c.takes.size(); ++i) {
      std::vector<CellSpan> fresh;
      walked.Take(c.takes[i].span, fresh, int64_t{1} << 40);
      EXPECT_EQ(fresh, c.takes[i].fresh) << c.name << ", take " << i;
    }
  }
}

TEST(WalkedSpansTest, AWideRectangleComesBackWholeOrNotAtAll) {
  CWalkedSpans walked;
  std::vector<CellSpan> fresh;
  constexpr int64_t kWholeAbove = 26 * 4;
  walked.Take(Rows(0, 5), fresh, kWholeAbove);
  walked.Take(Rows(0, 9), fresh, kWholeAbove);  // rows 6 to 9 fresh: all of it again
  walked.Take(Rows(2, 8), fresh, kWholeAbove);  // all walked
  EXPECT_EQ(fresh, (std::vector<CellSpan>{Rows(0, 5), Rows(0, 9)}));
}

TEST(WalkedSpansTest, ClearForgetsWhatWasWalked) {
  CWalkedSpans walked;
  std::vector<CellSpan> fresh;
  walked.Take(Rows(0, 9), fresh, int64_t{1} << 40);
  walked.Clear();
  fresh.clear();
  walked.Take(Rows(0, 9), fresh, int64_t{1} << 40);
  EXPECT_EQ(fresh, std::vector<CellSpan>{Rows(0, 9)});
}

}  // namespace sheet::data_handler::walked_spans_test
