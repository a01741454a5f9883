// Every row of the function table creates a plug-in that answers the row's identity, the
// registry creates the table's plug-ins, and the identifiers keep their stored values.
#include "formula/function_table.h"

#include <gtest/gtest.h>

#include <iterator>

#include "formula/function_plugins.h"
#include "sheet/function_test_support.h"

namespace sheet::formula::functions {
namespace {

// Calls each row's creator directly, without the registry, and holds the plug-in's answers against
// the fields of the same row, so a class that answers for another row shows up here.
TEST(FunctionTableTest, EveryRowCreatesAPluginOfItsOwn) {
  for (const FunctionInfo& info : FunctionTable()) {
    // Asserted, because the next lines call through the creator and the plug-in; the comparisons
    // further down only expect, so one run lists every field that differs.
    ASSERT_TRUE(info.create) << testing::Ascii(info.name);
    Ptr<IFunctionPlugin> plugin = info.create(info);
    ASSERT_TRUE(plugin) << testing::Ascii(info.name);
    EXPECT_EQ(plugin->GetId(), info.id);
    EXPECT_EQ(plugin->GetName(), info.name);
    // The parenthesis row is the one exception: its display name departs from its name, while for
    // every other row the two must agree.
    EXPECT_EQ(plugin->GetDisplayName(), info.id == kParenthesisId ? u"" : info.name);
    EXPECT_EQ(plugin->GetArgumentCount(), info.count);
    EXPECT_EQ(plugin->GetMinArguments(), info.min);
    EXPECT_EQ(plugin->GetMaxArguments(), info.max);
    EXPECT_EQ(plugin->GetArgumentHint(), info.hint);
    EXPECT_EQ(plugin->GetCategory(), static_cast<int32_t>(info.category));
    EXPECT_EQ(plugin->IsAggregate(), info.family == FunctionFamily::Aggregate)
        << testing::Ascii(info.name);
  }
}

// Looks plug-ins up by identifier, as opposed to the creators above. Evaluate gets a null context
// and no arguments, so each plug-in has to turn such a call down or answer it without touching the
// context; COUNTIF, for one, returns on its argument count first.
TEST(FunctionTableTest, TheRegistryCreatesTheTablesPlugins) {
  for (const FunctionInfo& info : FunctionTable()) {
    Ptr<IFunctionPlugin> plugin = CreateFunctionPlugin(info.id);
    ASSERT_TRUE(plugin) << testing::Ascii(info.name);
    EXPECT_EQ(plugin->GetId(), info.id);
    FormulaValue result;
    ArgumentList none;
    // Every plug-in computes: none answers "#FUNC!", the status of an unknown function.
    EXPECT_NE(plugin->Evaluate(nullptr, testing::kFormulaCell, result, none),
              EErrorValue::ErrorFunc)
        << testing::Ascii(info.name);
    plugin->ResetState();
  }
  // Both edges of the identifier range: the value just below the first row and the one just past
  // the last must give null, not a neighbouring row.
  EXPECT_FALSE(CreateFunctionPlugin(kNoFunctionId));
  EXPECT_FALSE(CreateFunctionPlugin(kFirstFunctionId + FunctionTable().size()));
}

// Stored formula texts name a function by its identifier in decimal: these values never change.
TEST(FunctionTableTest, IdentifiersKeepTheirStoredValues) {
  // The position gives the identifier: TRUE at index 1 is 2149650434 and CEILING at index 92 is
  // 2149650525. A new name goes at the end, since an insertion would shift the expected identifier
  // of every later name.
  static constexpr const char* kNamesInIdentifierOrder[] = {
      "FALSE", "TRUE",        "PI",         "RAND",    "ABS",       "ACOS",        "ACOSH",
      "ASIN",  "ASINH",       "ATAN",       "ATANH",   "COS",       "EVEN",        "EXP",
      "FACT",  "INT",         "LN",         "LOG10",   "ODD",       "SIGN",        "SIN",
      "SINH",  "SQRT",        "TAN",        "TANH",    "ATAN2",     "FLOOR",       "MOD",
      "LOG",   "ROUND",       "ROUNDDOWN",  "ROUNDUP", "COLUMN",    "COLUMNS",     "ISBLANK",
      "ROW",   "ROWS",        "LEN",        "LOWER",   "PROPER",    "TRIM",        "UPPER",
      "VALUE", "AND",         "AVERAGE",    "COUNT",   "COUNTA",    "MAX",         "MIN",
      "OR",    "PRODUCT",     "STDEV",      "STDEVP",  "SUM",       "SUMSQ",       "VAR",
      "VARP",  "ISERR",       "ISERROR",    "ISNA",    "ISLOGICAL", "ISNONTEXT",   "ISNUMBER",
      "ISREF", "ISTEXT",      "N",          "T",       "IF",        "NOT",         "COUNTIF",
      "SUMIF", "CONCATENATE", "FIND",       "LEFT",    "MID",       "REPLACE",     "REPT",
      "RIGHT", "SEARCH",      "SUBSTITUTE", "DATE",    "DAY",       "HOUR",        "MINUTE",
      "MONTH", "SECOND",      "TIME",       "WEEKDAY", "YEAR",      "PARENTHESIS", "EXACT",
      "COSH",  "CEILING"};
  static_assert(std::size(kNamesInIdentifierOrder) == 93);
  ASSERT_EQ(FunctionTable().size(), std::size(kNamesInIdentifierOrder));
  // Written as a number and not through the constants, so that a changed constant fails here
  // instead of moving both sides of the comparison.
  EXPECT_EQ(kNoFunctionId, 2149650432u);
  for (uint32_t i = 0; i < std::size(kNamesInIdentifierOrder); ++i) {
    const FunctionInfo* info = FindFunctionInfo(2149650433u + i);
    ASSERT_TRUE(info) << i;
    EXPECT_EQ(info->id, 2149650433u + i);
    EXPECT_EQ(testing::Ascii(info->name), kNamesInIdentifierOrder[i]) << 2149650433u + i;
  }
  EXPECT_FALSE(FindFunctionInfo(2149650433u + std::size(kNamesInIdentifierOrder)));
}

}  // namespace
}  // namespace sheet::formula::functions
