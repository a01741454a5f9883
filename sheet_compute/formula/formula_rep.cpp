/*
 * Keeps a compiled formula's token list and renders it, evaluates it step by step or picks out its
 * range tokens. Rendering and evaluation both run the tokens in list order over a stack and expect
 * exactly one item at the end. An evaluation goes from BeginEvaluation through EvaluateStep and
 * NextToken to GetResult, which must come before EndEvaluation because that empties the stack. The
 * kept stored text mirrors the list, so replacing the tokens has to drop it.
 */
#include "formula/formula_rep.h"

#include "formula/calculation_engine.h"
#include "formula/formula_error.h"

namespace sheet::formula {

CFormulaRep::CFormulaRep(CCalculationEngine& engine) : engine_(&engine) {}

CFormulaRep::~CFormulaRep() {
  if (evaluation_) EndEvaluation();
}

void CFormulaRep::SetParseError(std::u16string_view text, EErrorValue code) {
  // Comes before the list is cleared, because EndEvaluation reaches the tokens' call state through
  // that list.
  EndEvaluation();
  DropStoredText();
  malformed_ = false;
  tokens_.clear();
  tokens_.push_back(MakeRef<CParseErrorToken>(text, code));
}

EErrorValue CFormulaRep::GetParseError() const {
  if (tokens_.size() == 1) {
    if (const auto* error = dynamic_cast<const CParseErrorToken*>(tokens_.front().get())) {
      return error->Code();
    }
  }
  return EErrorValue::NoError;
}

// ---------------------------------------------------------------- rendering

std::u16string CFormulaRep::Render(RenderMode mode, const CellAddress& base,
                                   std::span<const CellReference> references) const {
  std::u16string text;
  if (tokens_.empty()) return text;
  RenderState state;
  RenderInto(mode, base, references, state, text);
  return text;
}

void CFormulaRep::RenderInto(RenderMode mode, const CellAddress& base,
                             std::span<const CellReference> references, RenderState& state,
                             std::u16string& out) const {
  out.clear();
  if (tokens_.empty()) return;
  // A scratch state may still hold the items of the formula rendered before, which would upset the
  // stack count below.
  state.Clear();
  state.mode = mode;
  state.engine = engine_;
  state.base = base;
  state.references = references;
  state.Reserve(tokens_.size());
  for (const TokenPtr& token : tokens_) token->Render(state);
  // "=1 2" leaves two texts on the stack and ends here.
  if (state.stack.size() != 1) ThrowFormulaError(u"Incorrect stack argument count");
  const RenderItem& item = state.stack.front();
  if (item.kind == RenderItem::Kind::Error) {
    // The text was cleared at the start, so a stored rendering that fails comes back empty,
    // without even the "=".
    if (mode == RenderMode::Stored) return;
    out = u"=";
    out += ErrorTextFromCode(EErrorValue::ErrorForm);
    return;
  }
  out = u"=";
  state.Write(item.node, out);
}

std::u16string CFormulaRep::GetText(const CellAddress& base) const {
  if (hasStoredText_) return storedText_;
  return Render(RenderMode::Stored, base, {});
}

const std::u16string& CFormulaRep::KeepStoredText() {
  if (!hasStoredText_) {
    storedText_ = Render(RenderMode::Stored, CellAddress{0, 0, 0}, {});
    hasStoredText_ = true;
  }
  return storedText_;
}

std::u16string CFormulaRep::TakeStoredText(const CellAddress& base) {
  if (!hasStoredText_) return GetText(base);
  // The flag goes down first, since the moved-from string no longer counts as the kept text; a
  // later GetText renders again.
  hasStoredText_ = false;
  return std::move(storedText_);
}

void CFormulaRep::DropStoredText() {
  storedText_.clear();
  hasStoredText_ = false;
}

std::u16string CFormulaRep::GetFormulaText(const CellAddress& base) const {
  return Render(RenderMode::Display, base, {});
}

void CFormulaRep::WriteFormulaText(const CellAddress& base, RenderState& scratch,
                                   std::u16string& out) const {
  RenderInto(RenderMode::Display, base, {}, scratch, out);
}

std::u16string CFormulaRep::RenderAdjustedText(std::span<const CellReference> references) const {
  return Render(RenderMode::Adjusted, CellAddress{0, 0, 0}, references);
}

// ---------------------------------------------------------------- evaluation

std::unique_ptr<CFormulaRep::EvaluationState>& CFormulaRep::SpareEvaluationState() {
  // One spare per thread needs no lock. A state goes to the thread that ends the evaluation,
  // whichever thread began it.
  thread_local std::unique_ptr<EvaluationState> spare;
  return spare;
}

void CFormulaRep::BeginEvaluation() {
  if (!evaluation_) {
    std::unique_ptr<EvaluationState>& spare = SpareEvaluationState();
    // Moving the spare out leaves it null, so a second formula begun on this thread meanwhile gets
    // a state of its own. A spare arrives with an empty stack and position 0, as EndEvaluation
    // resets it.
    evaluation_ = spare ? std::move(spare) : std::make_unique<EvaluationState>();
    // The stack never holds more values than the list has tokens; one allocation up front
    // spares the regrowth steps of every evaluation.
    evaluation_->stack.reserve(tokens_.size());
  }
}

EErrorValue CFormulaRep::EvaluateStep(IFormulaContext* context, const CellAddress& base) {
  if (!evaluation_) ThrowFormulaError(u"Formula evaluation step without evaluation");
  if (evaluation_->position >= tokens_.size()) return EErrorValue::NoError;
  // The position stays put here; only NextToken advances it, which is why an InProgress answer
  // leads back to the same token.
  return tokens_[evaluation_->position]->Evaluate(evaluation_->stack, *engine_, context, base);
}

bool CFormulaRep::NextToken() {
  if (!evaluation_) return false;
  // The position stops at the list's length, so further calls keep answering false.
  if (evaluation_->position < tokens_.size()) ++evaluation_->position;
  return evaluation_->position < tokens_.size();
}

bool CFormulaRep::HasResult() const { return evaluation_ && evaluation_->stack.size() == 1; }

FormulaValue CFormulaRep::GetResult() const {
  if (!HasResult()) return FormulaValue();
  return evaluation_->stack.front();
}

void CFormulaRep::EndEvaluation() {
  // Tokens hold call state only while an evaluation runs: without one there is nothing to drop,
  // and the recalculation asks for this at every start and end of a cell.
  if (!evaluation_) return;
  // Taking the state out first makes a repeated call during the cleanup return at once.
  std::unique_ptr<EvaluationState> state = std::move(evaluation_);
  state->stack.clear();
  state->position = 0;
  // When the thread already has a spare, this state is simply freed on return.
  if (std::unique_ptr<EvaluationState>& spare = SpareEvaluationState(); !spare) {
    spare = std::move(state);
  }
  for (const TokenPtr& token : tokens_) token->EndEvaluation();
}

EErrorValue EvaluateFormula(CFormulaRep& formula, IFormulaContext* context, const CellAddress& base,
                            FormulaValue& result) {
  // A formula that is already parked is carried on from its current token, not started over.
  formula.BeginEvaluation();
  EErrorValue code = EErrorValue::NoError;
  try {
    // The inner loop repeats one token until it stops answering InProgress; the outer one moves
    // on. An error ends both without another NextToken.
    do {
      do {
        code = formula.EvaluateStep(context, base);
      } while (code == EErrorValue::InProgress);
    } while (code == EErrorValue::NoError && formula.NextToken());
  } catch (...) {
    // Ending here before rethrowing keeps a failed evaluation from being taken for a parked one by
    // the next BeginEvaluation.
    formula.EndEvaluation();
    throw;
  }
  if (code == EErrorValue::NoError) {
    // The result is written only on success; with any error the caller's value stays as it was.
    if (formula.HasResult()) {
      result = formula.GetResult();
    } else {
      code = EErrorValue::ErrorForm;
    }
  }
  formula.EndEvaluation();
  return code;
}

// ---------------------------------------------------------------- range walk

bool CFormulaRep::GetNextRangeToken(Ptr<CRangeToken>& out, size_t& index) const {
  out = Ptr<CRangeToken>(NextRangeToken(index));
  return out != nullptr;
}

CRangeToken* CFormulaRep::NextRangeToken(size_t& index) const {
  for (; index < tokens_.size(); ++index) {
    // The cast relies on IsRange being true for CRangeToken alone. The increment leaves index just
    // past the token, ready for the next call.
    if (tokens_[index]->IsRange()) return static_cast<CRangeToken*>(tokens_[index++].get());
  }
  index = tokens_.size();
  return nullptr;
}

bool CFormulaRep::HasRangeTokens() const {
  for (const TokenPtr& token : tokens_) {
    if (token->IsRange()) return true;
  }
  return false;
}

}  // namespace sheet::formula
