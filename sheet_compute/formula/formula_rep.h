// CFormulaRep: one compiled formula, its tokens in postfix order.
//
// Made by the engine with an empty list and parsed once; afterwards the list is only read
// (rendering, range walks, evaluation). Evaluation is a stack machine stepped from outside one
// token at a time, so a recalculation can park a formula in the middle (even in the middle of a
// function call that answered InProgress) and resume it later. One thread evaluates a formula
// at a time; rendering and range walks may run on any thread that holds the formula.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/formula_render.h"
#include "formula/formula_tokens.h"

namespace sheet::formula {

class CFormulaRep final : public CReferenceCount {
 public:
  // The engine is borrowed and must outlive the formula.
  explicit CFormulaRep(CCalculationEngine& engine);
  ~CFormulaRep() override;

  // Compiles a text that begins with "=" for the formula's cell. storedForm: references may be
  // in the stored bracket form and functions in the FUNC[id] form. Answers NoError, ErrorForm,
  // ErrorFunc (unknown function) or ErrorNA (wrong argument count); after a failure the list
  // holds exactly one parse-error token with the text from its second character on.
  // References are read through `references` when given, else through the engine's context.
  EErrorValue Parse(std::u16string_view text, const CellAddress& base, bool storedForm,
                    IFormulaContext* references = nullptr);
  // Empties the list and puts in one parse-error token (one leading "=" dropped).
  void SetParseError(std::u16string_view text, EErrorValue code);
  // The code of a formula that failed to compile; NoError otherwise.
  EErrorValue GetParseError() const;
  // The last parse met an operand right after another (=1 2+, =(1)(2)), or an operator whose
  // right operand is missing before a "," or ")" (=CONCATENATE(1,2-)): the language gives them
  // no meaning, and the list's rendering would not read back as the same formula.
  bool IsMalformed() const { return malformed_; }

  const std::vector<TokenPtr>& Tokens() const { return tokens_; }

  // The stored text: functions as FUNC[id], references in bracket form, exact numbers. Empty
  // for an empty list or a list that does not render. Throws when the list leaves other than
  // one text. It does not depend on base; after KeepStoredText it is the kept text.
  std::u16string GetText(const CellAddress& base) const;
  // Renders the stored text once and keeps it, so that later GetText calls cost a copy: the
  // compiling code calls it while the formula is still its own (the kept text is never written
  // while other threads read it). A new Parse or SetParseError drops it. Throws as GetText.
  const std::u16string& KeepStoredText();
  // The text kept by KeepStoredText; null when none is kept.
  const std::u16string* KeptStoredText() const { return hasStoredText_ ? &storedText_ : nullptr; }
  // The stored text, as GetText; a kept one is moved out and no longer kept. The compiling code
  // calls it to hand the text on to the store, so that the formula does not hold a second copy
  // for as long as it lives; like KeepStoredText, only while the formula is still its own.
  std::u16string TakeStoredText(const CellAddress& base);
  // The display text: function names, A1 references relative to the base cell, numbers with
  // six significant digits.
  std::u16string GetFormulaText(const CellAddress& base) const;
  // The same text written into `out` (its content replaced), rendered with `scratch`: a caller
  // that renders many formulas keeps both and so reuses their buffers.
  void WriteFormulaText(const CellAddress& base, RenderState& scratch, std::u16string& out) const;
  // The stored text with the n-th range token written as the n-th reference given; range
  // tokens beyond the given references keep their own text.
  std::u16string RenderAdjustedText(std::span<const CellReference> references) const;

  // Evaluation. BeginEvaluation keeps a parked evaluation; EvaluateStep evaluates the current
  // token: NoError (done, or nothing left), InProgress (step the same token again) or the error
  // that ends the formula. NextToken moves on and answers whether a token is left.
  void BeginEvaluation();
  EErrorValue EvaluateStep(IFormulaContext* context, const CellAddress& base);
  bool NextToken();
  bool IsEvaluating() const { return evaluation_ != nullptr; }
  // Exactly one value on the stack.
  bool HasResult() const;
  // A copy of that value; Empty without one.
  FormulaValue GetResult() const;
  // Drops the evaluation state and every call state (with ResetState on their plug-ins).
  void EndEvaluation();

  // From index on, the next range token (with its index set just past it); false when none is
  // left (index is then the list's length).
  bool GetNextRangeToken(Ptr<CRangeToken>& out, size_t& index) const;
  // The same walk without taking a reference: the next range token, or null when none is left.
  // The token lives as long as the formula.
  CRangeToken* NextRangeToken(size_t& index) const;
  bool HasRangeTokens() const;

 private:
  struct EvaluationState {
    ValueStack stack;
    size_t position = 0;
  };
  // A thread keeps the state of its last finished evaluation (its stack emptied) for the next
  // one, sparing each evaluation its allocations.
  static std::unique_ptr<EvaluationState>& SpareEvaluationState();

  EErrorValue Scan(std::u16string_view text, const CellAddress& base, bool storedForm,
                   IFormulaContext* references, std::vector<TokenPtr>& infix);
  // Takes the tokens of infix.
  EErrorValue ToPostfix(std::vector<TokenPtr>& infix);
  void DropStoredText();
  std::u16string Render(RenderMode mode, const CellAddress& base,
                        std::span<const CellReference> references) const;
  // Render with the caller's state (cleared first) into out (replaced).
  void RenderInto(RenderMode mode, const CellAddress& base,
                  std::span<const CellReference> references, RenderState& state,
                  std::u16string& out) const;

  CCalculationEngine* engine_;
  std::vector<TokenPtr> tokens_;
  std::unique_ptr<EvaluationState> evaluation_;
  bool malformed_ = false;
  // The stored text rendered at compile time. The token list is not changed after parsing, so
  // the text stays true until the next Parse or SetParseError.
  std::u16string storedText_;
  bool hasStoredText_ = false;
};

// Runs a whole evaluation of the formula for the cell without parking: the formula's value, or
// the error that ended it (ErrorForm when it leaves other than one value). InProgress answers
// are stepped again at once.
EErrorValue EvaluateFormula(CFormulaRep& formula, IFormulaContext* context, const CellAddress& base,
                            FormulaValue& result);

}  // namespace sheet::formula
