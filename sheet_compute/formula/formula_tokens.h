// The tokens of a compiled formula (postfix order) and the factory through which the parser
// makes them.
//
// Tokens are counted and shared by the token list, the parser's stacks and callers that walk
// range tokens. They are immutable after parsing, except for an operator's class (set by the
// parser) and a function token's call state, which lives from the first evaluation step of a
// call until its result is pushed or the evaluation ends. A formula's tokens are evaluated by
// one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formula/counted.h"
#include "formula/formula_context.h"
#include "formula/formula_status.h"
#include "formula/formula_types.h"
#include "formula/formula_value.h"
#include "formula/function_plugin.h"

namespace sheet::formula {

class CCalculationEngine;
struct RenderState;

// The evaluator's value stack: values are pushed and taken at the back.
using ValueStack = std::vector<FormulaValue>;

class CFormulaToken : public CReferenceCount {
 public:
  // The literal text; throws for range and function tokens.
  virtual std::u16string Value() const = 0;
  virtual TokenClass GetClass() const = 0;
  virtual TokenSubtype GetSubtype() const = 0;
  virtual EErrorValue Evaluate(ValueStack& stack, CCalculationEngine& engine,
                               IFormulaContext* context, const CellAddress& base) = 0;
  // Drops per-call state.
  virtual void EndEvaluation() {}
  // Pushes the token's text in the form the state asks for.
  virtual void Render(RenderState& state) const = 0;
  virtual bool IsOperator() const { return false; }
  // Not virtual: range walks ask every token of every formula.
  bool IsRange() const { return isRange_; }
  // Changes an operator token's class; no effect on other tokens.
  virtual void SetClass(TokenClass) {}

 protected:
  CFormulaToken() = default;
  explicit CFormulaToken(bool isRange) : isRange_(isRange) {}

 private:
  bool isRange_ = false;
};

using TokenPtr = Ptr<CFormulaToken>;

class CTextToken final : public CFormulaToken {
 public:
  explicit CTextToken(std::u16string text) : text_(std::move(text)) {}
  // The text in double quotes, inner double quotes doubled.
  std::u16string Value() const override;
  TokenClass GetClass() const override { return TokenClass::Operand; }
  TokenSubtype GetSubtype() const override { return TokenSubtype::Text; }
  EErrorValue Evaluate(ValueStack&, CCalculationEngine&, IFormulaContext*,
                       const CellAddress&) override;
  void Render(RenderState& state) const override;
  const std::u16string& Text() const { return text_; }

 private:
  std::u16string text_;
};

class CNumberToken final : public CFormulaToken {
 public:
  explicit CNumberToken(double number) : number_(number) {}
  // Six significant digits in the classic locale (the display form).
  std::u16string Value() const override;
  TokenClass GetClass() const override { return TokenClass::Operand; }
  TokenSubtype GetSubtype() const override { return TokenSubtype::Number; }
  EErrorValue Evaluate(ValueStack&, CCalculationEngine&, IFormulaContext*,
                       const CellAddress&) override;
  // Stored forms carry the exact number, the display form six significant digits.
  void Render(RenderState& state) const override;
  double Number() const { return number_; }

 private:
  double number_;
};

class CLogicalToken final : public CFormulaToken {
 public:
  explicit CLogicalToken(bool value) : value_(value) {}
  std::u16string Value() const override { return value_ ? u"TRUE" : u"FALSE"; }
  TokenClass GetClass() const override { return TokenClass::Operand; }
  TokenSubtype GetSubtype() const override { return TokenSubtype::Logical; }
  EErrorValue Evaluate(ValueStack&, CCalculationEngine&, IFormulaContext*,
                       const CellAddress&) override;
  void Render(RenderState& state) const override;
  bool Logical() const { return value_; }

 private:
  bool value_;
};

class CErrorToken final : public CFormulaToken {
 public:
  explicit CErrorToken(EErrorValue code) : code_(code) {}
  std::u16string Value() const override;
  TokenClass GetClass() const override { return TokenClass::Operand; }
  TokenSubtype GetSubtype() const override { return TokenSubtype::Error; }
  EErrorValue Evaluate(ValueStack&, CCalculationEngine&, IFormulaContext*,
                       const CellAddress&) override;
  void Render(RenderState& state) const override;
  EErrorValue Code() const { return code_; }

 private:
  EErrorValue code_;
};

class CRangeToken final : public CFormulaToken {
 public:
  explicit CRangeToken(Ptr<IFormulaRangeSet> rangeSet)
      : CFormulaToken(true), rangeSet_(std::move(rangeSet)) {}
  std::u16string Value() const override;  // throws
  TokenClass GetClass() const override { return TokenClass::Operand; }
  TokenSubtype GetSubtype() const override { return TokenSubtype::Range; }
  // Pushes a Range value without reference context.
  EErrorValue Evaluate(ValueStack&, CCalculationEngine&, IFormulaContext*,
                       const CellAddress&) override;
  void Render(RenderState& state) const override;
  const Ptr<IFormulaRangeSet>& RangeSet() const { return rangeSet_; }

 private:
  // The display form: A1 texts relative to the formula's cell.
  void RenderRangeDisplay(RenderState& state) const;

  Ptr<IFormulaRangeSet> rangeSet_;
};

// The only token of a formula that failed to parse: the text without its leading "=" and the
// failure code, which evaluation returns.
class CParseErrorToken final : public CFormulaToken {
 public:
  CParseErrorToken(std::u16string_view formulaText, EErrorValue code);
  std::u16string Value() const override { return text_; }
  TokenClass GetClass() const override { return TokenClass::Operand; }
  TokenSubtype GetSubtype() const override { return TokenSubtype::Error; }
  EErrorValue Evaluate(ValueStack&, CCalculationEngine&, IFormulaContext*,
                       const CellAddress&) override {
    return code_;
  }
  void Render(RenderState& state) const override;
  EErrorValue Code() const { return code_; }

 private:
  std::u16string text_;
  EErrorValue code_;
};

// Open: a call of the function (its arguments are the values above its marker). Close: the
// marker where a call's arguments begin (function id kNoFunctionId).
class CFunctionToken final : public CFormulaToken {
 public:
  // subtype must be Open or Close.
  CFunctionToken(CAFId functionId, TokenSubtype subtype);
  ~CFunctionToken() override;
  std::u16string Value() const override;  // throws
  TokenClass GetClass() const override { return TokenClass::Function; }
  TokenSubtype GetSubtype() const override { return subtype_; }
  EErrorValue Evaluate(ValueStack& stack, CCalculationEngine& engine, IFormulaContext* context,
                       const CellAddress& base) override;
  void EndEvaluation() override;
  void Render(RenderState& state) const override;
  CAFId FunctionId() const { return functionId_; }

 private:
  // A finished call's state (its argument list emptied, its plug-in let go) is kept for the
  // thread's next call.
  struct CallState {
    ArgumentList arguments;
    Ptr<IFunctionPlugin> plugin;
  };
  static std::unique_ptr<CallState>& SpareCallState();
  static std::unique_ptr<CallState> TakeCallState();
  static void ReturnCallState(std::unique_ptr<CallState> call);
  // The call's prefix before "(": the plug-in's display name, or FUNC[id] in the stored forms.
  void RenderFunctionDisplay(const RenderState& state, std::u16string& prefix) const;
  void RenderFunctionStored(std::u16string& prefix) const;

  CAFId functionId_;
  TokenSubtype subtype_;
  std::unique_ptr<CallState> call_;
};

class CArgumentToken final : public CFormulaToken {
 public:
  std::u16string Value() const override { return u","; }
  TokenClass GetClass() const override { return TokenClass::ArgumentSeparator; }
  TokenSubtype GetSubtype() const override { return TokenSubtype::None; }
  EErrorValue Evaluate(ValueStack&, CCalculationEngine&, IFormulaContext*,
                       const CellAddress&) override {
    return EErrorValue::NoError;
  }
  void Render(RenderState& state) const override;
};

class COperatorToken final : public CFormulaToken {
 public:
  // subtype None derives it from the text (Comparison for "<", ">", "=" first, Concatenation
  // for "&", else Arithmetic); Comparison, Arithmetic and Concatenation are taken as given;
  // others throw, as does a text that is no operator.
  COperatorToken(std::u16string_view text, TokenClass tokenClass, TokenSubtype subtype);
  std::u16string Value() const override;
  TokenClass GetClass() const override { return class_; }
  TokenSubtype GetSubtype() const override { return subtype_; }
  EErrorValue Evaluate(ValueStack& stack, CCalculationEngine& engine, IFormulaContext* context,
                       const CellAddress& base) override;
  void Render(RenderState& state) const override;
  bool IsOperator() const override { return true; }
  void SetClass(TokenClass tokenClass) override;
  OperatorCode Code() const { return code_; }

 private:
  void SetOperatorCode(std::u16string_view text);

  OperatorCode code_ = OperatorCode::Add;
  TokenClass class_;
  TokenSubtype subtype_;
};

// The symbol of an operator code.
std::u16string_view OperatorSymbol(OperatorCode code);

// Makes a token from text as the parser collected it (upper-cased outside quotes). Operand
// subtype Text: a text token; Error: an error literal; otherwise a number, TRUE/FALSE, or a
// reference through the engine's context (storedForm: bracket references allowed), or through
// `references` when that is given. Throws for an operand that is none of these and for an
// unknown function name; null for a class that has no token.
TokenPtr CreateFormulaToken(CCalculationEngine& engine, std::u16string_view text,
                            const CellAddress& base, TokenClass tokenClass, TokenSubtype subtype,
                            bool storedForm, IFormulaContext* references = nullptr);

}  // namespace sheet::formula
