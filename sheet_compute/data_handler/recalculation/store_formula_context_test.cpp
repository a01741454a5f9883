#include "data_handler/recalculation/store_formula_context.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "formula/formula_range_set.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using formula::FormulaValue;
using formula::FormulaValueType;
using testing::At;
using testing::TestEngine;

// Cells of every kind a formula can read, next to one another in column A, with a few blanks.
void FillKinds(TestEngine& engine) {
  engine.Number(At("A1"), 2.5);
  engine.Text(At("A2"), u"words");
  engine.Formula(At("A3"), u"=2+3");                                   // integer result
  engine.Formula(At("A4"), u"=1/0");                                   // error
  engine.Formula(At("A5"), u"=\"t\"&1");                               // text result
  engine.Formula(At("A6"), u"=1>0");                                   // logical result
  engine.Manager().QueueSetNumber(nullptr, At("A7"), 45000.25, 4, 0);  // a date kind
  engine.Formula(At("A9"), u"=A1*2");
}

struct Read {
  bool present;
  FormulaValueType type;
  double real;
  int64_t integer;
  std::u16string text;
  friend bool operator==(const Read&, const Read&) = default;
};

Read Snapshot(bool present, const FormulaValue& v) {
  return {present, v.valueType, v.realValue, v.integerValue, v.textValue};
}

// The one-read answer of the store gives exactly what reading through a cell object gives,
// for every kind, for blank cells and for addresses that have no cell.
TEST(StoreFormulaContextTest, ReadCellValueMatchesReadingThroughACellObject) {
  TestEngine engine;
  FillKinds(engine);
  auto guard = engine.handler->GetConsistentAccessGuard();
  formula::IFormulaContext& context = *engine.Manager().FormulaContext();
  std::vector<CellAddress> cells;
  for (int32_t row = 0; row < 12; ++row) cells.push_back({0, 0, row});
  cells.push_back({0, 30, 500});  // beyond the data
  cells.push_back({3, 0, 0});     // beyond the sheets
  cells.push_back({0, 0, -1});
  for (const CellAddress& cell : cells) {
    // Start from values that carry leftovers: only the read fields may change.
    FormulaValue fast = FormulaValue::MakeText(u"old");
    FormulaValue slow = fast;
    const bool fastPresent = context.ReadCellValue(cell, fast);
    const bool slowPresent = context.IFormulaContext::ReadCellValue(cell, slow);
    EXPECT_EQ(Snapshot(fastPresent, fast), Snapshot(slowPresent, slow)) << cell.row;
  }
}

// The number functions' one-record read gives what the cell object's HasValue and ReadValue
// give, for the same cells.
TEST(StoreFormulaContextTest, ReadValueOfMatchesReadingThroughACellObject) {
  TestEngine engine;
  FillKinds(engine);
  auto guard = engine.handler->GetConsistentAccessGuard();
  formula::IFormulaContext& context = *engine.Manager().FormulaContext();
  std::vector<CellAddress> cells;
  for (int32_t row = 0; row < 12; ++row) cells.push_back({0, 0, row});
  cells.push_back({0, 30, 500});
  cells.push_back({3, 0, 0});
  cells.push_back({0, 0, -1});
  auto snapshot = [](bool present, const formula::CellValueRead& v) {
    return std::tuple(present, v.kind, v.hasValue, v.number, v.integer);
  };
  for (const CellAddress& cell : cells) {
    formula::CellValueRead fast{9, true, 1.5, 7};
    formula::CellValueRead slow = fast;
    const bool fastPresent = context.ReadValueOf(cell, fast);
    const bool slowPresent = context.IFormulaContext::ReadValueOf(cell, slow);
    EXPECT_EQ(snapshot(fastPresent, fast), snapshot(slowPresent, slow)) << cell.row;
  }
}

// Collects what a walk hands over, up to an optional stop.
struct Recorder final : formula::IFormulaCellVisitor {
  bool Visit(formula::IFormulaCell* cell) override {
    if (cell == nullptr) {
      seen.push_back({false, FormulaValueType::Empty, 0, 0, {}});
    } else {
      FormulaValue v;
      v.SetFromCell(*cell, true);
      seen.push_back(Snapshot(true, v));
    }
    return seen.size() != stopAfter;
  }
  std::vector<Read> seen;
  size_t stopAfter = 0;
};

TEST(StoreFormulaContextTest, ForEachCellVisitsLikeTheCellByCellWalk) {
  TestEngine engine;
  FillKinds(engine);
  auto guard = engine.handler->GetConsistentAccessGuard();
  formula::IFormulaContext& context = *engine.Manager().FormulaContext();
  for (const size_t stopAfter : {size_t{0}, size_t{4}}) {
    formula::Ptr<formula::IFormulaRangeSet> range =
        context.ParseRangeSet(u"A1:B12", {0, 5, 0}, false);
    ASSERT_TRUE(range);
    auto fastWalk = context.CreateRangeIterator(*range, {0, 5, 0});
    auto slowWalk = context.CreateRangeIterator(*range, {0, 5, 0});
    Recorder fast, slow;
    fast.stopAfter = slow.stopAfter = stopAfter;
    context.ForEachCell(*fastWalk, fast);
    context.IFormulaContext::ForEachCell(*slowWalk, slow);
    EXPECT_EQ(fast.seen, slow.seen);
    EXPECT_GE(fast.seen.size(), stopAfter == 0 ? 9u : stopAfter);
    // A stop leaves both walks on the cell that answered false.
    EXPECT_EQ(fastWalk->IsDone(), slowWalk->IsDone());
    if (!fastWalk->IsDone()) {
      EXPECT_EQ(fastWalk->GetAddress(), slowWalk->GetAddress());
    }
  }
}

}  // namespace
}  // namespace sheet::data_handler
