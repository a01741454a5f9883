#include "formula/functions/text_functions.h"

#include "formula/function_families.h"
#include "formula/functions/function_results.h"
#include "formula/functions/text_case.h"
#include "formula/functions/text_to_number.h"

namespace sheet::formula::functions {

namespace {

// A count or position argument: ToInt32 (a number truncated, one referenced cell read).
bool IntegerArgument(const FormulaValue& argument, int32_t& out) { return argument.ToInt32(out); }

}  // namespace

// ---------------------------------------------------------------- one text

class CLenFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  CLenFunctionPlugin() : CSingleStringFunctionPlugin(0x80211026u) {}
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool present) override {
    return Real(result, present ? static_cast<double>(text.size()) : 0.0);
  }
};

class CLowerFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  CLowerFunctionPlugin() : CSingleStringFunctionPlugin(0x80211027u) {}
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override {
    return Text(result, ToLowerText(text));
  }
};

class CUpperFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  CUpperFunctionPlugin() : CSingleStringFunctionPlugin(0x8021102Au) {}
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override {
    return Text(result, ToUpperText(text));
  }
};

class CProperFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  CProperFunctionPlugin() : CSingleStringFunctionPlugin(0x80211028u) {}
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override {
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
};

class CTrimFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  CTrimFunctionPlugin() : CSingleStringFunctionPlugin(0x80211029u) {}
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool) override {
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
};

class CValueFunctionPlugin final : public CSingleStringFunctionPlugin {
 public:
  CValueFunctionPlugin() : CSingleStringFunctionPlugin(0x8021102Bu) {}
  EErrorValue Compute(FormulaValue& result, const std::u16string& text, bool present) override {
    if (!present) return Real(result, 0.0);
    double value = 0;
    if (StringToNumberParser().Parse(text, value) != EErrorValue::NoError) {
      return EErrorValue::ErrorForm;
    }
    return Real(result, value);
  }
};

// ---------------------------------------------------------------- CONCATENATE

class CConcatenateFunctionPlugin final : public CFunctionPlugin {
 public:
  CConcatenateFunctionPlugin() : CFunctionPlugin(0x80211048u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    std::u16string out;
    std::u16string part;
    auto append = [&](const FormulaValue& value) {
      if (!value.ToText(part)) return true;
      if (part.size() > kMaxTextResult - out.size()) return false;
      out += part;
      return true;
    };
    for (const FormulaValue& argument : arguments) {
      if (!argument.Is(FormulaValueType::Range)) {
        if (!append(argument)) return EErrorValue::ErrorValue;
        continue;
      }
      if (!argument.rangeSet || context == nullptr) continue;
      Ptr<IFormulaRangeIterator> cells =
          context->CreateRangeIterator(*argument.rangeSet, formulaCell);
      if (!cells) continue;
      for (; !cells->IsDone(); cells->Next()) {
        Ptr<IFormulaCell> cell = context->GetCellData(cells->GetAddress());
        if (!cell) continue;
        FormulaValue value;
        value.SetFromCell(*cell, false);
        if (!append(value)) return EErrorValue::ErrorValue;
      }
    }
    return Text(result, std::move(out));
  }
};

// ---------------------------------------------------------------- FIND, SEARCH

template <CAFId Id, bool IgnoreCase>
class CFindingFunctionPlugin final : public CFunctionPlugin {
 public:
  CFindingFunctionPlugin() : CFunctionPlugin(Id) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 2) return EErrorValue::ErrorForm;
    std::u16string sought = GetTextArgument(context, formulaCell, arguments[0]);
    std::u16string text = GetTextArgument(context, formulaCell, arguments[1]);
    if (IgnoreCase) {
      for (char16_t& c : sought) c = ToLowerAscii(c);
      for (char16_t& c : text) c = ToLowerAscii(c);
    }
    uint32_t start = 0;
    if (arguments.size() >= 3) {
      int32_t position = 0;
      if (!IntegerArgument(arguments[2], position)) return EErrorValue::ErrorForm;
      start = static_cast<uint32_t>(position) - 1u;
    }
    if (text.size() < sought.size() || text.size() - sought.size() < start) {
      return EErrorValue::ErrorValue;
    }
    const size_t found = text.find(sought, start);
    if (found == std::u16string::npos) return EErrorValue::ErrorValue;
    return Real(result, static_cast<double>(found + 1));
  }
};

using CFindFunctionPlugin = CFindingFunctionPlugin<0x80211049u, false>;
using CSearchFunctionPlugin = CFindingFunctionPlugin<0x8021104Fu, true>;

// ---------------------------------------------------------------- LEFT, RIGHT, MID

template <CAFId Id, bool FromLeft>
class CEndFunctionPlugin final : public CFunctionPlugin {
 public:
  CEndFunctionPlugin() : CFunctionPlugin(Id) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
    int32_t count = 1;
    if (arguments.size() >= 2 && !IntegerArgument(arguments[1], count)) {
      return EErrorValue::ErrorForm;
    }
    const size_t n = std::min<size_t>(text.size(), static_cast<uint32_t>(count));
    return Text(result, FromLeft ? text.substr(0, n) : text.substr(text.size() - n));
  }
};

using CLeftFunctionPlugin = CEndFunctionPlugin<0x8021104Au, true>;
using CRightFunctionPlugin = CEndFunctionPlugin<0x8021104Eu, false>;

class CMidFunctionPlugin final : public CFunctionPlugin {
 public:
  CMidFunctionPlugin() : CFunctionPlugin(0x8021104Bu) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 3) return EErrorValue::ErrorForm;
    std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
    int32_t start = 0, count = 0;
    if (!IntegerArgument(arguments[1], start) || !IntegerArgument(arguments[2], count)) {
      return EErrorValue::ErrorForm;
    }
    const uint32_t p = static_cast<uint32_t>(start) - 1u;
    if (p >= text.size()) return Text(result, {});
    const size_t n = std::min<size_t>(static_cast<uint32_t>(count), text.size() - p);
    return Text(result, text.substr(p, n));
  }
};

// ---------------------------------------------------------------- REPLACE, REPT, SUBSTITUTE

class CReplaceFunctionPlugin final : public CFunctionPlugin {
 public:
  CReplaceFunctionPlugin() : CFunctionPlugin(0x8021104Cu) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 4) return EErrorValue::ErrorForm;
    std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
    int32_t start = 0, count = 0;
    if (!IntegerArgument(arguments[1], start) || !IntegerArgument(arguments[2], count)) {
      return EErrorValue::ErrorForm;
    }
    const std::u16string replacement = GetTextArgument(context, formulaCell, arguments[3]);
    size_t p = static_cast<uint32_t>(start) - 1u;
    uint32_t n = static_cast<uint32_t>(count);
    if (p > text.size()) {
      p = text.size();
      n = 0;
    }
    const size_t removed = std::min<size_t>(n, text.size() - p);
    if (text.size() - removed + replacement.size() > kMaxTextResult) {
      return EErrorValue::ErrorValue;
    }
    text.replace(p, removed, replacement);
    return Text(result, std::move(text));
  }
};

class CReptFunctionPlugin final : public CFunctionPlugin {
 public:
  CReptFunctionPlugin() : CFunctionPlugin(0x8021104Du) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 2) return EErrorValue::ErrorForm;
    const std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
    int32_t count = 0;
    if (!IntegerArgument(arguments[1], count)) return EErrorValue::ErrorForm;
    if (count < 0) return EErrorValue::ErrorValue;
    if (text.empty()) return Text(result, {});
    const size_t times = static_cast<size_t>(count);
    if (times > kMaxTextResult / text.size()) return EErrorValue::ErrorValue;
    std::u16string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return Text(result, std::move(out));
  }
};

class CSubstituteFunctionPlugin final : public CFunctionPlugin {
 public:
  CSubstituteFunctionPlugin() : CFunctionPlugin(0x80211050u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (arguments.size() < 3) return EErrorValue::ErrorForm;
    std::u16string text = GetTextArgument(context, formulaCell, arguments[0]);
    const std::u16string old = GetTextArgument(context, formulaCell, arguments[1]);
    const std::u16string replacement = GetTextArgument(context, formulaCell, arguments[2]);
    if (old.empty()) return Text(result, std::move(text));
    std::u16string out;
    size_t from = 0;
    for (size_t found = text.find(old); found != std::u16string::npos;
         found = text.find(old, from)) {
      out.append(text, from, found - from);
      out += replacement;
      from = found + old.size();
      if (out.size() > kMaxTextResult) return EErrorValue::ErrorValue;
    }
    out.append(text, from, std::u16string::npos);
    if (out.size() > kMaxTextResult) return EErrorValue::ErrorValue;
    return Text(result, std::move(out));
  }
};

// ---------------------------------------------------------------- factory

Ptr<IFunctionPlugin> CreateTextFunctionPlugin(CAFId id) {
  switch (id) {
    case 0x80211026u:
      return MakeRef<CLenFunctionPlugin>();
    case 0x80211027u:
      return MakeRef<CLowerFunctionPlugin>();
    case 0x80211028u:
      return MakeRef<CProperFunctionPlugin>();
    case 0x80211029u:
      return MakeRef<CTrimFunctionPlugin>();
    case 0x8021102Au:
      return MakeRef<CUpperFunctionPlugin>();
    case 0x8021102Bu:
      return MakeRef<CValueFunctionPlugin>();
    case 0x80211048u:
      return MakeRef<CConcatenateFunctionPlugin>();
    case 0x80211049u:
      return MakeRef<CFindFunctionPlugin>();
    case 0x8021104Au:
      return MakeRef<CLeftFunctionPlugin>();
    case 0x8021104Bu:
      return MakeRef<CMidFunctionPlugin>();
    case 0x8021104Cu:
      return MakeRef<CReplaceFunctionPlugin>();
    case 0x8021104Du:
      return MakeRef<CReptFunctionPlugin>();
    case 0x8021104Eu:
      return MakeRef<CRightFunctionPlugin>();
    case 0x8021104Fu:
      return MakeRef<CSearchFunctionPlugin>();
    case 0x80211050u:
      return MakeRef<CSubstituteFunctionPlugin>();
    default:
      return nullptr;
  }
}

}  // namespace sheet::formula::functions
