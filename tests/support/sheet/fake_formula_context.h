// An in-memory IFormulaContext for tests and benchmarks: a few named sheets of cells held in a
// map, A1 and bracket references parsed with the store's reference parser.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "formula/formula_context.h"
#include "formula/formula_value.h"
#include "formula/number_text.h"

namespace sheet::formula::testing {

struct FakeCellRecord {
  int32_t kind = 0;  // 0 none, 1 text, 2 integer, 3 number, 4..7 date and time kinds
  double number = 0;
  int64_t integer = 0;
  std::u16string text;
  std::u16string formula;  // display text of the cell's formula; empty: no formula
  EErrorValue error = EErrorValue::NoError;
};

class CFakeStoreCell final : public CReferenceCountImpl<IFormulaCell> {
 public:
  explicit CFakeStoreCell(FakeCellRecord record) : r_(std::move(record)) {}
  int32_t GetValueType() override { return r_.kind; }
  double GetNumber() override { return r_.number; }
  int64_t GetInteger() override { return r_.integer; }
  std::u16string GetText() override { return r_.text; }
  bool HasValue() override { return r_.kind != 0; }
  bool HasFormula() override { return !r_.formula.empty(); }
  std::u16string GetFormulaText() override { return r_.formula; }
  bool IsError() override { return r_.error != EErrorValue::NoError; }
  EErrorValue GetErrorCode() override { return r_.error; }
  bool NeedsCalculation() override { return false; }
  bool IsText() override { return r_.kind == 1; }
  bool IsNumeric() override { return r_.kind == 2 || r_.kind == 3; }
  bool IsFalse() override {
    switch (r_.kind) {
      case 0:
        return true;
      case 1:
        return r_.text.empty() || r_.text == u"FALSE";
      case 2:
        return r_.integer == 0;
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
        return r_.number == 0.0;
      default:
        return false;
    }
  }

 private:
  FakeCellRecord r_;
};

class FakeFormulaContext final : public IFormulaContext {
 public:
  explicit FakeFormulaContext(std::vector<std::u16string> sheetNames = {u"Sheet1", u"Sheet2"})
      : sheetNames_(std::move(sheetNames)) {}

  void SetNumber(const CellAddress& a, double value, int32_t kind = 3) {
    cells_[Key(a)] = FakeCellRecord{kind, value, 0, {}, {}, EErrorValue::NoError};
  }
  void SetInteger(const CellAddress& a, int64_t value) {
    cells_[Key(a)] = FakeCellRecord{2, 0, value, {}, {}, EErrorValue::NoError};
  }
  void SetText(const CellAddress& a, std::u16string text) {
    cells_[Key(a)] = FakeCellRecord{1, 0, 0, std::move(text), {}, EErrorValue::NoError};
  }
  // An error value is kept as its text, flagged as an error.
  void SetError(const CellAddress& a, EErrorValue code) {
    cells_[Key(a)] = FakeCellRecord{1, 0, 0, std::u16string(ErrorTextFromCode(code)), {}, code};
  }
  // A formula cell whose computed value is a number.
  void SetFormulaNumber(const CellAddress& a, std::u16string formula, double value) {
    cells_[Key(a)] = FakeCellRecord{3, value, 0, {}, std::move(formula), EErrorValue::NoError};
  }
  void Clear(const CellAddress& a) { cells_.erase(Key(a)); }

  // Records each FoldRange call's function; answers foldAnswer instead of running the fold when
  // one is set (a context that kept the result).
  EErrorValue FoldRange(int32_t function, IFormulaRangeSet& rangeSet, const CellAddress& base,
                        FormulaValue& result, IRangeFold& fold) override {
    (void)rangeSet;
    (void)base;
    foldedFunctions.push_back(function);
    if (!foldAnswer) return fold.Run(result);
    if (foldAnswer->first == EErrorValue::NoError) result = foldAnswer->second;
    return foldAnswer->first;
  }
  std::vector<int32_t> foldedFunctions;
  std::optional<std::pair<EErrorValue, FormulaValue>> foldAnswer;

  Ptr<IFormulaRangeSet> ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                      bool storedForm) override {
    std::vector<CellReference> references;
    // Sheet names match whatever their letter case, as the store's sheet lookup does.
    auto lookup = [this](std::u16string_view name) -> int32_t {
      auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
      for (size_t i = 0; i < sheetNames_.size(); ++i) {
        const std::u16string& candidate = sheetNames_[i];
        if (candidate.size() != name.size()) continue;
        size_t k = 0;
        while (k < name.size() && upper(candidate[k]) == upper(name[k])) ++k;
        if (k == name.size()) return static_cast<int32_t>(i);
      }
      return -1;
    };
    if (!ParseReferenceText(text, base, storedForm, lookup, references)) return nullptr;
    ++parsedRangeSets;
    return MakeRef<CFormulaRangeSet>(std::move(references));
  }

  Ptr<IFormulaCell> GetCellData(const CellAddress& a) override {
    ++cellReads;
    if (a.sheet < 0 || a.column < 0 || a.row < 0 ||
        a.sheet >= static_cast<int32_t>(sheetNames_.size())) {
      return nullptr;
    }
    auto found = cells_.find(Key(a));
    return MakeRef<CFakeStoreCell>(found == cells_.end() ? FakeCellRecord{} : found->second);
  }

  Ptr<IFormulaRangeIterator> CreateRangeIterator(IFormulaRangeSet& rangeSet,
                                                 const CellAddress& base) override {
    return MakeRef<CFormulaRangeIterator>(rangeSet, base);
  }

  int parsedRangeSets = 0;
  int cellReads = 0;

 private:
  using CellKey = std::tuple<int32_t, int32_t, int32_t>;
  static CellKey Key(const CellAddress& a) { return {a.sheet, a.column, a.row}; }

  std::vector<std::u16string> sheetNames_;
  std::map<CellKey, FakeCellRecord> cells_;
};

}  // namespace sheet::formula::testing
