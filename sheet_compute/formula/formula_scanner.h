// The formula scanner: cuts a formula text (its first character, the "=", is skipped) into the
// items of its infix token list and hands each to a sink, in order. Both the parser (which makes
// tokens of them) and the relative signature (formula_signature.h) scan through this one
// function, so they always agree on what the items of a text are.
//
// The sink has: Operand(text, subtype) for an operand (Text and Error subtypes for quoted texts
// and error literals, None for everything else: numbers, TRUE/FALSE, references; the text upper
// case outside quotes), Operator(text, class, subtype) for an operator, Open(id) for the start
// of a call (a function name or a bare parenthesis, already looked up), Separator() for ",",
// Close() for ")". Any of them may throw; the scanner holds no resources of its own.
#pragma once

#include <string>
#include <string_view>

#include "formula/calculation_engine.h"
#include "formula/number_text.h"

namespace sheet::formula {

namespace scanner_detail {

inline char16_t UpperClassic(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

bool IsErrorLiteral(std::u16string_view text);

}  // namespace scanner_detail

// NoError, or ErrorForm / ErrorFunc for a text the parser refuses. `buffer` is a scratch string
// (its content replaced) that a caller scanning many texts keeps.
template <class Sink>
EErrorValue ScanFormulaText(CCalculationEngine& engine, std::u16string_view text, Sink& sink,
                            std::u16string& buffer) {
  using scanner_detail::IsErrorLiteral;
  using scanner_detail::UpperClassic;
  enum class Mode { Normal, DoubleQuoted, SingleQuoted, Bracket, ErrorLiteral };
  Mode mode = Mode::Normal;
  buffer.clear();
  size_t openCalls = 0;
  // Whether the operand starts with a number, for the exponent-sign rule. Once the number (or
  // what refused it) ends inside the operand, the answer holds until the operand is emptied, so
  // a long operand is not read again at every "E+" (which made hostile texts quadratic).
  struct {
    bool settled = false;
    bool answer = false;
  } numberStart;

  auto clearBuffer = [&] {
    buffer.clear();
    numberStart = {};
  };
  auto startsWithNumber = [&] {
    if (!numberStart.settled) {
      numberStart.answer = StartsWithNumber(
          std::u16string_view(buffer).substr(0, buffer.size() - 1), numberStart.settled);
    }
    return numberStart.answer;
  };
  auto flush = [&] {
    if (buffer.empty()) return;
    sink.Operand(buffer, TokenSubtype::None);
    clearBuffer();
  };

  const size_t n = text.size();
  for (size_t i = 1; i < n; ++i) {
    const char16_t c = text[i];
    const char16_t next = i + 1 < n ? text[i + 1] : u'\0';
    switch (mode) {
      case Mode::DoubleQuoted:
        if (c == u'"' && next == u'"') {
          buffer.push_back(u'"');
          ++i;
        } else if (c == u'"') {
          sink.Operand(buffer, TokenSubtype::Text);
          clearBuffer();
          mode = Mode::Normal;
        } else {
          buffer.push_back(c);
        }
        continue;
      case Mode::SingleQuoted:
        if (c == u'\'' && next == u'\'') {
          buffer.push_back(u'\'');
          ++i;
        } else if (c == u'\'') {
          mode = Mode::Normal;
        } else {
          buffer.push_back(c);
        }
        continue;
      case Mode::Bracket:
        buffer.push_back(UpperClassic(c));
        if (c == u']') mode = Mode::Normal;
        continue;
      case Mode::ErrorLiteral:
        buffer.push_back(UpperClassic(c));
        if (IsErrorLiteral(buffer)) {
          sink.Operand(buffer, TokenSubtype::Error);
          clearBuffer();
          mode = Mode::Normal;
        }
        continue;
      case Mode::Normal:
        break;
    }

    if ((c == u'+' || c == u'-') && buffer.size() > 1 && buffer.back() == u'E' &&
        startsWithNumber()) {
      buffer.push_back(c);  // the sign of an exponent
    } else if (c == u'"') {
      if (!buffer.empty()) return EErrorValue::ErrorForm;
      mode = Mode::DoubleQuoted;
    } else if (c == u'\'') {
      if (!buffer.empty()) return EErrorValue::ErrorForm;
      mode = Mode::SingleQuoted;
    } else if (c == u'[') {
      mode = Mode::Bracket;
      buffer.push_back(c);
    } else if (c == u'#') {
      if (!buffer.empty()) return EErrorValue::ErrorForm;
      mode = Mode::ErrorLiteral;
      buffer.push_back(c);
    } else if (c == u' ') {
      flush();
      while (i + 1 < n && text[i + 1] == u' ') ++i;
    } else if ((c == u'>' && next == u'=') || (c == u'<' && next == u'=') ||
               (c == u'<' && next == u'>')) {
      flush();
      sink.Operator(text.substr(i, 2), TokenClass::BinaryOperator, TokenSubtype::Comparison);
      ++i;
    } else if (std::u16string_view(u"+-*/^&=><").find(c) != std::u16string_view::npos) {
      flush();
      sink.Operator(text.substr(i, 1), TokenClass::BinaryOperator, TokenSubtype::None);
    } else if (c == u'%') {
      flush();
      sink.Operator(u"%", TokenClass::PostfixOperator, TokenSubtype::None);
    } else if (c == u'(' && !buffer.empty()) {
      IFunctionPlugin* function = engine.FunctionNamed(buffer);
      if (function == nullptr) return EErrorValue::ErrorFunc;
      sink.Open(function->GetId());
      ++openCalls;
      clearBuffer();
    } else if (c == u'(') {
      IFunctionPlugin* parenthesis = engine.FunctionById(kParenthesisId);
      if (parenthesis == nullptr) return EErrorValue::ErrorFunc;
      // Called by its name, as a formula would: the first plug-in of that name answers.
      IFunctionPlugin* byName = engine.FunctionNamed(parenthesis->GetName());
      if (byName == nullptr) return EErrorValue::ErrorForm;
      sink.Open(byName->GetId());
      ++openCalls;
    } else if (c == u',') {
      flush();
      if (openCalls == 0) return EErrorValue::ErrorForm;
      sink.Separator();
    } else if (c == u')') {
      flush();
      if (openCalls == 0) return EErrorValue::ErrorForm;
      --openCalls;
      sink.Close();
    } else {
      buffer.push_back(UpperClassic(c));
    }
  }
  flush();
  if (openCalls != 0) return EErrorValue::ErrorForm;
  return EErrorValue::NoError;
}

}  // namespace sheet::formula
