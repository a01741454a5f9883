#include "formula/function_table.h"

#include <type_traits>

#include "formula/function_plugins.h"
#include "formula/functions/aggregate_functions.h"
#include "formula/functions/conditional_functions.h"
#include "formula/functions/date_functions.h"
#include "formula/functions/logical_functions.h"
#include "formula/functions/math_functions.h"
#include "formula/functions/reference_functions.h"
#include "formula/functions/text_functions.h"

namespace sheet::formula {

namespace {

using namespace functions;

template <class Plugin>
Ptr<IFunctionPlugin> Create(const FunctionInfo& row) {
  return MakeRef<Plugin>(row);
}

// The family is the one whose base class the plug-in derives from.
template <class Plugin>
constexpr FunctionFamily FamilyOf() {
  if constexpr (std::is_base_of_v<CNoParameterFunctionPlugin, Plugin>) {
    return FunctionFamily::NoParameter;
  } else if constexpr (std::is_base_of_v<CSingleNumberFunctionPlugin, Plugin>) {
    return FunctionFamily::SingleNumber;
  } else if constexpr (std::is_base_of_v<CTwoNumberFunctionPlugin, Plugin>) {
    return FunctionFamily::TwoNumber;
  } else if constexpr (std::is_base_of_v<CSingleRangeFunctionPlugin, Plugin>) {
    return FunctionFamily::SingleRange;
  } else if constexpr (std::is_base_of_v<CSingleRangeIteratorFunctionPlugin, Plugin>) {
    return FunctionFamily::Aggregate;
  } else if constexpr (std::is_base_of_v<CSingleStringFunctionPlugin, Plugin>) {
    return FunctionFamily::SingleString;
  } else if constexpr (std::is_base_of_v<CExpressionFunctionPlugin, Plugin>) {
    return FunctionFamily::Expression;
  } else {
    static_assert(std::is_base_of_v<CFunctionPlugin, Plugin>);
    return FunctionFamily::Direct;
  }
}

// One function: its plug-in class and what the catalogue and the evaluator know of it.
template <class Plugin>
constexpr FunctionInfo Row(CAFId id, std::u16string_view name, int32_t count, int32_t min,
                           int32_t max, std::u16string_view hint, FunctionCategory category) {
  return {id, name, FamilyOf<Plugin>(), count, min, max, hint, category, &Create<Plugin>};
}

}  // namespace

const std::array<FunctionInfo, kFunctionCount>& FunctionTable() {
  static constexpr std::array<FunctionInfo, kFunctionCount> kTable{{
      Row<CFalseFunctionPlugin>(0x80211001u, u"FALSE", 0, -1, -1, u"", FunctionCategory::Logical),
      Row<CTrueFunctionPlugin>(0x80211002u, u"TRUE", 0, -1, -1, u"", FunctionCategory::Logical),
      Row<CPiFunctionPlugin>(0x80211003u, u"PI", 0, -1, -1, u"", FunctionCategory::Mathematical),
      Row<CRandFunctionPlugin>(0x80211004u, u"RAND", 0, -1, -1, u"",
                               FunctionCategory::Mathematical),
      Row<CAbsFunctionPlugin>(0x80211005u, u"ABS", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CACosFunctionPlugin>(0x80211006u, u"ACOS", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CACosHFunctionPlugin>(0x80211007u, u"ACOSH", 1, -1, -1, u"x",
                                FunctionCategory::Mathematical),
      Row<CASinFunctionPlugin>(0x80211008u, u"ASIN", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CASinHFunctionPlugin>(0x80211009u, u"ASINH", 1, -1, -1, u"x",
                                FunctionCategory::Mathematical),
      Row<CATanFunctionPlugin>(0x8021100Au, u"ATAN", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CATanHFunctionPlugin>(0x8021100Bu, u"ATANH", 1, -1, -1, u"x",
                                FunctionCategory::Mathematical),
      Row<CCosFunctionPlugin>(0x8021100Cu, u"COS", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CEvenFunctionPlugin>(0x8021100Du, u"EVEN", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CExpFunctionPlugin>(0x8021100Eu, u"EXP", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CFactFunctionPlugin>(0x8021100Fu, u"FACT", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CIntFunctionPlugin>(0x80211010u, u"INT", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CLnFunctionPlugin>(0x80211011u, u"LN", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CLog10FunctionPlugin>(0x80211012u, u"LOG10", 1, -1, -1, u"x",
                                FunctionCategory::Mathematical),
      Row<COddFunctionPlugin>(0x80211013u, u"ODD", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CSignFunctionPlugin>(0x80211014u, u"SIGN", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CSinFunctionPlugin>(0x80211015u, u"SIN", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CSinHFunctionPlugin>(0x80211016u, u"SINH", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CSqrtFunctionPlugin>(0x80211017u, u"SQRT", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CTanFunctionPlugin>(0x80211018u, u"TAN", 1, -1, -1, u"x", FunctionCategory::Mathematical),
      Row<CTanHFunctionPlugin>(0x80211019u, u"TANH", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CAtan2FunctionPlugin>(0x8021101Au, u"ATAN2", 2, -1, -1, u"x, y",
                                FunctionCategory::Mathematical),
      Row<CFloorFunctionPlugin>(0x8021101Bu, u"FLOOR", 2, -1, -1, u"x, significance",
                                FunctionCategory::Mathematical),
      Row<CModFunctionPlugin>(0x8021101Cu, u"MOD", 2, -1, -1, u"x, divisor",
                              FunctionCategory::Mathematical),
      Row<CLogFunctionPlugin>(0x8021101Du, u"LOG", -1, 1, 2, u"x, &lt;base&gt;",
                              FunctionCategory::Mathematical),
      Row<CRoundFunctionPlugin>(0x8021101Eu, u"ROUND", 2, -1, -1, u"x, numberOfDigits",
                                FunctionCategory::Mathematical),
      Row<CRoundDownFunctionPlugin>(0x8021101Fu, u"ROUNDDOWN", 2, -1, -1, u"x, numberOfDigits",
                                    FunctionCategory::Mathematical),
      Row<CRoundUpFunctionPlugin>(0x80211020u, u"ROUNDUP", 2, -1, -1, u"x, numberOfDigits",
                                  FunctionCategory::Mathematical),
      Row<CColumnFunctionPlugin>(0x80211021u, u"COLUMN", 1, -1, -1, u"reference",
                                 FunctionCategory::Reference),
      Row<CColumnsFunctionPlugin>(0x80211022u, u"COLUMNS", 1, -1, -1, u"range",
                                  FunctionCategory::Reference),
      Row<CIsBlankFunctionPlugin>(0x80211023u, u"ISBLANK", 1, -1, -1, u"reference",
                                  FunctionCategory::Information),
      Row<CRowFunctionPlugin>(0x80211024u, u"ROW", 1, -1, -1, u"reference",
                              FunctionCategory::Reference),
      Row<CRowsFunctionPlugin>(0x80211025u, u"ROWS", 1, -1, -1, u"range",
                               FunctionCategory::Reference),
      Row<CLenFunctionPlugin>(0x80211026u, u"LEN", 1, -1, -1, u"text", FunctionCategory::Text),
      Row<CLowerFunctionPlugin>(0x80211027u, u"LOWER", 1, -1, -1, u"text", FunctionCategory::Text),
      Row<CProperFunctionPlugin>(0x80211028u, u"PROPER", 1, -1, -1, u"text",
                                 FunctionCategory::Text),
      Row<CTrimFunctionPlugin>(0x80211029u, u"TRIM", 1, -1, -1, u"text", FunctionCategory::Text),
      Row<CUpperFunctionPlugin>(0x8021102Au, u"UPPER", 1, -1, -1, u"text", FunctionCategory::Text),
      Row<CValueFunctionPlugin>(0x8021102Bu, u"VALUE", 1, -1, -1, u"text", FunctionCategory::Text),
      Row<CAndFunctionPlugin>(0x8021102Cu, u"AND", 1, -1, -1, u"logicalList",
                              FunctionCategory::Logical),
      Row<CAverageFunctionPlugin>(0x8021102Du, u"AVERAGE", 1, -1, -1, u"numberList",
                                  FunctionCategory::Statistical),
      Row<CCountFunctionPlugin>(0x8021102Eu, u"COUNT", 1, -1, -1, u"valueList",
                                FunctionCategory::Statistical),
      Row<CCountAFunctionPlugin>(0x8021102Fu, u"COUNTA", 1, -1, -1, u"expressionList",
                                 FunctionCategory::Statistical),
      Row<CMaxFunctionPlugin>(0x80211030u, u"MAX", 1, -1, -1, u"numberList",
                              FunctionCategory::Statistical),
      Row<CMinFunctionPlugin>(0x80211031u, u"MIN", 1, -1, -1, u"numberList",
                              FunctionCategory::Statistical),
      Row<COrFunctionPlugin>(0x80211032u, u"OR", 1, -1, -1, u"logicalList",
                             FunctionCategory::Logical),
      Row<CProductFunctionPlugin>(0x80211033u, u"PRODUCT", 1, -1, -1, u"numberList",
                                  FunctionCategory::Mathematical),
      Row<CStDevFunctionPlugin>(0x80211034u, u"STDEV", 1, -1, -1, u"numberList",
                                FunctionCategory::Statistical),
      Row<CStDevPFunctionPlugin>(0x80211035u, u"STDEVP", 1, -1, -1, u"numberList",
                                 FunctionCategory::Statistical),
      Row<CSumFunctionPlugin>(0x80211036u, u"SUM", 1, -1, -1, u"numberList",
                              FunctionCategory::Mathematical),
      Row<CSumSqFunctionPlugin>(0x80211037u, u"SUMSQ", 1, -1, -1, u"numberList",
                                FunctionCategory::Mathematical),
      Row<CVarFunctionPlugin>(0x80211038u, u"VAR", 1, -1, -1, u"numberList",
                              FunctionCategory::Statistical),
      Row<CVarPFunctionPlugin>(0x80211039u, u"VARP", 1, -1, -1, u"numberList",
                               FunctionCategory::Statistical),
      Row<CIsErrFunctionPlugin>(0x8021103Au, u"ISERR", 1, -1, -1, u"expression",
                                FunctionCategory::Information),
      Row<CIsErrorFunctionPlugin>(0x8021103Bu, u"ISERROR", 1, -1, -1, u"expression",
                                  FunctionCategory::Information),
      Row<CIsNAFunctionPlugin>(0x8021103Cu, u"ISNA", 1, -1, -1, u"expression",
                               FunctionCategory::Information),
      Row<CIsLogicalFunctionPlugin>(0x8021103Du, u"ISLOGICAL", 1, -1, -1, u"expression",
                                    FunctionCategory::Information),
      Row<CIsNonTextFunctionPlugin>(0x8021103Eu, u"ISNONTEXT", 1, -1, -1, u"expression",
                                    FunctionCategory::Information),
      Row<CIsNumberFunctionPlugin>(0x8021103Fu, u"ISNUMBER", 1, -1, -1, u"expression",
                                   FunctionCategory::Information),
      Row<CIsRefFunctionPlugin>(0x80211040u, u"ISREF", 1, -1, -1, u"expression",
                                FunctionCategory::Information),
      Row<CIsTextFunctionPlugin>(0x80211041u, u"ISTEXT", 1, -1, -1, u"expression",
                                 FunctionCategory::Information),
      Row<CNFunctionPlugin>(0x80211042u, u"N", 1, -1, -1, u"value", FunctionCategory::Information),
      Row<CTFunctionPlugin>(0x80211043u, u"T", 1, -1, -1, u"value", FunctionCategory::Text),
      Row<CIfFunctionPlugin>(0x80211044u, u"IF", 3, -1, -1, u"condition, trueValue, falseValue",
                             FunctionCategory::Logical),
      Row<CNotFunctionPlugin>(0x80211045u, u"NOT", 1, -1, -1, u"logical",
                              FunctionCategory::Logical),
      Row<CCountIfFunctionPlugin>(0x80211046u, u"COUNTIF", 2, -1, -1, u"x, criteria",
                                  FunctionCategory::Statistical),
      Row<CSumIfFunctionPlugin>(0x80211047u, u"SUMIF", -1, 2, 3,
                                u"range, criteria, &lt;sumRange&gt;",
                                FunctionCategory::Mathematical),
      Row<CConcatenateFunctionPlugin>(0x80211048u, u"CONCATENATE", -1, -1, -1, u"text1, text2, ...",
                                      FunctionCategory::Text),
      Row<CFindFunctionPlugin>(0x80211049u, u"FIND", -1, 2, 3,
                               u"searchText, text, &lt;startPosition&gt;", FunctionCategory::Text),
      Row<CLeftFunctionPlugin>(0x8021104Au, u"LEFT", -1, 1, 2, u"text, &lt;numChars&gt;",
                               FunctionCategory::Text),
      Row<CMidFunctionPlugin>(0x8021104Bu, u"MID", 3, -1, -1, u"text, startPosition, numChars",
                              FunctionCategory::Text),
      Row<CReplaceFunctionPlugin>(0x8021104Cu, u"REPLACE", 4, -1, -1,
                                  u"originalText, startPosition, numChars, replacementText",
                                  FunctionCategory::Text),
      Row<CReptFunctionPlugin>(0x8021104Du, u"REPT", 2, -1, -1, u"text, number",
                               FunctionCategory::Text),
      Row<CRightFunctionPlugin>(0x8021104Eu, u"RIGHT", -1, 1, 2, u"text, &lt;numChars&gt;",
                                FunctionCategory::Text),
      Row<CSearchFunctionPlugin>(0x8021104Fu, u"SEARCH", -1, 2, 3,
                                 u"searchText, text, &lt;startPosition&gt;",
                                 FunctionCategory::Text),
      Row<CSubstituteFunctionPlugin>(0x80211050u, u"SUBSTITUTE", -1, 3, 4,
                                     u"text, oldText, newText, &lt;instance&gt;",
                                     FunctionCategory::Text),
      Row<CDateFunctionPlugin>(0x80211051u, u"DATE", 3, -1, -1, u"year, month, day",
                               FunctionCategory::DateTime),
      Row<CDayFunctionPlugin>(0x80211052u, u"DAY", 1, -1, -1, u"date", FunctionCategory::DateTime),
      Row<CHourFunctionPlugin>(0x80211053u, u"HOUR", 1, -1, -1, u"time",
                               FunctionCategory::DateTime),
      Row<CMinuteFunctionPlugin>(0x80211054u, u"MINUTE", 1, -1, -1, u"time",
                                 FunctionCategory::DateTime),
      Row<CMonthFunctionPlugin>(0x80211055u, u"MONTH", 1, -1, -1, u"date",
                                FunctionCategory::DateTime),
      Row<CSecondFunctionPlugin>(0x80211056u, u"SECOND", 1, -1, -1, u"time",
                                 FunctionCategory::DateTime),
      Row<CTimeFunctionPlugin>(0x80211057u, u"TIME", 3, -1, -1, u"hours, minute, seconds",
                               FunctionCategory::DateTime),
      Row<CWeekdayFunctionPlugin>(0x80211058u, u"WEEKDAY", -1, 1, 2, u"date, &lt;Type&gt;",
                                  FunctionCategory::DateTime),
      Row<CYearFunctionPlugin>(0x80211059u, u"YEAR", 1, -1, -1, u"date",
                               FunctionCategory::DateTime),
      Row<CParenthesisFunctionPlugin>(0x8021105Au, u"PARENTHESIS", 1, -1, -1, u"x",
                                      FunctionCategory::Internal),
      Row<CExactFunctionPlugin>(0x8021105Bu, u"EXACT", 2, -1, -1, u"x, y",
                                FunctionCategory::Logical),
      Row<CCosHFunctionPlugin>(0x8021105Cu, u"COSH", 1, -1, -1, u"x",
                               FunctionCategory::Mathematical),
      Row<CCeilingFunctionPlugin>(0x8021105Du, u"CEILING", 2, -1, -1, u"x, significance",
                                  FunctionCategory::Mathematical),
  }};
  static_assert(
      [] {
        for (size_t i = 0; i < kFunctionCount; ++i) {
          if (kTable[i].id != kFirstFunctionId + i) return false;
        }
        return true;
      }(),
      "rows in identifier order");
  return kTable;
}

const FunctionInfo* FindFunctionInfo(CAFId id) {
  if (id < kFirstFunctionId || id > kLastFunctionId) return nullptr;
  return &FunctionTable()[id - kFirstFunctionId];
}

const std::array<CAFId, kFunctionCount>& RegistrationOrder() {
  static const std::array<CAFId, kFunctionCount> kOrder = [] {
    std::array<CAFId, kFunctionCount> order{};
    size_t n = 0;
    auto add = [&](CAFId id) { order[n++] = id; };
    for (CAFId id = kFirstFunctionId; id <= 0x8021105Bu; ++id) {
      if (id == 0x80211002u) continue;  // TRUE goes after RAND
      add(id);
      if (id == 0x80211004u) add(0x80211002u);  // RAND, then TRUE
      if (id == 0x8021100Cu) add(0x8021105Cu);  // COS, then COSH
      if (id == 0x8021101Bu) add(0x8021105Du);  // FLOOR, then CEILING
    }
    return order;
  }();
  return kOrder;
}

}  // namespace sheet::formula
