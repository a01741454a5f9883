// Formulas folding the same range share the fold's result: every value must stay exactly what
// folding each formula's range anew gives. Two engines, one sharing and one not, take the same
// edits; after each edit every cell of both must hold the same bits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_handler/changes/change_request.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;

// One engine with its two heaps, set up so that two instances differ only in the options passed
// in. The test drives both through `handler` and compares their State() strings.
class SharingEngine {
 public:
  SharingEngine(bool worker, bool shares)
      : heapA_(base::ProcessHeap()), heapB_(base::ProcessHeap()) {
    EngineOptions options;
    options.startWorker = worker;
    options.shareRangeResults = shares;
    handler = CreateSheetEngine(heapA_, heapB_, options);
    handler->InsertSheets(0, 0, 2, nullptr);
    handler->SetSheetName(0, 0, u"P", nullptr);
    handler->SetSheetName(0, 1, u"Q", nullptr);
  }
  // Members are destroyed in reverse order of declaration, so the heaps would go before `handler`.
  // Resetting it here releases the engine's reference while the heaps it was created with still
  // exist.
  ~SharingEngine() { handler.reset(); }

  // Every cell of the first sheets' top-left corner: kind, number bits, integer or text.
  std::string State() {
    // Queued changes are waited for before the guard is taken, so the dump shows the outcome of
    // the last edit and not a state halfway through it.
    handler->WaitForQueuedChanges();
    auto guard = handler->GetConsistentAccessGuard();
    int32_t sheets = 0;
    handler->GetSheetCount(0, &sheets);
    // The sheet count goes in first, so a difference in the number of sheets shows even beyond the
    // four that are dumped.
    std::string state = "sheets " + std::to_string(sheets) + "\n";
    for (int32_t s = 0; s < sheets && s < 4; ++s) {
      for (int32_t column = 0; column < 20; ++column) {
        for (int32_t row = 0; row < 24; ++row) {
          const CellAddress cell{s, column, row};
          int32_t kind = 0;
          const EErrorValue status = handler->GetValueType(0, &cell, &kind);
          // Status and kind are part of the text, so two engines that fail differently on a cell,
          // or hold the same number as different kinds, compare unequal. A status that leads to no
          // read below leaves the part after the last colon empty.
          std::string value =
              std::to_string(static_cast<uint32_t>(status)) + ":" + std::to_string(kind) + ":";
          std::u16string text;
          if (status == base::CellHoldsError || (status == base::NoError && kind == 1)) {
            handler->GetText(0, &cell, &text);
            value += std::string(text.begin(), text.end());
          } else if (status == base::NoError && kind == 2) {
            int64_t v = 0;
            handler->GetInteger64(0, &cell, &v);
            value += std::to_string(v);
          } else if (status == base::NoError) {
            double d = 0;
            handler->GetNumber(0, &cell, &d);
            uint64_t bits = 0;
            // Comparing the raw bits catches a difference in the last place, as from adding in
            // another order, and tells 0.0 from -0.0, which a comparison of doubles would not.
            std::memcpy(&bits, &d, sizeof bits);
            value += std::to_string(bits);
          }
          state += std::to_string(s) + "/" + std::to_string(column) + "/" + std::to_string(row) +
                   "=" + value + "\n";
        }
      }
    }
    return state;
  }

  RefPtr<CDataHandler> handler;

 private:
  base::CSpreadsheetHeapImpl heapA_;
  base::CSpreadsheetHeapImpl heapB_;
};

void Number(CDataHandler& h, const char* cell, double value, int32_t sheet = 0) {
  const CellAddress a = At(cell, sheet);
  h.SetNumber(0, &a, value, nullptr);
}
void Formula(CDataHandler& h, const char* cell, const std::u16string& text, int32_t sheet = 0) {
  const CellAddress a = At(cell, sheet);
  h.SetFormula(0x80000000, &a, text, nullptr);
}

// Matches the last row of the $1:$16 blocks in the formulas below, so these start out exactly
// filled.
constexpr int32_t kSharingRows = 16;

// Inputs on both sheets and columns of formulas that fold the same blocks row after row:
// absolute blocks, a relative block written the same in every row, ranges past the sheet's
// area, a whole column, another sheet's block, formulas folding formulas.
void FillWorkbook(CDataHandler& h) {
  // Column A runs from -15.75 in row 1 to 3 in row 16, so the blocks mix signs. Tenths in C and
  // reciprocals on the second sheet have mostly inexact binary values, which makes the sums
  // sensitive to how they are added.
  for (int32_t row = 1; row <= kSharingRows; ++row) {
    const std::string r = std::to_string(row);
    Number(h, ("A" + r).c_str(), row * 1.25 - 17);
    Number(h, ("B" + r).c_str(), row % 7);
    Number(h, ("C" + r).c_str(), 0.1 * row);
    Number(h, ("D" + r).c_str(), row);
    Number(h, ("A" + r).c_str(), row * 3.5, 1);
    Number(h, ("B" + r).c_str(), 1.0 / row, 1);
  }
  // E and Q differ only in the +0 outside the call, so both fold the same range with the same
  // function. M folds the results of E to H, so a wrong shared value there would carry on into a
  // second level.
  const std::vector<std::pair<const char*, std::u16string>> columns = {
      {"E", u"=SUM($A$1:$C$16)"},     {"F", u"=MAX(A$1:C$16)+MIN($A$1:$C$16)"},
      {"G", u"=AVERAGE(A1:C16)"},     {"H", u"=COUNT($A$1:$C$16)"},
      {"I", u"=SUM(A1:A100000000)"},  {"J", u"=SUM($B$5:$C$5000)"},
      {"K", u"=SUM(Q!$A$1:$B$16)"},   {"Q", u"=SUM($A$1:$C$16)+0"},
      {"R", u"=SUM(Q!$A$20:$B$40)"},  {"L", u"=STDEV($A$1:$C$16)+SUMSQ($A$1:$C$16)"},
      {"M", u"=SUM($E$1:$H$16)"},     {"N", u"=COUNTA($A$1:$D$16)"},
      {"O", u"=PRODUCT($B$1:$B$16)"}, {"P", u"=SUM(A1:C40,1)"},
  };
  for (const auto& [column, text] : columns) {
    for (int32_t row = 1; row <= kSharingRows; ++row) {
      Formula(h, (std::string(column) + std::to_string(row)).c_str(), text);
    }
  }
  // These read the first sheet from the second: C repeats the block that column E sums, while D
  // depends on formula results and not on inputs.
  for (int32_t row = 1; row <= kSharingRows; ++row) {
    Formula(h, ("C" + std::to_string(row)).c_str(), u"=SUM(P!$A$1:$C$16)/100", 1);
    Formula(h, ("D" + std::to_string(row)).c_str(), u"=MAX(P!$E$1:$G$16)", 1);
  }
}

// The change is a function of the handler, so the same code can be applied to both engines; the
// name appears in the failure message.
struct Edit {
  const char* name;
  std::function<void(CDataHandler&)> apply;
};

// The order matters, because each edit works on what the earlier ones left. For example, A10 is
// set to D3*2 while D3 is 5 and gives 10; writing 7.5 to D3 then makes it 15, so the blocks over A
// to C change only through a recalculated formula. Sheet indexes shift as well: once a sheet is
// inserted in front, index 1 is the former first sheet and index 2 the renamed one.
const std::vector<Edit>& Edits() {
  static const std::vector<Edit> edits = {
      {"number inside the blocks", [](CDataHandler& h) { Number(h, "B7", 1000); }},
      {"number beside the blocks", [](CDataHandler& h) { Number(h, "D3", 5); }},
      {"number below the blocks in their column", [](CDataHandler& h) { Number(h, "A90", 2); }},
      {"text inside",
       [](CDataHandler& h) {
         const CellAddress a = At("A2");
         h.SetString(0, &a, u"x", nullptr);
       }},
      {"error inside", [](CDataHandler& h) { Formula(h, "C9", u"=1/0"); }},
      {"error mended", [](CDataHandler& h) { Formula(h, "C9", u"=2"); }},
      {"formula inside reading outside", [](CDataHandler& h) { Formula(h, "A10", u"=D3*2"); }},
      {"its input changes", [](CDataHandler& h) { Number(h, "D3", 7.5); }},
      {"cells cleared",
       [](CDataHandler& h) {
         // Covers A1 to A3, including the text put into A2 above.
         h.ClearCells(0, {0, 0, 0, 1, 3}, nullptr);
       }},
      {"other sheet's block written", [](CDataHandler& h) { Number(h, "A5", 99, 1); }},
      {"other sheet's numbers shifted down inside the block",
       [](CDataHandler& h) {
         h.InsertCells(0, kShiftDown, {1, 0, 3, 2, 3}, nullptr);
       }},
      {"other sheet's numbers shifted into a block below",
       [](CDataHandler& h) {
         // Adds to the previous shift: a number first written in row 4 stood in row 7 after that
         // one and stands in row 17 after this one.
         h.InsertCells(0, kShiftDown, {1, 0, 3, 2, 10}, nullptr);
       }},
      {"other sheet's numbers shifted up inside the block",
       [](CDataHandler& h) {
         h.DeleteCells(0, kShiftDown, {1, 0, 1, 2, 2}, nullptr);
       }},
      {"rows inserted above",
       [](CDataHandler& h) {
         // A column count of -1 takes whole rows. Two rows open before row 5, inside the blocks.
         h.InsertCells(0, kShiftDown, {0, 0, 4, -1, 2}, nullptr);
       }},
      {"rows deleted",
       [](CDataHandler& h) {
         h.DeleteCells(0, kShiftDown, {0, 0, 0, -1, 1}, nullptr);
       }},
      {"column inserted inside the blocks",
       [](CDataHandler& h) {
         h.InsertCells(0, kShiftRight, {0, 1, 0, 1, -1}, nullptr);
       }},
      {"block of cells shifted down",
       [](CDataHandler& h) {
         // Only columns A and B move down, so cells that shared a row within a wider block no
         // longer line up.
         h.InsertCells(0, kShiftDown, {0, 0, 3, 2, 3}, nullptr);
       }},
      {"other sheet's rows deleted",
       [](CDataHandler& h) {
         h.DeleteCells(0, kShiftDown, {1, 0, 2, -1, 3}, nullptr);
       }},
      {"sheet renamed", [](CDataHandler& h) { h.SetSheetName(0, 1, u"R", nullptr); }},
      {"formula naming the old sheet",
       [](CDataHandler& h) { Formula(h, "Q1", u"=SUM(Q!A1:B16)"); }},
      {"sheet inserted in front", [](CDataHandler& h) { h.InsertSheets(0, 0, 1, nullptr); }},
      {"written after the move", [](CDataHandler& h) { Number(h, "C12", -4, 1); }},
      {"undone write",
       [](CDataHandler& h) {
         ActionHolder action;
         const CellAddress a = At("B20", 1);
         // With an action holder passed in, the change comes back pending and takes effect through
         // Do, unlike the direct calls with nullptr.
         if (h.SetNumber(0, &a, 12345, &action) == base::ActionPending && action) {
           action->Do();
           // Waiting between Do and Undo lets the changed value be calculated with, so results
           // kept in that interval must not survive the undo.
           h.WaitForQueuedChanges();
           action->Undo();
         }
       }},
      {"undone row deletion",
       [](CDataHandler& h) {
         ActionHolder action;
         if (h.DeleteCells(0, kShiftDown, {1, 0, 5, -1, 4}, &action) == base::ActionPending &&
             action) {
           action->Do();
           h.WaitForQueuedChanges();
           action->Undo();
         }
       }},
      {"sheet with the read block deleted",
       [](CDataHandler& h) { h.DeleteSheets(0, 2, 1, nullptr); }},
      {"sheets moved", [](CDataHandler& h) { h.MoveSheets(0, 0, 1, 2, nullptr); }},
  };
  return edits;
}

class RangeResultSharingTest : public ::testing::TestWithParam<bool> {};

TEST_P(RangeResultSharingTest, SharedResultsEqualFreshFoldsAfterEveryEdit) {
  // Both engines get the same worker setting, which leaves sharing as the only difference between
  // them.
  SharingEngine shared(GetParam(), true);
  SharingEngine fresh(GetParam(), false);
  FillWorkbook(*shared.handler);
  FillWorkbook(*fresh.handler);
  ASSERT_EQ(shared.State(), fresh.State()) << "after filling";
  // State() reads both engines after every edit, so results kept for one state are already there
  // when the next edit arrives. ASSERT stops at the first mismatch, since later edits would only
  // build on it.
  for (const Edit& edit : Edits()) {
    edit.apply(*shared.handler);
    edit.apply(*fresh.handler);
    ASSERT_EQ(shared.State(), fresh.State()) << edit.name;
  }
  shared.handler->WaitForQueuedChanges();
  // The sharing path ran: most of the block folds were answered from a kept result.
  EXPECT_GT(shared.handler->GetChangeManager()->SharedRangeResults(), 100u);
  // Zero here confirms that the comparison engine folded every range itself.
  EXPECT_EQ(fresh.handler->GetChangeManager()->SharedRangeResults(), 0u);
}

// Runs the test once with the worker started and once without, naming the two cases by that
// parameter.
INSTANTIATE_TEST_SUITE_P(WorkerAndInline, RangeResultSharingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Worker" : "Inline"; });

}  // namespace
}  // namespace sheet::data_handler
