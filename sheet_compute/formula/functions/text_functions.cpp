/*
 * Turns evaluated arguments into the results of the text functions whose bodies are too long for
 * the header. The Compute methods receive one text that is already read, while the Evaluate
 * methods check the argument count, read their own arguments and then build the answer. Missing or
 * unreadable arguments end in ErrorForm, and a result over kMaxTextResult ends in ErrorValue.
 * Where a result can outgrow its input, the size is checked before the text is handed to Text.
 */
#include "formula/functions/text_functions.h"

#include "formula/functions/text_to_number.h"

namespace sheet::formula::functions {

// A letter is raised when the unit before it is not a letter, and lowered otherwise. Digits and
// punctuation therefore start a new word: "2nd" gives "2Nd" and "o'neil" gives "O'Neil".
EErrorValue CProperFunctionPlugin::Compute(FormulaValue& result, const std::u16string& text, bool) {
  std::u16string out(text);
  bool wordStart = true;
  for (char16_t& c : out) {
    if (IsLetterUnit(c)) {
      c = wordStart ? ToUpperUnit(c) : ToLowerUnit(c);
      wordStart = false;
    } else {
      wordStart = true;
    }
  }
  return Text(result, std::move(out));
}

// A space is only remembered when met and is written once a later unit proves that it lies inside
// the text. For "  a   b  " the leading spaces find out empty, the middle run becomes one space,
// and the last run is never written. Only u' ' is treated this way; a tab is kept.
EErrorValue CTrimFunctionPlugin::Compute(FormulaValue& result, const std::u16string& text, bool) {
  std::u16string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (char16_t c : text) {
    if (c == u' ') {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(u' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return Text(result, std::move(out));
}

EErrorValue CValueFunctionPlugin::Compute(FormulaValue& result, const std::u16string& text,
                                          bool present) {
  // An absent text, such as an empty referenced cell, counts as 0 and never reaches the parser.
  if (!present) return Real(result, 0.0);
  double value = 0;
  // The parser's own error code is replaced, so a text such as "abc" shows as ErrorForm.
  if (StringToNumberParser().Parse(text, value) != EErrorValue::NoError) {
    return EErrorValue::ErrorForm;
  }
  return Real(result, value);
}

// Joins the arguments in order, going through every cell of a range that holds a value. Errors are
// joined as their text, for example "3|#N/A".
EErrorValue CConcatenateFunctionPlugin::Evaluate(IFormulaContext* context,
                                                 const CellAddress& formulaCell,
                                                 FormulaValue& result, ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  std::u16string out;
  std::u16string part;
  auto append = [&](const FormulaValue& value) {
    // A value that has no text adds nothing and does not stop the joining.
    if (!value.ToText(part)) return true;
    // out never exceeds the cap, so this subtraction cannot wrap, whereas a sum of the sizes would
    // have to be formed first.
    if (part.size() > kMaxTextResult - out.size()) return false;
    out += part;
    return true;
  };
  for (const FormulaValue& argument : arguments) {
    if (!argument.Is(FormulaValueType::Range)) {
      if (!append(argument)) return EErrorValue::ErrorValue;
      continue;
    }
    // A range that cannot be resolved is passed over like an empty one.
    if (!argument.rangeSet || context == nullptr) continue;
    Ptr<IFormulaRangeIterator> cells =
        context->CreateRangeIterator(*argument.rangeSet, formulaCell);
    if (!cells) continue;
    // A cell without a value adds nothing: the runs the store holds nothing for are passed over.
    for (cells->SkipBlanks(); !cells->IsDone(); cells->Next(), cells->SkipBlanks()) {
      Ptr<IFormulaCell> cell = context->GetCellData(cells->GetAddress());
      if (!cell) continue;
      FormulaValue value;
      value.SetFromCell(*cell, false);
      if (!append(value)) return EErrorValue::ErrorValue;
    }
  }
  return Text(result, std::move(out));
}

EErrorValue CMidFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                         FormulaValue& result, ArgumentList& arguments) {
  if (arguments.size() < 3) return EErrorValue::ErrorForm;
  std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
  int32_t start = 0, count = 0;
  if (!IntegerArgument(arguments[1], start) || !IntegerArgument(arguments[2], count)) {
    return EErrorValue::ErrorForm;
  }
  // The unsigned arithmetic folds the bad starts into one test: start 0 wraps to 4294967295, which
  // lies past the end and gives an empty text.
  const uint32_t p = static_cast<uint32_t>(start) - 1u;
  if (p >= text.size()) return Text(result, {});
  // A negative count becomes a huge unsigned one and is cut to what remains, so "abc" from 2 with
  // count -1 gives "bc".
  const size_t n = std::min<size_t>(static_cast<uint32_t>(count), text.size() - p);
  return Text(result, text.substr(p, n));
}

EErrorValue CReplaceFunctionPlugin::Evaluate(IFormulaContext* context,
                                             const CellAddress& formulaCell, FormulaValue& result,
                                             ArgumentList& arguments) {
  if (arguments.size() < 4) return EErrorValue::ErrorForm;
  std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
  int32_t start = 0, count = 0;
  if (!IntegerArgument(arguments[1], start) || !IntegerArgument(arguments[2], count)) {
    return EErrorValue::ErrorForm;
  }
  const std::u16string replacement = GetTextArgument(context, formulaCell, arguments[3]);
  // Start 0 wraps to 4294967295 and is then handled as a position past the end.
  size_t p = static_cast<uint32_t>(start) - 1u;
  uint32_t n = static_cast<uint32_t>(count);
  // Past the end the replacement is appended and nothing is removed: "abc" at 10 with "X" gives
  // "abcX".
  if (p > text.size()) {
    p = text.size();
    n = 0;
  }
  const size_t removed = std::min<size_t>(n, text.size() - p);
  // Checked before the text is changed; removed is at most text.size(), so the subtraction cannot
  // wrap.
  if (text.size() - removed + replacement.size() > kMaxTextResult) {
    return EErrorValue::ErrorValue;
  }
  text.replace(p, removed, replacement);
  return Text(result, std::move(text));
}

EErrorValue CReptFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                          FormulaValue& result, ArgumentList& arguments) {
  if (arguments.size() < 2) return EErrorValue::ErrorForm;
  const std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
  int32_t count = 0;
  if (!IntegerArgument(arguments[1], count)) return EErrorValue::ErrorForm;
  if (count < 0) return EErrorValue::ErrorValue;
  // Must come before the division below, which would otherwise divide by zero. It also answers a
  // huge count at once.
  if (text.empty()) return Text(result, {});
  const size_t times = static_cast<size_t>(count);
  // Dividing the cap avoids an overflow in size times count: with two units, any count above half
  // the cap is refused.
  if (times > kMaxTextResult / text.size()) return EErrorValue::ErrorValue;
  std::u16string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return Text(result, std::move(out));
}

// Replaces every occurrence from left to right; arguments after the third are not read.
EErrorValue CSubstituteFunctionPlugin::Evaluate(IFormulaContext* context,
                                                const CellAddress& formulaCell,
                                                FormulaValue& result, ArgumentList& arguments) {
  if (arguments.size() < 3) return EErrorValue::ErrorForm;
  std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
  const std::u16string old = GetTextArgument(context, formulaCell, arguments[1]);
  const std::u16string replacement = GetTextArgument(context, formulaCell, arguments[2]);
  // An empty search text would match at each position without moving from forward, so the text is
  // returned as it is.
  if (old.empty()) return Text(result, std::move(text));
  std::u16string out;
  size_t from = 0;
  // The search goes on behind the match in the source text, so replacements are never searched:
  // "aaaa" with "aa" to "a" gives "aa".
  for (size_t found = text.find(old); found != std::u16string::npos; found = text.find(old, from)) {
    out.append(text, from, found - from);
    out += replacement;
    from = found + old.size();
    // Checking in each round stops the growth early; the tail is checked again after the loop.
    if (out.size() > kMaxTextResult) return EErrorValue::ErrorValue;
  }
  out.append(text, from, std::u16string::npos);
  if (out.size() > kMaxTextResult) return EErrorValue::ErrorValue;
  return Text(result, std::move(out));
}

}  // namespace sheet::formula::functions
