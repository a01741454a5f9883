#include "data_handler/recalculation/precompiled_formula.h"

#include <algorithm>

#include "data_handler/recalculation/reference_cursor.h"
#include "formula/formula_signature.h"

namespace sheet::data_handler {

namespace {

// Reads references as the store's formula context does, but asks for sheet indexes through the
// given lookup and keeps each name asked about with its answer. Used for one compile on one
// thread; nothing else of the context is needed to compile.
class CRecordingReferenceReader final : public formula::IFormulaContext {
 public:
  CRecordingReferenceReader(const storage::SheetIndexLookup& sheetIndex,
                            std::vector<CPrecompiledFormula::SheetAnswer>& answers)
      : sheetIndex_(sheetIndex), answers_(answers) {}

  formula::Ptr<formula::IFormulaRangeSet> ParseRangeSet(std::u16string_view text,
                                                        const CellAddress& base,
                                                        bool storedForm) override {
    references_.clear();
    if (!formula::ParseReferenceText(text, base, storedForm, recordingLookup_, references_)) {
      return nullptr;
    }
    return base::MakeRef<formula::CFormulaRangeSet>(std::move(references_));
  }
  // Sheet names looked up as a compile through this reader looks them up.
  const storage::SheetIndexLookup& Lookup() const { return recordingLookup_; }
  formula::Ptr<formula::IFormulaCell> GetCellData(const CellAddress&) override { return nullptr; }
  formula::Ptr<formula::IFormulaRangeIterator> CreateRangeIterator(formula::IFormulaRangeSet&,
                                                                   const CellAddress&) override {
    return nullptr;
  }

 private:
  int32_t SheetIndex(std::u16string_view name) {
    // A formula often names the same sheet again: one answer per name, so that the compile
    // reads a single state for it.
    for (const CPrecompiledFormula::SheetAnswer& answer : answers_) {
      if (answer.name == name) return answer.index;
    }
    const int32_t index = sheetIndex_(name);
    answers_.push_back({std::u16string(name), index});
    return index;
  }

  const storage::SheetIndexLookup& sheetIndex_;
  const storage::SheetIndexLookup recordingLookup_ = [this](std::u16string_view name) {
    return SheetIndex(name);
  };
  std::vector<CPrecompiledFormula::SheetAnswer>& answers_;
  std::vector<storage::CellReference> references_;
};

// The text as the worker's SetFormulaText compiles it: with a missing "=" put in front (in
// `prefixed`, which the answer may view).
std::u16string_view WithLeadingEquals(const std::u16string& text, std::u16string& prefixed) {
  if (!text.empty() && text.front() == u'=') return text;
  prefixed = u"=" + text;
  return prefixed;
}

}  // namespace

base::EErrorValue CompileBesideWorker(formula::CCalculationEngine& engine,
                                      formula::IFormulaContext* storeContext,
                                      const storage::SheetIndexLookup& sheetIndex,
                                      std::u16string_view text, const CellAddress& cell,
                                      RefPtr<formula::CFormulaRep>& out) {
  if (storeContext == nullptr || engine.GetContext() != storeContext) {
    return engine.CompileFormula(text, cell, out, false);
  }
  std::vector<CPrecompiledFormula::SheetAnswer> answers;
  CRecordingReferenceReader reader(sheetIndex, answers);
  return engine.CompileFormula(text, cell, out, false, &reader);
}

RefPtr<CPrecompiledFormula> CPrecompiledFormula::Start(formula::CCalculationEngine& engine,
                                                       formula::IFormulaContext* storeContext,
                                                       uint64_t generation, const CellAddress& cell,
                                                       const std::u16string& text) {
  if (text.empty() || storeContext == nullptr || engine.GetContext() != storeContext) {
    return nullptr;
  }
  auto result = base::MakeRef<CPrecompiledFormula>();
  result->generation_ = generation;
  result->engine_ = &engine;
  result->cell_ = cell;
  return result;
}

RefPtr<CPrecompiledFormula> CPrecompiledFormula::Compile(
    formula::CCalculationEngine& engine, formula::IFormulaContext* storeContext,
    const storage::SheetIndexLookup& sheetIndex, uint64_t generation, const CellAddress& cell,
    const std::u16string& text) {
  RefPtr<CPrecompiledFormula> result = Start(engine, storeContext, generation, cell, text);
  if (!result) return nullptr;
  CRecordingReferenceReader reader(sheetIndex, result->answers_);
  std::u16string prefixed;
  engine.CompileFormula(WithLeadingEquals(text, prefixed), cell, result->formula_, false, &reader);
  if (!result->formula_) return nullptr;
  result->TakeCompiled();
  return result;
}

RefPtr<CPrecompiledFormula> CPrecompiledFormula::CompileLike(
    formula::CCalculationEngine& engine, formula::IFormulaContext* storeContext,
    const storage::SheetIndexLookup& sheetIndex, uint64_t generation, const CellAddress& cell,
    const std::u16string& text, const CPrecompiledFormula* like) {
  RefPtr<CPrecompiledFormula> result = Start(engine, storeContext, generation, cell, text);
  if (!result) return nullptr;
  // The signature reads sheet names through the recording reader, as the compile does, so the
  // answers it records are the ones the formula (shared or compiled) depends on.
  CRecordingReferenceReader reader(sheetIndex, result->answers_);
  std::u16string prefixed;
  const std::u16string_view full = WithLeadingEquals(text, prefixed);
  thread_local std::u16string signature;
  thread_local std::u16string scratch;
  const bool signedText =
      formula::FormulaSignature(engine, full, cell, reader.Lookup(), signature, scratch);
  const CPrecompiledFormula* model =
      like == nullptr ? nullptr : (like->model_ ? like->model_.get() : like);
  if (signedText && model != nullptr && model->engine_ == &engine && !model->signature_.empty() &&
      model->signature_ == signature) {
    result->model_ = RefPtr<CPrecompiledFormula>(const_cast<CPrecompiledFormula*>(model));
    result->formula_ = model->formula_;
    ReadSpansAndFlags(*result->formula_, cell, result->readSpans_, result->readFlags_);
    result->NoteAnswers();
    return result;
  }
  const base::EErrorValue status =
      engine.CompileFormula(full, cell, result->formula_, false, &reader);
  if (!result->formula_) return nullptr;
  result->TakeCompiled();
  if (signedText && status == base::NoError) result->signature_ = signature;
  return result;
}

void CPrecompiledFormula::TakeCompiled() {
  storedText_ = formula_->TakeStoredText(cell_);
  storedTextHash_ = storage::CStringHeap::TextHash(storedText_);
  ReadSpansAndFlags(*formula_, cell_, readSpans_, readFlags_);
  NoteAnswers();
}

void CPrecompiledFormula::NoteAnswers() {
  askedEmptyName_ = std::any_of(answers_.begin(), answers_.end(),
                                [](const SheetAnswer& answer) { return answer.name.empty(); });
}

bool CPrecompiledFormula::IsCurrent(storage::CMemoryHandler& memory, uint64_t generation) const {
  // Decided without reading the answers (made on another thread, cold in this one's cache)
  // in the common case.
  if (generation == generation_ && !askedEmptyName_) return true;
  return std::all_of(answers_.begin(), answers_.end(), [&](const SheetAnswer& answer) {
    return memory.GetSheetIndex(answer.name) == answer.index;
  });
}

}  // namespace sheet::data_handler
