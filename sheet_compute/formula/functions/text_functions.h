// The text functions: LEN, LOWER, PROPER, TRIM, UPPER and VALUE of one text, and CONCATENATE,
// FIND, LEFT, MID, REPLACE, REPT, RIGHT, SEARCH and SUBSTITUTE. Lengths and positions count
// UTF-16 units; positions in formulas are 1-based. A referenced formula cell gives its value. Each
// plug-in is built from its row of the function table.
#pragma once

#include <cstddef>

#include "formula/function_families.h"
#include "formula/functions/function_results.h"
#include "formula/functions/text_case.h"

namespace sheet::formula::functions {

// The longest text a text function builds; a longer result is "#VALUE!".
inline constexpr size_t kMaxTextResult = kMaxTextLength;

// A count or position argument: ToInt32 (a number truncated, one referenced cell read).
inline bool IntegerArgument(const FormulaValue& argument, int32_t& out) {
  // The callers turn false into ErrorForm. Negative values pass, and each function decides what
  // they mean.
  return argument.ToInt32(out);
}

// ---------------------------------------------------------------- one text

class CLenFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  using CSingleStringFunctionPlugin::CSingleStringFunctionPlugin;
  // Counts units, so a character stored as a surrogate pair counts as 2. An absent text has length
  // 0.
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool present) override {
    return Real(result, present ? static_cast<double>(text.size()) : 0.0);
  }
};

// The mapping keeps the number of units, so the result needs no check against kMaxTextResult.
class CLowerFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  using CSingleStringFunctionPlugin::CSingleStringFunctionPlugin;
  // Uses the full tables, so Greek and Cyrillic letters change too, unlike in SEARCH, which folds
  // 'A' to 'Z' only.
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override {
    return Text(result, ToLowerText(text));
  }
};

class CUpperFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  using CSingleStringFunctionPlugin::CSingleStringFunctionPlugin;
  // A unit without a one-unit capital stays as it is, and an absent text gives an empty one.
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override {
    return Text(result, ToUpperText(text));
  }
};

// Relies on IsLetterUnit for word limits and on the unit mappers for case, so a change to those
// tables also changes where words begin.
class CProperFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  using CSingleStringFunctionPlugin::CSingleStringFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override;
};

// Only ever drops units, so the result fits wherever its input did.
class CTrimFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  using CSingleStringFunctionPlugin::CSingleStringFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override;
};

class CValueFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  using CSingleStringFunctionPlugin::CSingleStringFunctionPlugin;
  // Here present matters: without a text the result is 0, while a text that cannot be read is an
  // error.
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool present) override;
};

// ---------------------------------------------------------------- CONCATENATE

class CConcatenateFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // Needs the context to walk ranges cell by cell, unlike the functions that read a range through
  // GetTextArgument as one text.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

// ---------------------------------------------------------------- FIND, SEARCH

template <bool IgnoreCase>
class CFindingFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // Gives the 1-based position of the first match at or after the start. Units are compared
  // literally, so '*' and '?' are ordinary characters here.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 2) return EErrorValue::ErrorForm;
    std::u16string sought = GetTextArgument(context, formulaCell, arguments[0]);
    std::u16string text = GetTextArgument(context, formulaCell, arguments[1]);
    // Both texts are folded unit by unit, so a position in the folded text is also the position in
    // the original.
    if (IgnoreCase) {
      for (char16_t& c : sought) c = ToLowerAscii(c);
      for (char16_t& c : text) c = ToLowerAscii(c);
    }
    uint32_t start = 0;
    if (arguments.size() >= 3) {
      int32_t position = 0;
      if (!IntegerArgument(arguments[2], position)) return EErrorValue::ErrorForm;
      // Positions 0 and below wrap to large values, which the range test below refuses.
      start = static_cast<uint32_t>(position) - 1u;
    }
    // The first comparison keeps the subtraction from wrapping. An empty sought text may start
    // just behind the end: in "abc" position 4 gives start 3, which passes, while position 5 gives
    // 4 and fails.
    if (text.size() < sought.size() || text.size() - sought.size() < start) {
      return EErrorValue::ErrorValue;
    }
    const size_t found = text.find(sought, start);
    if (found == std::u16string::npos) return EErrorValue::ErrorValue;
    return Real(result, static_cast<double>(found + 1));
  }
};

using CFindFunctionPlugin = CFindingFunctionPlugin<false>;
using CSearchFunctionPlugin = CFindingFunctionPlugin<true>;

// ---------------------------------------------------------------- LEFT, RIGHT, MID

template <bool FromLeft>
class CEndFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // Takes units from one end; FromLeft chooses which.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
    // Without a second argument one unit is taken.
    int32_t count = 1;
    if (arguments.size() >= 2 && !IntegerArgument(arguments[1], count)) {
      return EErrorValue::ErrorForm;
    }
    // A negative count turns into a huge unsigned one, so -1 takes the whole text.
    const size_t n = std::min<size_t>(text.size(), static_cast<uint32_t>(count));
    // n is at most text.size(), so the start for the right end cannot wrap: "abc" with 2 starts at
    // 1 and gives "bc".
    return Text(result, FromLeft ? text.substr(0, n) : text.substr(text.size() - n));
  }
};

using CLeftFunctionPlugin = CEndFunctionPlugin<true>;
using CRightFunctionPlugin = CEndFunctionPlugin<false>;

class CMidFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // All three arguments are required. Fractions are cut off first, so start 2.9 with count 2.9
  // reads two units from position 2.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

// ---------------------------------------------------------------- REPLACE, REPT, SUBSTITUTE

class CReplaceFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // Four arguments are required. Count 0 inserts without removing, and a start past the end
  // appends.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

class CReptFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // A negative count is an error, whereas 0 gives an empty text.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

class CSubstituteFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  // Matching is exact in case and does not overlap.
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

}  // namespace sheet::formula::functions
