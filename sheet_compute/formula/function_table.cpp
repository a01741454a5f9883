/*
 * Holds the catalogue of functions as a table built and checked at compile time. Each row ties an
 * identifier to its name, argument counts, hint, category and a creator for its plug-in class, and
 * the family is worked out from that class. Rows stand in identifier order, so a lookup is a
 * bounds check and an index. A second array, derived from the table, gives the order of
 * registration, in which a few functions move behind another one. Both arrays are constants that
 * last for the whole program, so the spans and pointers handed out stay valid.
 */
#include "formula/function_table.h"

#include <array>
#include <type_traits>
#include <utility>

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

// Turns a plug-in class into an ordinary function with one common signature, so that rows of
// different classes can hold their creators in the same field. Each class in the table gets its
// own instance of this template.
template <class Plugin>
Ptr<IFunctionPlugin> Create(const FunctionInfo& row) {
  // The plug-in class must be constructible from a FunctionInfo. CParenthesisFunctionPlugin, which
  // also has a default constructor, gets this one by inheriting the constructors of its base.
  return MakeRef<Plugin>(row);
}

// The family is the one whose base class the plug-in derives from.
template <class Plugin>
constexpr FunctionFamily FamilyOf() {
  // The tests run from top to bottom and the first matching base decides. If one family base ever
  // derived from another, the more derived one would have to be tested first, or its plug-ins
  // would be given the wider family. Because this is computed from the class, giving a plug-in
  // another family base changes its row without an edit to the table.
  if constexpr (std::is_base_of_v<CNoParameterFunctionPlugin, Plugin>) {
    return FunctionFamily::NoParameter;
  } else if constexpr (std::is_base_of_v<CSingleNumberFunctionPlugin, Plugin>) {
    return FunctionFamily::SingleNumber;
  } else if constexpr (std::is_base_of_v<CTwoNumberFunctionPlugin, Plugin>) {
    return FunctionFamily::TwoNumber;
  } else if constexpr (std::is_base_of_v<CSingleRangeFunctionPlugin, Plugin>) {
    return FunctionFamily::SingleRange;
  } else if constexpr (std::is_base_of_v<CSingleRangeIteratorFunctionPlugin, Plugin>) {
    // The walk over cells and plain values belongs to this base, so SUM, AND and COUNT would come
    // out as Aggregate only while they derive from it.
    return FunctionFamily::Aggregate;
  } else if constexpr (std::is_base_of_v<CSingleStringFunctionPlugin, Plugin>) {
    return FunctionFamily::SingleString;
  } else if constexpr (std::is_base_of_v<CExpressionFunctionPlugin, Plugin>) {
    return FunctionFamily::Expression;
  } else {
    // Reached only by a class with none of the bases above. The condition depends on Plugin, so it
    // is checked just for the classes that get this far, and a class that is no CFunctionPlugin at
    // all stops the build instead of being listed as Direct.
    static_assert(std::is_base_of_v<CFunctionPlugin, Plugin>);
    return FunctionFamily::Direct;
  }
}

// One function: its plug-in class and what the catalogue and the evaluator know of it.
template <class Plugin>
constexpr FunctionInfo Row(FunctionId id, std::u16string_view name, int32_t count, int32_t min,
                           int32_t max, std::u16string_view hint, FunctionCategory category) {
  // The values are matched to the fields of FunctionInfo by position, so this list must follow the
  // order in which the fields are declared. Storing the address of Create here is what makes the
  // compiler produce the creator for that class; no object is made until the pointer is called.
  return {ToCAFId(id), name, FamilyOf<Plugin>(), count, min, max, hint, category, &Create<Plugin>};
}

// The position of a row is its identifier minus kFirstFunctionId: FALSE is at 0, TRUE at 1 and
// RAND at 3. A new function therefore goes where its identifier puts it, not beside related names,
// which is why COSH and CEILING stand at the end. A fixed count leaves both bounds at -1, as in
// MID with 3, -1, -1. A varying count is -1 followed by its bounds, as in LOG with -1, 1, 2 for
// one or two arguments. CONCATENATE has -1 in all three places, since it has no limit.
constexpr auto kTable = std::to_array<FunctionInfo>({
    Row<CFalseFunctionPlugin>(FunctionId::False, u"FALSE", 0, -1, -1, u"",
                              FunctionCategory::Logical),
    Row<CTrueFunctionPlugin>(FunctionId::True, u"TRUE", 0, -1, -1, u"", FunctionCategory::Logical),
    Row<CPiFunctionPlugin>(FunctionId::Pi, u"PI", 0, -1, -1, u"", FunctionCategory::Mathematical),
    Row<CRandFunctionPlugin>(FunctionId::Rand, u"RAND", 0, -1, -1, u"",
                             FunctionCategory::Mathematical),
    Row<CAbsFunctionPlugin>(FunctionId::Abs, u"ABS", 1, -1, -1, u"x",
                            FunctionCategory::Mathematical),
    Row<CACosFunctionPlugin>(FunctionId::Acos, u"ACOS", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CACosHFunctionPlugin>(FunctionId::Acosh, u"ACOSH", 1, -1, -1, u"x",
                              FunctionCategory::Mathematical),
    Row<CASinFunctionPlugin>(FunctionId::Asin, u"ASIN", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CASinHFunctionPlugin>(FunctionId::Asinh, u"ASINH", 1, -1, -1, u"x",
                              FunctionCategory::Mathematical),
    Row<CATanFunctionPlugin>(FunctionId::Atan, u"ATAN", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CATanHFunctionPlugin>(FunctionId::Atanh, u"ATANH", 1, -1, -1, u"x",
                              FunctionCategory::Mathematical),
    Row<CCosFunctionPlugin>(FunctionId::Cos, u"COS", 1, -1, -1, u"x",
                            FunctionCategory::Mathematical),
    Row<CEvenFunctionPlugin>(FunctionId::Even, u"EVEN", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CExpFunctionPlugin>(FunctionId::Exp, u"EXP", 1, -1, -1, u"x",
                            FunctionCategory::Mathematical),
    Row<CFactFunctionPlugin>(FunctionId::Fact, u"FACT", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CIntFunctionPlugin>(FunctionId::Int, u"INT", 1, -1, -1, u"x",
                            FunctionCategory::Mathematical),
    Row<CLnFunctionPlugin>(FunctionId::Ln, u"LN", 1, -1, -1, u"x", FunctionCategory::Mathematical),
    Row<CLog10FunctionPlugin>(FunctionId::Log10, u"LOG10", 1, -1, -1, u"x",
                              FunctionCategory::Mathematical),
    Row<COddFunctionPlugin>(FunctionId::Odd, u"ODD", 1, -1, -1, u"x",
                            FunctionCategory::Mathematical),
    Row<CSignFunctionPlugin>(FunctionId::Sign, u"SIGN", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CSinFunctionPlugin>(FunctionId::Sin, u"SIN", 1, -1, -1, u"x",
                            FunctionCategory::Mathematical),
    Row<CSinHFunctionPlugin>(FunctionId::Sinh, u"SINH", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CSqrtFunctionPlugin>(FunctionId::Sqrt, u"SQRT", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CTanFunctionPlugin>(FunctionId::Tan, u"TAN", 1, -1, -1, u"x",
                            FunctionCategory::Mathematical),
    Row<CTanHFunctionPlugin>(FunctionId::Tanh, u"TANH", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CAtan2FunctionPlugin>(FunctionId::Atan2, u"ATAN2", 2, -1, -1, u"x, y",
                              FunctionCategory::Mathematical),
    Row<CFloorFunctionPlugin>(FunctionId::Floor, u"FLOOR", 2, -1, -1, u"x, significance",
                              FunctionCategory::Mathematical),
    Row<CModFunctionPlugin>(FunctionId::Mod, u"MOD", 2, -1, -1, u"x, divisor",
                            FunctionCategory::Mathematical),
    Row<CLogFunctionPlugin>(FunctionId::Log, u"LOG", -1, 1, 2, u"x, &lt;base&gt;",
                            FunctionCategory::Mathematical),
    Row<CRoundFunctionPlugin>(FunctionId::Round, u"ROUND", 2, -1, -1, u"x, numberOfDigits",
                              FunctionCategory::Mathematical),
    Row<CRoundDownFunctionPlugin>(FunctionId::RoundDown, u"ROUNDDOWN", 2, -1, -1,
                                  u"x, numberOfDigits", FunctionCategory::Mathematical),
    Row<CRoundUpFunctionPlugin>(FunctionId::RoundUp, u"ROUNDUP", 2, -1, -1, u"x, numberOfDigits",
                                FunctionCategory::Mathematical),
    Row<CColumnFunctionPlugin>(FunctionId::Column, u"COLUMN", 1, -1, -1, u"reference",
                               FunctionCategory::Reference),
    Row<CColumnsFunctionPlugin>(FunctionId::Columns, u"COLUMNS", 1, -1, -1, u"range",
                                FunctionCategory::Reference),
    Row<CIsBlankFunctionPlugin>(FunctionId::IsBlank, u"ISBLANK", 1, -1, -1, u"reference",
                                FunctionCategory::Information),
    Row<CRowFunctionPlugin>(FunctionId::Row, u"ROW", 1, -1, -1, u"reference",
                            FunctionCategory::Reference),
    Row<CRowsFunctionPlugin>(FunctionId::Rows, u"ROWS", 1, -1, -1, u"range",
                             FunctionCategory::Reference),
    Row<CLenFunctionPlugin>(FunctionId::Len, u"LEN", 1, -1, -1, u"text", FunctionCategory::Text),
    Row<CLowerFunctionPlugin>(FunctionId::Lower, u"LOWER", 1, -1, -1, u"text",
                              FunctionCategory::Text),
    Row<CProperFunctionPlugin>(FunctionId::Proper, u"PROPER", 1, -1, -1, u"text",
                               FunctionCategory::Text),
    Row<CTrimFunctionPlugin>(FunctionId::Trim, u"TRIM", 1, -1, -1, u"text", FunctionCategory::Text),
    Row<CUpperFunctionPlugin>(FunctionId::Upper, u"UPPER", 1, -1, -1, u"text",
                              FunctionCategory::Text),
    Row<CValueFunctionPlugin>(FunctionId::Value, u"VALUE", 1, -1, -1, u"text",
                              FunctionCategory::Text),
    Row<CAndFunctionPlugin>(FunctionId::And, u"AND", 1, -1, -1, u"logicalList",
                            FunctionCategory::Logical),
    Row<CAverageFunctionPlugin>(FunctionId::Average, u"AVERAGE", 1, -1, -1, u"numberList",
                                FunctionCategory::Statistical),
    Row<CCountFunctionPlugin>(FunctionId::Count, u"COUNT", 1, -1, -1, u"valueList",
                              FunctionCategory::Statistical),
    Row<CCountAFunctionPlugin>(FunctionId::CountA, u"COUNTA", 1, -1, -1, u"expressionList",
                               FunctionCategory::Statistical),
    Row<CMaxFunctionPlugin>(FunctionId::Max, u"MAX", 1, -1, -1, u"numberList",
                            FunctionCategory::Statistical),
    Row<CMinFunctionPlugin>(FunctionId::Min, u"MIN", 1, -1, -1, u"numberList",
                            FunctionCategory::Statistical),
    Row<COrFunctionPlugin>(FunctionId::Or, u"OR", 1, -1, -1, u"logicalList",
                           FunctionCategory::Logical),
    Row<CProductFunctionPlugin>(FunctionId::Product, u"PRODUCT", 1, -1, -1, u"numberList",
                                FunctionCategory::Mathematical),
    Row<CStDevFunctionPlugin>(FunctionId::StDev, u"STDEV", 1, -1, -1, u"numberList",
                              FunctionCategory::Statistical),
    Row<CStDevPFunctionPlugin>(FunctionId::StDevP, u"STDEVP", 1, -1, -1, u"numberList",
                               FunctionCategory::Statistical),
    Row<CSumFunctionPlugin>(FunctionId::Sum, u"SUM", 1, -1, -1, u"numberList",
                            FunctionCategory::Mathematical),
    Row<CSumSqFunctionPlugin>(FunctionId::SumSq, u"SUMSQ", 1, -1, -1, u"numberList",
                              FunctionCategory::Mathematical),
    Row<CVarFunctionPlugin>(FunctionId::Var, u"VAR", 1, -1, -1, u"numberList",
                            FunctionCategory::Statistical),
    Row<CVarPFunctionPlugin>(FunctionId::VarP, u"VARP", 1, -1, -1, u"numberList",
                             FunctionCategory::Statistical),
    Row<CIsErrFunctionPlugin>(FunctionId::IsErr, u"ISERR", 1, -1, -1, u"expression",
                              FunctionCategory::Information),
    Row<CIsErrorFunctionPlugin>(FunctionId::IsError, u"ISERROR", 1, -1, -1, u"expression",
                                FunctionCategory::Information),
    Row<CIsNAFunctionPlugin>(FunctionId::IsNA, u"ISNA", 1, -1, -1, u"expression",
                             FunctionCategory::Information),
    Row<CIsLogicalFunctionPlugin>(FunctionId::IsLogical, u"ISLOGICAL", 1, -1, -1, u"expression",
                                  FunctionCategory::Information),
    Row<CIsNonTextFunctionPlugin>(FunctionId::IsNonText, u"ISNONTEXT", 1, -1, -1, u"expression",
                                  FunctionCategory::Information),
    Row<CIsNumberFunctionPlugin>(FunctionId::IsNumber, u"ISNUMBER", 1, -1, -1, u"expression",
                                 FunctionCategory::Information),
    Row<CIsRefFunctionPlugin>(FunctionId::IsRef, u"ISREF", 1, -1, -1, u"expression",
                              FunctionCategory::Information),
    Row<CIsTextFunctionPlugin>(FunctionId::IsText, u"ISTEXT", 1, -1, -1, u"expression",
                               FunctionCategory::Information),
    Row<CNFunctionPlugin>(FunctionId::N, u"N", 1, -1, -1, u"value", FunctionCategory::Information),
    Row<CTFunctionPlugin>(FunctionId::T, u"T", 1, -1, -1, u"value", FunctionCategory::Text),
    Row<CIfFunctionPlugin>(FunctionId::If, u"IF", 3, -1, -1, u"condition, trueValue, falseValue",
                           FunctionCategory::Logical),
    Row<CNotFunctionPlugin>(FunctionId::Not, u"NOT", 1, -1, -1, u"logical",
                            FunctionCategory::Logical),
    Row<CCountIfFunctionPlugin>(FunctionId::CountIf, u"COUNTIF", 2, -1, -1, u"x, criteria",
                                FunctionCategory::Statistical),
    Row<CSumIfFunctionPlugin>(FunctionId::SumIf, u"SUMIF", -1, 2, 3,
                              u"range, criteria, &lt;sumRange&gt;", FunctionCategory::Mathematical),
    Row<CConcatenateFunctionPlugin>(FunctionId::Concatenate, u"CONCATENATE", -1, -1, -1,
                                    u"text1, text2, ...", FunctionCategory::Text),
    Row<CFindFunctionPlugin>(FunctionId::Find, u"FIND", -1, 2, 3,
                             u"searchText, text, &lt;startPosition&gt;", FunctionCategory::Text),
    Row<CLeftFunctionPlugin>(FunctionId::Left, u"LEFT", -1, 1, 2, u"text, &lt;numChars&gt;",
                             FunctionCategory::Text),
    Row<CMidFunctionPlugin>(FunctionId::Mid, u"MID", 3, -1, -1, u"text, startPosition, numChars",
                            FunctionCategory::Text),
    Row<CReplaceFunctionPlugin>(FunctionId::Replace, u"REPLACE", 4, -1, -1,
                                u"originalText, startPosition, numChars, replacementText",
                                FunctionCategory::Text),
    Row<CReptFunctionPlugin>(FunctionId::Rept, u"REPT", 2, -1, -1, u"text, number",
                             FunctionCategory::Text),
    Row<CRightFunctionPlugin>(FunctionId::Right, u"RIGHT", -1, 1, 2, u"text, &lt;numChars&gt;",
                              FunctionCategory::Text),
    Row<CSearchFunctionPlugin>(FunctionId::Search, u"SEARCH", -1, 2, 3,
                               u"searchText, text, &lt;startPosition&gt;", FunctionCategory::Text),
    Row<CSubstituteFunctionPlugin>(FunctionId::Substitute, u"SUBSTITUTE", -1, 3, 4,
                                   u"text, oldText, newText, &lt;instance&gt;",
                                   FunctionCategory::Text),
    Row<CDateFunctionPlugin>(FunctionId::Date, u"DATE", 3, -1, -1, u"year, month, day",
                             FunctionCategory::DateTime),
    Row<CDayFunctionPlugin>(FunctionId::Day, u"DAY", 1, -1, -1, u"date",
                            FunctionCategory::DateTime),
    Row<CHourFunctionPlugin>(FunctionId::Hour, u"HOUR", 1, -1, -1, u"time",
                             FunctionCategory::DateTime),
    Row<CMinuteFunctionPlugin>(FunctionId::Minute, u"MINUTE", 1, -1, -1, u"time",
                               FunctionCategory::DateTime),
    Row<CMonthFunctionPlugin>(FunctionId::Month, u"MONTH", 1, -1, -1, u"date",
                              FunctionCategory::DateTime),
    Row<CSecondFunctionPlugin>(FunctionId::Second, u"SECOND", 1, -1, -1, u"time",
                               FunctionCategory::DateTime),
    Row<CTimeFunctionPlugin>(FunctionId::Time, u"TIME", 3, -1, -1, u"hours, minute, seconds",
                             FunctionCategory::DateTime),
    Row<CWeekdayFunctionPlugin>(FunctionId::Weekday, u"WEEKDAY", -1, 1, 2, u"date, &lt;Type&gt;",
                                FunctionCategory::DateTime),
    Row<CYearFunctionPlugin>(FunctionId::Year, u"YEAR", 1, -1, -1, u"date",
                             FunctionCategory::DateTime),
    Row<CParenthesisFunctionPlugin>(FunctionId::Parenthesis, u"PARENTHESIS", 1, -1, -1, u"x",
                                    FunctionCategory::Internal),
    Row<CExactFunctionPlugin>(FunctionId::Exact, u"EXACT", 2, -1, -1, u"x, y",
                              FunctionCategory::Logical),
    Row<CCosHFunctionPlugin>(FunctionId::Cosh, u"COSH", 1, -1, -1, u"x",
                             FunctionCategory::Mathematical),
    Row<CCeilingFunctionPlugin>(FunctionId::Ceiling, u"CEILING", 2, -1, -1, u"x, significance",
                                FunctionCategory::Mathematical),
});

// FindFunctionInfo indexes the table without comparing the identifier of the row it finds, so this
// check is what makes its answer right. Two swapped rows, a repeated identifier or a gap would
// otherwise return the data and creator of a different function.
static_assert(
    [] {
      for (size_t i = 0; i < kTable.size(); ++i) {
        // Row i must carry the first identifier plus i. If the row at 2 were removed, RAND would
        // slide from 3 to 2 and fail here, and the build would stop.
        if (kTable[i].id != kFirstFunctionId + i) return false;
      }
      return true;
    }(),
    "rows in identifier order, without gaps");

// Functions that the engine registers right after another one rather than in identifier order:
// {function, the function it follows}.
constexpr std::pair<FunctionId, FunctionId> kRegisteredAfter[] = {
    {FunctionId::True, FunctionId::Rand},
    {FunctionId::Cosh, FunctionId::Cos},
    {FunctionId::Ceiling, FunctionId::Floor},
};

// Tells whether a function is placed by kRegisteredAfter. Only the first member of each pair
// counts: COSH gives true, while COS, which merely has COSH behind it, gives false and keeps its
// own turn.
constexpr bool RegisteredAfterAnother(CAFId id) {
  for (const auto& [function, after] : kRegisteredAfter) {
    if (ToCAFId(function) == id) return true;
  }
  return false;
}

// Walks the table in identifier order, leaves out the moved functions and puts each of them
// directly behind the function it follows. The start FALSE, TRUE, PI, RAND, ABS becomes FALSE, PI,
// RAND, TRUE, ABS, and further on COSH comes between COS and EVEN.
constexpr auto kRegistrationOrder = [] {
  // As long as the table, since moving functions changes neither their number nor their identity.
  // The braces set the slots to zero, as a constant expression may not read an element that was
  // never set.
  std::array<CAFId, kTable.size()> order{};
  size_t n = 0;
  for (const FunctionInfo& row : kTable) {
    // A moved function is skipped together with the inner loop below, so it cannot be the one that
    // another function follows. Such a follower would never be placed, and the check after this
    // array would fail.
    if (RegisteredAfterAnother(row.id)) continue;
    order[n++] = row.id;
    // The whole list is searched for every row, so several functions may follow the same one; they
    // are then registered in the order of their pairs.
    for (const auto& [function, after] : kRegisteredAfter) {
      if (ToCAFId(after) == row.id) order[n++] = ToCAFId(function);
    }
  }
  return order;
}();

// Proves that the order is a rearrangement of the table. Both have the same length, so when each
// row's identifier occurs exactly once, no slot is left over for a zero or for an identifier that
// has no row.
static_assert(
    [] {
      for (const FunctionInfo& row : kTable) {
        size_t times = 0;
        for (CAFId id : kRegistrationOrder) times += id == row.id ? 1 : 0;
        // A count of 0 means that a function was skipped and never put back, for example because
        // the one it follows is itself moved. A count of 2 or more means that it was placed again,
        // as two pairs for the same function could do.
        if (times != 1) return false;
      }
      return true;
    }(),
    "every function registered once");

}  // namespace

// Gives the rows in identifier order, not in the order of registration. The span refers to the
// table itself, so a caller may keep it or pointers to its rows.
std::span<const FunctionInfo> FunctionTable() { return kTable; }

// Finds a row in constant time. CreateFunctionPlugin relies on the null result to answer null
// itself for an identifier outside the table.
const FunctionInfo* FindFunctionInfo(CAFId id) {
  // The lower bound is tested first, so the difference is taken only for identifiers that are not
  // below the first one. That difference is the row position: the first identifier gives 0, the
  // last row gives size - 1, and an identifier one further gives size and is refused.
  if (id < kFirstFunctionId || id - kFirstFunctionId >= kTable.size()) return nullptr;
  return &kTable[id - kFirstFunctionId];
}

// Holds identifiers and not rows. Each of them is known to be in the table, so passing one to
// FindFunctionInfo gives a row and never null.
std::span<const CAFId> RegistrationOrder() { return kRegistrationOrder; }

}  // namespace sheet::formula
