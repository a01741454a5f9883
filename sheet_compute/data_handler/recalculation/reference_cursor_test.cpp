// The cursor told to yield formula cells only against the cursor that yields every cell: the
// same formula cells in the same order, and the same count of cells passed at each of them.
#include "data_handler/recalculation/reference_cursor.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "data_handler/recalculation/store_formula_context.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {
namespace {

using base::CellAddress;

class ReferenceCursorTest : public ::testing::Test {
 protected:
  ReferenceCursorTest() : heap_(base::ProcessHeap()) {
    memory_->Init(&heap_, &heap_);
    memory_->InsertSheets(0, 2);
    // Formula cells scattered over two row bands (the first split at 40), across 64-row scan
    // bands, with values and empty cells around them.
    for (int32_t row = 0; row < 1300; ++row) {
      for (int32_t column = 0; column < 6; ++column) {
        const CellAddress a{0, column, row};
        if ((row * 7 + column * 3) % 11 == 0 || (column == 4 && row > 1000)) {
          memory_->SetFormula(a, u"=1+" + std::u16string(1, u'0' + column));
        } else if ((row + column) % 3 == 0) {
          memory_->SetNumber(a, row, storage::KindNumber, false);
        }
      }
    }
    memory_->SetFormula({1, 2, 3}, u"=5");
    memory_->CellStore().Restore().StartRowBandAt(0, 40);
  }

  // Every formula cell of the cursor in both forms, with the cells passed when it came; the
  // filter of the full form is the store's per-cell HasFormula.
  static std::vector<std::pair<CellAddress, uint64_t>> Draw(ReferenceCursor& cursor,
                                                            storage::CMemoryHandler* filter,
                                                            uint64_t& total) {
    std::vector<std::pair<CellAddress, uint64_t>> drawn;
    CellAddress cell;
    while (cursor.Next(cell)) {
      if (filter == nullptr || filter->HasFormula(cell)) {
        drawn.emplace_back(cell, cursor.CellsPassed());
      }
    }
    total = cursor.CellsPassed();
    return drawn;
  }

  void ExpectSameDraws(ReferenceCursor& all, ReferenceCursor& formulas, const std::string& label) {
    formulas.YieldFormulaCellsOnly();
    uint64_t allTotal = 0, formulasTotal = 0;
    const auto expected = Draw(all, memory_.get(), allTotal);
    const auto got = Draw(formulas, nullptr, formulasTotal);
    EXPECT_TRUE(got == expected) << label << ": " << got.size() << " vs " << expected.size();
    EXPECT_EQ(formulasTotal, allTotal) << label;
  }

  base::CSpreadsheetHeapImpl heap_;
  base::RefPtr<storage::CMemoryHandler> memory_ = base::MakeRef<storage::CMemoryHandler>();
};

TEST_F(ReferenceCursorTest, FormulaCellsOnlyDrawTheSameFormulaCells) {
  constexpr int64_t kEnd = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* label;
    std::vector<CellSpan> spans;
  };
  const std::vector<Case> cases{
      {"one column", {{0, 4, 4, 0, 1299}}},
      {"a block across bands", {{0, 0, 5, 30, 1070}}},
      {"past the sheet's extent", {{0, 3, 40, 1250, 1400}}},
      {"beyond the extent entirely", {{0, 30, 31, 0, 9}, {0, 0, 1, 5000, 5004}}},
      {"several, overlapping", {{0, 0, 2, 0, 70}, {0, 1, 5, 60, 130}, {1, 0, 3, 0, 5}}},
      {"no such sheet", {{7, 0, 1, 0, 3}, {0, 2, 2, 0, 2}}},
      {"wider than a walk", {{0, 0, 9, 0, kEnd}, {0, 1, 1, 3, 9}}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    ReferenceCursor all(c.spans, memory_.get());
    ReferenceCursor formulas(c.spans, memory_.get());
    ExpectSameDraws(all, formulas, c.label);
  }
}

TEST_F(ReferenceCursorTest, FormulaCellsOnlyFromAFormulasTokens) {
  formula::CCalculationEngine engine;
  CStoreFormulaContext context(memory_.get(), &engine);
  engine.Update(&context);
  const CellAddress base{0, 8, 2};
  formula::Ptr<formula::CFormulaRep> compiled;
  engine.CompileFormula(u"=SUM(A1:F90)+B3+MAX($C$60:$E$1200)", base, compiled, false);
  ASSERT_TRUE(compiled);
  ReferenceCursor all(compiled, base, memory_.get());
  ReferenceCursor formulas(compiled, base, memory_.get());
  ExpectSameDraws(all, formulas, "tokens");
  // Told nothing, or without the store, a cursor still yields every cell.
  ReferenceCursor plain(compiled, base);
  plain.YieldFormulaCellsOnly();
  uint64_t total = 0;
  EXPECT_EQ(Draw(plain, nullptr, total).size(), 540u + 1 + 3 * 1141);
  EXPECT_EQ(total, 540u + 1 + 3 * 1141);
}

}  // namespace
}  // namespace sheet::data_handler
