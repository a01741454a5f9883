// Fuzz target: the formula parser, its renderings and the evaluator, on a small engine of its own
// (the 93 functions over an in-memory context with a few sheets and cells).
//
// Input: one flag byte, then the formula text in UTF-8. Flag bit 0 reads the text in the stored
// form (FUNC[id], bracket references), bit 1 compiles it for another cell than A1 of the first
// sheet. For a text that compiles, it checks what the stored formulas rely on:
// - the stored text parses in the stored form and renders as the same text;
// - the display text compiles again and renders as the same display text (unless a range holds
//   several references, lies outside the sheet or reaches column "AAA", whose display texts do
//   not read back);
// and evaluates the formula once.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/ovm_string.h"
#include "formula/calculation_engine.h"
#include "formula/formula_error.h"
#include "formula/formula_rep.h"
#include "fuzz_driver.h"
#include "sheet/fake_formula_context.h"

namespace {

using sheet::base::OVMString;

namespace formula = sheet::formula;
using formula::CellAddress;
using formula::EErrorValue;
using formula::Ptr;

constexpr int64_t kSheetCount = 3;
// Column "AAA": from here on an A1 column needs three letters, which with a "$" do not read back.
constexpr int64_t kFirstThreeLetterColumn = 702;

// Cells walked per evaluation, at most: a reference may cover a whole sheet, which the in-memory
// context would walk one made-up cell at a time.
constexpr int kWalkLimit = 8192;

// A walk that ends once the evaluation's cells are used up.
class CBoundedWalk final : public formula::CReferenceCountImpl<formula::IFormulaRangeIterator> {
 public:
  CBoundedWalk(Ptr<formula::IFormulaRangeIterator> walk, int& cellsLeft)
      : walk_(std::move(walk)), cellsLeft_(cellsLeft) {}
  bool IsDone() override { return cellsLeft_ <= 0 || walk_->IsDone(); }
  CellAddress GetAddress() override { return walk_->GetAddress(); }
  bool Next() override {
    --cellsLeft_;
    return walk_->Next() && cellsLeft_ > 0;
  }

 private:
  Ptr<formula::IFormulaRangeIterator> walk_;
  int& cellsLeft_;
};

class BoundedContext final : public formula::IFormulaContext {
 public:
  BoundedContext() : cells_({u"Sheet1", u"Sheet2", u"My 'Sheet'"}) {  // kSheetCount
    cells_.SetInteger({0, 0, 0}, 4);                                  // A1
    cells_.SetNumber({0, 0, 1}, -2.5);                                // A2
    cells_.SetText({0, 0, 2}, u"hello World");                        // A3
    cells_.SetNumber({0, 0, 3}, 43832, 4);                            // A4, a date
    cells_.SetError({0, 1, 0}, EErrorValue::ErrorDivZero);            // B1
    cells_.SetText({0, 1, 1}, u"TRUE");                               // B2
    cells_.SetFormulaNumber({1, 0, 0}, u"=Sheet1!A1*2", 8);           // Sheet2!A1
    cells_.SetText({2, 2, 2}, u"12");                                 // 'My ''Sheet'''!C3
  }
  Ptr<formula::IFormulaRangeSet> ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                               bool storedForm) override {
    return cells_.ParseRangeSet(text, base, storedForm);
  }
  Ptr<formula::IFormulaCell> GetCellData(const CellAddress& address) override {
    return cells_.GetCellData(address);
  }
  Ptr<formula::IFormulaRangeIterator> CreateRangeIterator(formula::IFormulaRangeSet& rangeSet,
                                                          const CellAddress& base) override {
    return formula::MakeRef<CBoundedWalk>(cells_.CreateRangeIterator(rangeSet, base), cellsLeft);
  }

  int cellsLeft = kWalkLimit;

 private:
  formula::testing::FakeFormulaContext cells_;
};

struct SmallEngine {
  SmallEngine() { engine->Update(&context); }
  BoundedContext context;
  Ptr<formula::CCalculationEngine> engine = formula::MakeRef<formula::CCalculationEngine>();
};

std::string Utf8(std::u16string_view text) { return OVMString::FromWString(text).ToUtf8(); }

void CheckRoundTrips(SmallEngine& small, formula::CFormulaRep& compiled, const CellAddress& base) {
  const std::u16string stored = compiled.GetText(base);
  auto fromStored = formula::MakeRef<formula::CFormulaRep>(*small.engine);
  const EErrorValue status = fromStored->Parse(stored, base, true);
  FUZZ_CHECK(status == EErrorValue::NoError && !fromStored->IsMalformed(),
             "the stored text %s does not parse (%#x)", Utf8(stored).c_str(),
             static_cast<unsigned>(status));
  const std::u16string storedAgain = fromStored->GetText(base);
  FUZZ_CHECK(storedAgain == stored, "the stored text %s reads back as %s", Utf8(stored).c_str(),
             Utf8(storedAgain).c_str());

  // Display texts that are not meant to read back: a range token of the stored form may hold a
  // run of references, which the display text joins without a separator; a reference may lie
  // outside the sheet (its A1 text has no letters or digits there) or run backwards (its A1 text
  // reads back in order); and an A1 column takes its
  // letters from the first three characters only ("$" included), so wide columns shrink.
  size_t index = 0;
  while (formula::CRangeToken* range = compiled.NextRangeToken(index)) {
    if (range->RangeSet() == nullptr || range->RangeSet()->GetCount() != 1) return;
    const formula::CellReference& reference = *range->RangeSet()->GetReference(0);
    const auto resolved = [](const sheet::storage::ReferenceSpan& span, int32_t from) {
      const int64_t offset = span.absolute ? 0 : from;
      return std::pair{span.first + offset, span.last + offset};
    };
    const auto [firstColumn, lastColumn] = resolved(reference.columns, base.column);
    const auto [firstRow, lastRow] = resolved(reference.rows, base.row);
    const int64_t sheet = int64_t{reference.sheet} + (reference.sheetAbsolute ? 0 : base.sheet);
    if (sheet < 0 || sheet >= kSheetCount || firstColumn < 0 || firstRow < 0 ||
        firstColumn > lastColumn || firstRow > lastRow || lastRow > INT32_MAX ||
        lastColumn >= kFirstThreeLetterColumn)
      return;
  }
  const std::u16string display = compiled.GetFormulaText(base);
  Ptr<formula::CFormulaRep> fromDisplay;
  const EErrorValue recompiled = small.engine->CompileFormula(display, base, fromDisplay, false);
  FUZZ_CHECK(recompiled == EErrorValue::NoError, "the display text %s does not compile (%#x)",
             Utf8(display).c_str(), static_cast<unsigned>(recompiled));
  const std::u16string displayAgain = fromDisplay->GetFormulaText(base);
  FUZZ_CHECK(displayAgain == display, "the display text %s reads back as %s", Utf8(display).c_str(),
             Utf8(displayAgain).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SmallEngine small;
  if (size == 0) return 0;
  const bool storedForm = (data[0] & 1) != 0;
  const CellAddress base = (data[0] & 2) != 0 ? CellAddress{1, 3, 7} : CellAddress{0, 0, 0};
  const std::u16string text =
      OVMString::FromUtf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))
          .ToWString();

  Ptr<formula::CFormulaRep> compiled;
  try {
    if (small.engine->CompileFormula(text, base, compiled, storedForm) != EErrorValue::NoError) {
      compiled->GetText(base);  // the parse-error token renders too
      compiled->GetFormulaText(base);
      return 0;
    }
    CheckRoundTrips(small, *compiled, base);
  } catch (const formula::FormulaException&) {
    FUZZ_CHECK(false, "rendering the compiled formula %s threw", Utf8(text).c_str());
  }
  formula::FormulaValue result;
  small.context.cellsLeft = kWalkLimit;
  formula::EvaluateFormula(*compiled, &small.context, base, result);
  return 0;
}
