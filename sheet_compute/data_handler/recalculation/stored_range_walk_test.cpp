// The column-run walk against the cell-by-cell walk: every read a function can make of a visited
// cell, over ranges that cross block and band boundaries, empty slots and other sheets, with
// stops and resumptions anywhere.
#include "data_handler/recalculation/stored_range_walk.h"

#include <gtest/gtest.h>

#include <bit>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/heap.h"
#include "data_handler/recalculation/store_formula_context.h"
#include "storage/cells/cell_record.h"

namespace sheet::data_handler {
namespace {

using base::CellAddress;
using storage::CellRecord;
using storage::CellReference;
using storage::ReferenceSpan;

// Everything a visitor can read of one visited cell (null: the address has no cell).
struct SeenCell {
  bool present = false;
  int32_t type = 0;
  int32_t readKind = 0;
  uint64_t readNumber = 0;
  int64_t readInteger = 0;
  uint64_t number = 0;
  int64_t integer = 0;
  std::u16string text;
  std::u16string formulaText;
  bool hasValue = false, hasFormula = false, isError = false, needsCalculation = false;
  bool isText = false, isNumeric = false, isFalse = false;
  int32_t errorCode = 0;
  friend bool operator==(const SeenCell&, const SeenCell&) = default;
};

struct RunRecorder final : formula::IFormulaCellVisitor {
  bool Visit(formula::IFormulaCell* cell) override {
    SeenCell s;
    if (cell != nullptr) {
      s.present = true;
      s.type = cell->GetValueType();
      double number = -7.5;  // leftovers: only the kind's own field may change
      int64_t integer = -7;
      s.readKind = cell->ReadValue(number, integer);
      s.readNumber = std::bit_cast<uint64_t>(number);
      s.readInteger = integer;
      s.number = std::bit_cast<uint64_t>(cell->GetNumber());
      s.integer = cell->GetInteger();
      s.text = cell->GetText();
      s.formulaText = cell->GetFormulaText();
      s.hasValue = cell->HasValue();
      s.hasFormula = cell->HasFormula();
      s.isError = cell->IsError();
      s.errorCode = static_cast<int32_t>(cell->GetErrorCode());
      s.needsCalculation = cell->NeedsCalculation();
      s.isText = cell->IsText();
      s.isNumeric = cell->IsNumeric();
      s.isFalse = cell->IsFalse();
    }
    seen.push_back(s);
    return seen.size() != stopAt;
  }
  std::vector<SeenCell> seen;
  size_t stopAt = 0;  // answer false at this many visits (0: never)
};

// The value reads of a walk: taken in runs (VisitValues) by the column-run walk when takesValues,
// else read off each visited cell.
struct ValueRecorder final : formula::IFormulaCellVisitor {
  explicit ValueRecorder(bool values) : takesValues(values) {}
  bool Visit(formula::IFormulaCell* cell) override {
    formula::CellValueRead v;
    v.kind = -1;  // no cell
    if (cell != nullptr) {
      v.kind = cell->ReadValue(v.number, v.integer);
      v.hasValue = cell->HasValue();
    }
    return Take(v);
  }
  bool TakesValues() const override { return takesValues; }
  size_t VisitValues(std::span<const formula::CellValueRead> values) override {
    ++runs;
    for (size_t i = 0; i < values.size(); ++i) {
      if (!Take(values[i])) return i;
    }
    return values.size();
  }
  bool Take(const formula::CellValueRead& v) {
    seen.push_back({v.kind, v.hasValue, std::bit_cast<uint64_t>(v.number), v.integer});
    return seen.size() != stopAt;
  }
  bool takesValues;
  std::vector<std::tuple<int32_t, bool, uint64_t, int64_t>> seen;
  size_t stopAt = 0;
  int runs = 0;
};

// Calls the plug-in on the references through the context, as a formula at base would.
std::string Evaluate(formula::IFunctionPlugin& plugin, formula::IFormulaContext& context,
                     const std::vector<CellReference>& references, const CellAddress& base) {
  formula::ArgumentList arguments{
      formula::FormulaValue::FromRangeSet(base::MakeRef<formula::CFormulaRangeSet>(references))};
  formula::FormulaValue result;
  const base::EErrorValue status = plugin.Evaluate(&context, base, result, arguments);
  return std::to_string(static_cast<int32_t>(status)) + " " +
         std::to_string(static_cast<int32_t>(result.valueType)) + " " +
         std::to_string(std::bit_cast<uint64_t>(result.realValue)) + " " +
         std::to_string(result.integerValue) + " " +
         std::string(result.textValue.begin(), result.textValue.end());
}

// The store's context with the cell-by-cell walk of the interface's default.
class CellByCellContext final : public formula::IFormulaContext {
 public:
  explicit CellByCellContext(formula::IFormulaContext& store) : store_(store) {}
  formula::Ptr<formula::IFormulaRangeSet> ParseRangeSet(std::u16string_view text,
                                                        const CellAddress& base,
                                                        bool storedForm) override {
    return store_.ParseRangeSet(text, base, storedForm);
  }
  formula::Ptr<formula::IFormulaCell> GetCellData(const CellAddress& address) override {
    return store_.GetCellData(address);
  }
  formula::Ptr<formula::IFormulaRangeIterator> CreateRangeIterator(
      formula::IFormulaRangeSet& rangeSet, const CellAddress& base) override {
    return store_.CreateRangeIterator(rangeSet, base);
  }

 private:
  formula::IFormulaContext& store_;
};

CellRecord Raw(uint64_t payload, uint32_t kind, uint32_t flags, uint32_t formulaId = 0) {
  CellRecord r;
  r.payload = payload;
  r.SetKind(kind);
  r.SetFlags(flags);
  r.SetFormulaId(formulaId);
  return r;
}

class StoredRangeWalkTest : public ::testing::Test {
 protected:
  StoredRangeWalkTest() : heap_(base::ProcessHeap()) {
    memory_->Init(&heap_, &heap_);
    memory_->InsertSheets(0, 2);
    // Column A, rows 0-1199 (two row bands, the first split at 500): every kind of cell in turn.
    for (int32_t row = 0; row < 1200; ++row) Fill({0, 0, row}, row);
    // Column B: one cell in the second band only (no block in the first); column C: nothing;
    // column D: a few cells; column F: the sheet's last column, one cell.
    Fill({0, 1, 1100}, 3);
    for (int32_t row : {0, 1, 499, 500, 998, 999, 1000, 1199}) Fill({0, 3, row}, row + 1);
    Fill({0, 5, 7}, 2);
    memory_->CellStore().Restore().StartRowBandAt(0, 500);
    for (int32_t row = 0; row < 6; ++row) Fill({1, 1, row}, row + 3);
  }

  void Fill(const CellAddress& a, int32_t variant) {
    storage::CMemoryHandler& m = *memory_;
    switch (variant % 13) {
      case 0:
        m.SetNumber(a, 2.5 + variant, storage::KindNumber, false);
        break;
      case 1:
        m.SetInteger(a, variant - 600, false);
        break;
      case 2:
        m.SetText(a, u"words", false, true);
        break;
      case 3:
        m.SetError(a, base::ErrorDivZero);
        break;
      case 4:
        break;  // empty
      case 5:
        m.SetText(a, variant % 2 == 0 ? u"TRUE" : u"FALSE", false, true);
        break;
      case 6:
        m.SetFormula(a, u"=A1+1");
        break;  // waiting for its first result
      case 7:
        m.SetNumber(a, 45000.25, storage::KindDate4 + variant % 4, false);
        break;
      case 8:
        m.SetNumber(a, 0.0, storage::KindNumber, false);
        break;
      // Records no ordinary write makes: a number or an integer flagged as an error, a value
      // flag without a kind, a formula with a stale value waiting for calculation.
      case 9:
        m.CellStore().WriteCellRecord(a, Raw(std::bit_cast<uint64_t>(3.25), storage::KindNumber,
                                             storage::kFlagHasValue | storage::kFlagError));
        break;
      case 10:
        m.CellStore().WriteCellRecord(
            a, Raw(42, storage::KindInteger, storage::kFlagHasValue | storage::kFlagError));
        break;
      case 11:
        m.CellStore().WriteCellRecord(a, Raw(9, 0, storage::kFlagHasValue));
        break;
      case 12:
        m.SetFormula(a, u"=B2*2");
        m.SetNumber(a, -1.5, storage::KindNumber, false);
        m.MarkForCalculation(a);
        break;
    }
  }

  static CellReference Absolute(int32_t sheet, int32_t c0, int32_t c1, int32_t r0, int32_t r1) {
    return CellReference({c0, c1, true}, {r0, r1, true}, sheet, true);
  }

  // Walks the references from base with the column-run walk and with the cell-by-cell one, each
  // first up to a stop and then on from where it stopped.
  void ExpectSameWalks(const std::vector<CellReference>& references, const CellAddress& base,
                       size_t stopAt, const std::string& label) {
    auto set = base::MakeRef<formula::CFormulaRangeSet>(references);
    auto fastWalk = context_.CreateRangeIterator(*set, base);
    auto slowWalk = context_.CreateRangeIterator(*set, base);
    RunRecorder fastFirst, slowFirst, fastRest, slowRest;
    fastFirst.stopAt = slowFirst.stopAt = stopAt;
    context_.ForEachCell(*fastWalk, fastFirst);
    context_.IFormulaContext::ForEachCell(*slowWalk, slowFirst);
    ASSERT_EQ(fastFirst.seen.size(), slowFirst.seen.size()) << label;
    EXPECT_TRUE(fastFirst.seen == slowFirst.seen) << label;
    // A stop leaves both on the cell that answered false.
    ASSERT_EQ(fastWalk->IsDone(), slowWalk->IsDone()) << label;
    if (!fastWalk->IsDone()) {
      EXPECT_EQ(fastWalk->GetAddress(), slowWalk->GetAddress()) << label;
    }
    context_.ForEachCell(*fastWalk, fastRest);
    context_.IFormulaContext::ForEachCell(*slowWalk, slowRest);
    ASSERT_EQ(fastRest.seen.size(), slowRest.seen.size()) << label;
    EXPECT_TRUE(fastRest.seen == slowRest.seen) << label;
    EXPECT_TRUE(fastWalk->IsDone() && slowWalk->IsDone()) << label;
  }

  // The same walks with a value-taking visitor: the runs' value reads against each cell's.
  void ExpectSameValueWalks(const std::vector<CellReference>& references, const CellAddress& base,
                            size_t stopAt, const std::string& label) {
    auto set = base::MakeRef<formula::CFormulaRangeSet>(references);
    auto fastWalk = context_.CreateRangeIterator(*set, base);
    auto slowWalk = context_.CreateRangeIterator(*set, base);
    ValueRecorder fast(true), slow(false), fastRest(true), slowRest(false);
    fast.stopAt = slow.stopAt = stopAt;
    context_.ForEachCell(*fastWalk, fast);
    context_.ForEachCell(*slowWalk, slow);
    EXPECT_TRUE(fast.seen == slow.seen) << label;
    EXPECT_EQ(slow.runs, 0) << label;
    ASSERT_EQ(fastWalk->IsDone(), slowWalk->IsDone()) << label;
    if (!fastWalk->IsDone()) {
      EXPECT_EQ(fastWalk->GetAddress(), slowWalk->GetAddress()) << label;
    }
    context_.ForEachCell(*fastWalk, fastRest);
    context_.ForEachCell(*slowWalk, slowRest);
    EXPECT_TRUE(fastRest.seen == slowRest.seen) << label;
  }

  base::CSpreadsheetHeapImpl heap_;
  base::RefPtr<storage::CMemoryHandler> memory_ = base::MakeRef<storage::CMemoryHandler>();
  formula::CCalculationEngine engine_;
  CStoreFormulaContext context_{memory_.get(), &engine_};
};

TEST_F(StoredRangeWalkTest, ColumnRunsReadWhatSingleCellsRead) {
  struct Case {
    const char* label;
    std::vector<CellReference> references;
    CellAddress base;
  };
  const std::vector<Case> cases{
      {"one block", {Absolute(0, 0, 0, 0, 25)}, {0, 9, 0}},
      {"across a band split", {Absolute(0, 0, 0, 480, 520)}, {0, 9, 0}},
      {"across bands, empty slots and columns", {Absolute(0, 0, 4, 990, 1010)}, {0, 9, 0}},
      {"long columns", {Absolute(0, 0, 5, 0, 1199)}, {0, 9, 0}},
      {"long columns past the sheet's rows", {Absolute(0, 0, 2, 0, 20000)}, {0, 9, 0}},
      {"past the sheet's extent", {Absolute(0, 4, 30, 1190, 3000)}, {0, 9, 0}},
      {"wholly past the sheet's columns", {Absolute(0, 7, 9, 0, 40)}, {0, 9, 0}},
      {"wholly past the sheet's rows", {Absolute(0, 0, 2, 1300, 1340)}, {0, 9, 0}},
      {"overlapping references", {Absolute(0, 0, 1, 0, 9), Absolute(0, 1, 3, 5, 600)}, {0, 9, 0}},
      {"another sheet", {Absolute(1, 0, 2, 0, 8)}, {0, 9, 0}},
      {"no such sheet", {Absolute(6, 0, 1, 0, 3)}, {0, 9, 0}},
      {"relative, partly above the sheet",
       {CellReference({-1, 0, false}, {-8, 4, false}, 0, false)},
       {0, 1, 3}},
      {"relative, another sheet",
       {CellReference({0, 0, false}, {0, 300, false}, 1, false)},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (size_t stopAt :
         {size_t{0}, size_t{1}, size_t{7}, size_t{255}, size_t{256}, size_t{257}, size_t{1300}}) {
      const std::string label = std::string(c.label) + ", stop at " + std::to_string(stopAt);
      ExpectSameWalks(c.references, c.base, stopAt, label);
      ExpectSameValueWalks(c.references, c.base, stopAt, label);
    }
  }
}

// Every aggregate gives the same result (value, kind and status, to the bit) over the fast walk
// as over the cell-by-cell one, whether it folds value reads or reads cells.
TEST_F(StoredRangeWalkTest, AggregatesFoldTheSameOverBothWalks) {
  CellByCellContext slow(context_);
  const std::vector<std::vector<CellReference>> ranges{
      {Absolute(0, 0, 0, 0, 1199)},
      {Absolute(0, 0, 5, 0, 1199)},
      {Absolute(0, 1, 3, 990, 1010)},
      {Absolute(0, 0, 0, 0, 1), Absolute(0, 3, 3, 0, 1)},  // numbers and integers only
      {Absolute(0, 2, 2, 0, 50)},                          // nothing but empty cells
      {Absolute(1, 0, 2, 0, 8)},
      {Absolute(0, 3, 8, 1190, 1300)},  // partly past the sheet's extent
      {Absolute(0, 7, 9, 0, 40)},       // wholly past its columns
      {Absolute(1, 0, 1, 3, 5000)},     // another sheet, past its rows
      {Absolute(0, 0, 0, 1198, 1199), Absolute(0, 7, 7, 0, 3)},
  };
  for (const char* name : {"SUM", "SUMSQ", "AVERAGE", "PRODUCT", "MAX", "MIN", "COUNT", "COUNTA",
                           "STDEV", "STDEVP", "VAR", "VARP", "AND", "OR"}) {
    const std::u16string function(name, name + std::char_traits<char>::length(name));
    formula::Ptr<formula::IFunctionPlugin> plugin = engine_.FindFunction(function);
    ASSERT_TRUE(plugin) << name;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(Evaluate(*plugin, context_, ranges[i], {0, 9, 0}),
                Evaluate(*plugin, slow, ranges[i], {0, 9, 0}))
          << name << " over range " << i;
    }
  }
}

}  // namespace
}  // namespace sheet::data_handler
