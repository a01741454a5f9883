// Every row of the function table creates a plug-in that answers the row's identity, and the
// registry creates the table's plug-ins.
#include "formula/function_table.h"

#include <gtest/gtest.h>

#include "formula/function_plugins.h"
#include "formula/functions/function_test_support.h"

namespace sheet::formula::functions {
namespace {

TEST(FunctionTableTest, EveryRowCreatesAPluginOfItsOwn) {
  for (const FunctionInfo& info : FunctionTable()) {
    ASSERT_TRUE(info.create) << testing::Ascii(info.name);
    Ptr<IFunctionPlugin> plugin = info.create(info);
    ASSERT_TRUE(plugin) << testing::Ascii(info.name);
    EXPECT_EQ(plugin->GetId(), info.id);
    EXPECT_EQ(plugin->GetName(), info.name);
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
  EXPECT_FALSE(CreateFunctionPlugin(kNoFunctionId));
  EXPECT_FALSE(CreateFunctionPlugin(kLastFunctionId + 1));
}

}  // namespace
}  // namespace sheet::formula::functions
