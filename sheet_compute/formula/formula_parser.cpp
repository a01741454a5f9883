// CFormulaRep::Parse: a scanner that cuts the text into an infix token list, then a precedence
// pass that turns it into postfix order, tells prefix from binary minus, drops unary plus,
// checks argument counts and inserts the argument markers of calls. Parentheses become calls of
// PARENTHESIS, so the postfix list has no grouping tokens.
#include <array>

#include "formula/calculation_engine.h"
#include "formula/formula_error.h"
#include "formula/formula_rep.h"
#include "formula/formula_scanner.h"
#include "formula/number_text.h"

namespace sheet::formula {

namespace {

constexpr std::array<std::u16string_view, 7> kErrorLiterals = {
    u"#NULL!", u"#DIV/0!", u"#VALUE!", u"#REF!", u"#NAME?", u"#NUM!", u"#N/A"};

// "=" 0; "<" ">" 1; "+" "-" "&" 2; "*" "/" 3; "^" 4; "<>" 0; ">=" "<=" 1; else ("%") -1.
int GetOperatorPrecedence(std::u16string_view text) {
  static constexpr std::u16string_view kSymbols = u"=<>+-&*/^";
  static constexpr std::u16string_view kLevels = u"011222334";
  if (text.size() == 1) {
    const size_t at = kSymbols.find(text[0]);
    if (at != std::u16string_view::npos) return kLevels[at] - u'0';
    return -1;
  }
  if (text == u"<>") return 0;
  if (text == u">=" || text == u"<=") return 1;
  return -1;
}

bool ShouldPopOperator(const CFormulaToken& top, const CFormulaToken& incoming) {
  // Only operator tokens are compared; their symbols come from their codes.
  const OperatorCode incomingCode = static_cast<const COperatorToken&>(incoming).Code();
  const int topLevel =
      GetOperatorPrecedence(OperatorSymbol(static_cast<const COperatorToken&>(top).Code()));
  const int incomingLevel = GetOperatorPrecedence(OperatorSymbol(incomingCode));
  if (incomingCode == OperatorCode::Power) return topLevel > incomingLevel;  // right-associative
  return topLevel >= incomingLevel;
}

bool IsOpen(const CFormulaToken& t) {
  return t.GetClass() == TokenClass::Function && t.GetSubtype() == TokenSubtype::Open;
}
bool IsClose(const CFormulaToken& t) {
  return t.GetClass() == TokenClass::Function && t.GetSubtype() == TokenSubtype::Close;
}
// A token after which an operand is complete, and one with which an operand begins.
bool EndsOperand(const CFormulaToken& t) {
  return t.GetClass() == TokenClass::Operand || IsClose(t) ||
         t.GetClass() == TokenClass::PostfixOperator;
}
bool StartsOperand(const CFormulaToken& t) {
  return t.GetClass() == TokenClass::Operand || IsOpen(t);
}

}  // namespace

namespace scanner_detail {

bool IsErrorLiteral(std::u16string_view text) {
  for (std::u16string_view literal : kErrorLiterals) {
    if (text == literal) return true;
  }
  return false;
}

}  // namespace scanner_detail

EErrorValue CFormulaRep::Parse(std::u16string_view text, const CellAddress& base, bool storedForm,
                               IFormulaContext* references) {
  DropStoredText();
  EErrorValue result = EErrorValue::NoError;
  std::vector<TokenPtr> infix;
  if (text.size() < 2 || text[0] != u'=') {
    result = EErrorValue::ErrorForm;
  } else {
    try {
      result = Scan(text, base, storedForm, references, infix);
    } catch (const FormulaException&) {
      result = EErrorValue::ErrorForm;
    }
  }
  if (result == EErrorValue::NoError) result = ToPostfix(infix);
  if (result != EErrorValue::NoError) {
    SetParseError(text.empty() ? text : text.substr(1), result);
  }
  return result;
}

EErrorValue CFormulaRep::Scan(std::u16string_view text, const CellAddress& base, bool storedForm,
                              IFormulaContext* references, std::vector<TokenPtr>& infix) {
  CCalculationEngine& engine = *engine_;
  // Makes the tokens of the scanned items.
  struct TokenSink {
    CCalculationEngine& engine;
    const CellAddress& base;
    bool storedForm;
    IFormulaContext* references;
    std::vector<TokenPtr>& infix;

    void Operand(std::u16string_view tokenText, TokenSubtype subtype) {
      infix.push_back(CreateFormulaToken(engine, tokenText, base, TokenClass::Operand, subtype,
                                         storedForm, references));
    }
    void Operator(std::u16string_view tokenText, TokenClass tokenClass, TokenSubtype subtype) {
      infix.push_back(
          CreateFormulaToken(engine, tokenText, base, tokenClass, subtype, storedForm, references));
    }
    void Open(CAFId id) { infix.push_back(MakeRef<CFunctionToken>(id, TokenSubtype::Open)); }
    void Separator() { infix.push_back(engine.ArgumentSeparatorToken()); }
    void Close() { infix.push_back(engine.CallMarkerToken()); }
  } sink{engine, base, storedForm, references, infix};
  // A formula text has fewer tokens than characters.
  infix.reserve(text.size());
  std::u16string buffer;
  return ScanFormulaText(engine, text, sink, buffer);
}

EErrorValue CFormulaRep::ToPostfix(std::vector<TokenPtr>& infix) {
  std::vector<TokenPtr> stack;
  std::vector<TokenPtr>& output = tokens_;
  // Per open call, innermost last: where its marker sits in the output and how many of its
  // own separators (not those of nested calls) followed.
  struct OpenCall {
    size_t marker;
    int32_t separators;
  };
  std::vector<OpenCall> calls;
  malformed_ = false;
  output.clear();
  output.reserve(infix.size() + 4);

  auto popOperators = [&](const CFormulaToken& incoming) {
    while (!stack.empty() && stack.back()->IsOperator() &&
           ShouldPopOperator(*stack.back(), incoming)) {
      output.push_back(std::move(stack.back()));
      stack.pop_back();
    }
  };
  // Moves operators to the output until an open call is on top; false when none is.
  auto popToOpen = [&] {
    while (!stack.empty() && !IsOpen(*stack.back())) {
      output.push_back(std::move(stack.back()));
      stack.pop_back();
    }
    return !stack.empty();
  };

  const CFormulaToken* previous = nullptr;
  bool awaitingOperand = false;  // the previous token is an operator still without its right one
  EErrorValue result = EErrorValue::NoError;
  // Tokens move on from the infix list; the raw pointers kept below stay valid, as every token
  // is still held by the output, the stack, the infix list or the engine.
  for (TokenPtr& token : infix) {
    const CFormulaToken* before = previous;
    previous = token.get();
    if (before != nullptr && EndsOperand(*before) && StartsOperand(*token)) malformed_ = true;
    if (awaitingOperand &&
        (token->GetClass() == TokenClass::ArgumentSeparator || IsClose(*token))) {
      malformed_ = true;
    }
    const bool operandStillAwaited = awaitingOperand;
    awaitingOperand = false;
    switch (token->GetClass()) {
      case TokenClass::BinaryOperator: {
        const bool afterOperand =
            before != nullptr && (before->GetClass() == TokenClass::Operand || IsClose(*before) ||
                                  before->GetClass() == TokenClass::PostfixOperator);
        const OperatorCode code = static_cast<const COperatorToken&>(*token).Code();
        if (code == OperatorCode::Subtract && !afterOperand) {
          token->SetClass(TokenClass::PrefixOperator);
        }
        if (code == OperatorCode::Add && !afterOperand) {
          // A unary plus is dropped; an operator before it still waits for its right operand
          // (=SUM(1,2<+) would otherwise be stored as =SUM(1,<2)).
          awaitingOperand = operandStillAwaited;
          continue;
        }
        if (token->GetClass() == TokenClass::BinaryOperator && before != nullptr &&
            before->GetClass() == TokenClass::BinaryOperator) {
          result = EErrorValue::ErrorForm;
          break;
        }
        popOperators(*token);
        stack.push_back(std::move(token));
        awaitingOperand = true;
        continue;
      }
      case TokenClass::PostfixOperator:
        popOperators(*token);
        stack.push_back(std::move(token));
        continue;
      case TokenClass::Operand:
        output.push_back(std::move(token));
        continue;
      case TokenClass::Function:
        if (token->GetSubtype() == TokenSubtype::Open) {
          stack.push_back(std::move(token));
          calls.push_back({output.size(), 0});
          output.push_back(engine_->CallMarkerToken());
          continue;
        } else {
          if (!popToOpen()) {
            result = EErrorValue::ErrorForm;
            break;
          }
          // Walking back from the end to the call's marker, the first token met counts one
          // argument and every further separator of this call one more.
          const OpenCall call = calls.back();
          calls.pop_back();
          int32_t count = 0;
          if (output.size() > call.marker + 1) {
            const bool endsWithSeparator =
                output.back()->GetClass() == TokenClass::ArgumentSeparator;
            count = 1 + call.separators - (endsWithSeparator ? 1 : 0);
          }
          const auto& open = static_cast<const CFunctionToken&>(*stack.back());
          IFunctionPlugin* plugin = engine_->FunctionById(open.FunctionId());
          if (plugin != nullptr && !plugin->IsAggregate()) {
            const int32_t fixed = plugin->GetArgumentCount();
            const int32_t min = plugin->GetMinArguments(), max = plugin->GetMaxArguments();
            if ((fixed >= 0 && fixed != count) ||
                (fixed < 0 && min >= 0 && max >= 0 && (count < min || count > max))) {
              result = EErrorValue::ErrorNA;
              break;
            }
          }
          output.push_back(std::move(stack.back()));
          stack.pop_back();
          continue;
        }
      case TokenClass::ArgumentSeparator:
        if (!popToOpen()) {
          result = EErrorValue::ErrorForm;
          break;
        }
        ++calls.back().separators;
        output.push_back(std::move(token));
        continue;
      default:
        result = EErrorValue::ErrorForm;
        break;
    }
    break;  // a failure ends the pass
  }
  if (result != EErrorValue::NoError) return result;
  while (!stack.empty()) {
    if (IsOpen(*stack.back())) return EErrorValue::ErrorForm;
    output.push_back(std::move(stack.back()));
    stack.pop_back();
  }
  return EErrorValue::NoError;
}

}  // namespace sheet::formula
