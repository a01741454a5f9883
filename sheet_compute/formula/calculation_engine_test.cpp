/*
 * Unit tests of the formula engine, run against a fake formula context. They pin down the function
 * registry (its order, its lookups by name, identifier and stored form, and how duplicates are
 * treated), the XML catalogue built from it, the compile operation with its status and kept text,
 * and the store that maps formula ids to compiled formulas. Expected values are mostly spelled out
 * as literals, so a change to the function table has to be repeated here.
 */
#include "formula/calculation_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formula/function_plugins.h"
#include "formula/function_table.h"
#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::Ascii;
using testing::FakeFormulaContext;
using testing::U16;

// Each test gets an engine and a context of its own, so a plug-in registered in one test is not
// seen by the next.
class CalculationEngineTest : public ::testing::Test {
 protected:
  // Both members are already built when this body runs. The engine only borrows the context, so
  // context_ is declared first and is destroyed after engine_.
  CalculationEngineTest() { engine_->Update(&context_); }
  FakeFormulaContext context_;
  Ptr<CCalculationEngine> engine_ = MakeRef<CCalculationEngine>();
};

// The order matters beyond this list, because the catalogue walks the same deque and its test
// finds lines by position.
TEST_F(CalculationEngineTest, RegistersTheFunctionsInTheirFixedOrder) {
  // The adjacent literals join into one string, so each line but the last ends with a space. The
  // list holds 93 names.
  const char* expected =
      "FALSE PI RAND TRUE ABS ACOS ACOSH ASIN ASINH ATAN ATANH COS COSH EVEN EXP FACT INT LN "
      "LOG10 ODD SIGN SIN SINH SQRT TAN TANH ATAN2 FLOOR CEILING MOD LOG ROUND ROUNDDOWN ROUNDUP "
      "COLUMN COLUMNS ISBLANK ROW ROWS LEN LOWER PROPER TRIM UPPER VALUE AND AVERAGE COUNT "
      "COUNTA MAX MIN OR PRODUCT STDEV STDEVP SUM SUMSQ VAR VARP ISERR ISERROR ISNA ISLOGICAL "
      "ISNONTEXT ISNUMBER ISREF ISTEXT N T IF NOT COUNTIF SUMIF CONCATENATE FIND LEFT MID REPLACE "
      "REPT RIGHT SEARCH SUBSTITUTE DATE DAY HOUR MINUTE MONTH SECOND TIME WEEKDAY YEAR "
      "PARENTHESIS EXACT";
  std::string names;
  for (const auto& plugin : engine_->Functions()) {
    if (!names.empty()) names += ' ';
    names += Ascii(plugin->GetName());
  }
  EXPECT_EQ(names, expected);
}

// Checks that the name map and the identifier table lead to the same plug-in object, not merely to
// equal ones.
TEST_F(CalculationEngineTest, EveryFunctionAnswersAsItsTableRow) {
  ASSERT_EQ(engine_->Functions().size(), FunctionTable().size());
  for (const FunctionInfo& row : FunctionTable()) {
    Ptr<IFunctionPlugin> byName = engine_->FindFunction(row.name);
    Ptr<IFunctionPlugin> byId = engine_->FindFunctionById(row.id);
    ASSERT_TRUE(byName) << Ascii(row.name);
    EXPECT_EQ(byName, byId) << Ascii(row.name);
    EXPECT_EQ(byName->GetId(), row.id);
    EXPECT_EQ(byName->GetArgumentCount(), row.count) << Ascii(row.name);
    EXPECT_EQ(byName->GetMinArguments(), row.min) << Ascii(row.name);
    EXPECT_EQ(byName->GetMaxArguments(), row.max) << Ascii(row.name);
    EXPECT_EQ(byName->GetArgumentHint(), row.hint) << Ascii(row.name);
    EXPECT_EQ(byName->GetCategory(), static_cast<int32_t>(row.category)) << Ascii(row.name);
    EXPECT_EQ(byName->IsAggregate(), row.family == FunctionFamily::Aggregate) << Ascii(row.name);
    // The parenthesis function is found by its name like the others, but displays as empty text.
    EXPECT_EQ(byName->GetDisplayName(), row.id == kParenthesisId ? u"" : row.name);
  }
  // A few rows spelled out, so that a shifted table cannot pass unnoticed.
  EXPECT_EQ(Ascii(engine_->FindFunctionById(0x80211005u)->GetName()), "ABS");
  // Identifiers count up from kNoFunctionId, 0x80211000: 0x8021105C is number 92, and CEILING is
  // number 93, the last one.
  EXPECT_EQ(Ascii(engine_->FindFunctionById(0x8021105Cu)->GetName()), "COSH");
  EXPECT_EQ(Ascii(engine_->FindFunctionById(0x8021105Du)->GetName()), "CEILING");
  EXPECT_EQ(Ascii(engine_->FindFunction(u"SUMIF")->GetArgumentHint()),
            "range, criteria, &lt;sumRange&gt;");
  EXPECT_EQ(engine_->FindFunction(u"CONCATENATE")->GetMaxArguments(), -1);
}

// A name of the form FUNC[n] is looked up by number: 2149650437 is 0x80211005, hence ABS. With no
// digits the number reads as 0, and one beyond 32 bits is held at UINT32_MAX; neither matches a
// function. A trailing "x" makes the text an ordinary name, which is not registered.
TEST_F(CalculationEngineTest, FindsFunctionsByExactNameOrStoredForm) {
  struct {
    const char16_t* name;
    const char* found;
  } rows[] = {
      {u"ABS", "ABS"},
      {u"abs", ""},
      {u"FUNC[2149650437]", "ABS"},
      {u"FUNC[2149650522]", "PARENTHESIS"},
      {u"FUNC[5]", ""},
      {u"FUNC[]", ""},
      {u"FUNC[2149650437]x", ""},
      {u"FUNC[99999999999999]", ""},
      {u"NOSUCH", ""},
  };
  for (const auto& row : rows) {
    Ptr<IFunctionPlugin> plugin = engine_->FindFunction(row.name);
    EXPECT_EQ(plugin ? Ascii(plugin->GetName()) : "", row.found) << Ascii(row.name);
  }
  // kNoFunctionId has a slot in the identifier table, but no function fills it. The next
  // identifier, number 94, lies just past the table's end and is sought in the overflow map
  // instead.
  EXPECT_FALSE(engine_->FindFunctionById(kNoFunctionId));
  EXPECT_FALSE(engine_->FindFunctionById(0x8021105Eu));
}

TEST_F(CalculationEngineTest, DuplicateNamesAreRefusedOnlyWhenAsked) {
  EXPECT_EQ(engine_->RegisterFunction(CreateFunctionPlugin(0x80211005u), true),
            EErrorValue::DuplicateFunction);
  EXPECT_EQ(engine_->Functions().size(), FunctionTable().size());
  Ptr<IFunctionPlugin> first = engine_->FindFunction(u"ABS");
  // Without the refusal the second ABS is still appended to the function list, but the name and
  // identifier entries already taken stay with the first.
  EXPECT_EQ(engine_->RegisterFunction(CreateFunctionPlugin(0x80211005u), false),
            EErrorValue::NoError);
  EXPECT_EQ(engine_->Functions().size(), FunctionTable().size() + 1);
  EXPECT_EQ(engine_->FindFunction(u"ABS"), first);  // the first registered one wins
  EXPECT_EQ(engine_->FindFunctionById(0x80211005u), first);
}

TEST_F(CalculationEngineTest, CatalogueListsEveryFunctionButTheInternalOne) {
  const std::string xml = Ascii(engine_->GetFunctionCatalogueXml());
  std::vector<std::string> lines;
  size_t start = 0;
  // Collects only text that a newline ends, so start reaches the end of the string only when
  // nothing follows the last newline.
  for (size_t end; (end = xml.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(xml.substr(start, end - start));
  }
  EXPECT_EQ(start, xml.size());  // every line ends with a newline
  // 92 functions, plus the XML declaration and the opening and closing node lines.
  ASSERT_EQ(lines.size(), 92u + 3u);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\"?>");
  EXPECT_EQ(lines[1], "<node name=\"items\">");
  // The id is the identifier less kNoFunctionId. The two spaces come from an empty argument hint
  // between "( " and " )".
  EXPECT_EQ(lines[2], "<node id=\"1\" categoryid=\"3\" name=\"FALSE(  )\" hint=\"\" />");
  // TRUE is registered fourth, so it stands at index 2 + 3 = 5 although its id is 2.
  EXPECT_EQ(lines[5], "<node id=\"2\" categoryid=\"3\" name=\"TRUE(  )\" hint=\"\" />");
  EXPECT_EQ(lines[6], "<node id=\"5\" categoryid=\"5\" name=\"ABS( x )\" hint=\"\" />");
  EXPECT_EQ(lines.back(), "</node>");
  EXPECT_EQ(xml.find("PARENTHESIS"), std::string::npos);
  EXPECT_NE(xml.find("<node id=\"93\" categoryid=\"5\" name=\"CEILING( x, significance )\""),
            std::string::npos);
  // The catalogue appends hints as they are, so the table must already hold them escaped for XML.
  EXPECT_NE(xml.find("name=\"LOG( x, &lt;base&gt; )\""), std::string::npos);
}

// The formula object is created before parsing, so the caller gets one on failure too, and it
// still displays the text that was typed.
TEST_F(CalculationEngineTest, CompileHandsOutTheParseErrorWithTheStatus) {
  struct {
    const char16_t* text;
    EErrorValue status;
    const char* display;
  } rows[] = {
      {u"=1+2", EErrorValue::NoError, "=1+2"},
      {u"=NOSUCH(1)", EErrorValue::ErrorFunc, "=NOSUCH(1)"},
      {u"=ABS(1,2)", EErrorValue::ErrorNA, "=ABS(1,2)"},
      {u"=1 2", EErrorValue::ErrorForm, "=1 2"},  // parses, but does not render
      {u"=2*-3", EErrorValue::ErrorForm, "=2*-3"},
      {u"", EErrorValue::ErrorForm, "="},
  };
  for (const auto& row : rows) {
    Ptr<CFormulaRep> formula;
    EXPECT_EQ(engine_->CompileFormula(row.text, {0, 0, 0}, formula, false), row.status)
        << Ascii(row.text);
    ASSERT_TRUE(formula);
    EXPECT_EQ(formula->GetParseError(), row.status) << Ascii(row.text);
    EXPECT_EQ(Ascii(formula->GetFormulaText({0, 0, 0})), row.display) << Ascii(row.text);
    // A compiled formula keeps the stored text it rendered; a failed one keeps none.
    EXPECT_EQ(formula->KeptStoredText() != nullptr, row.status == EErrorValue::NoError)
        << Ascii(row.text);
  }
}

TEST_F(CalculationEngineTest, CompiledFormulaKeepsItsStoredTextUntilParsedAgain) {
  Ptr<CFormulaRep> formula;
  ASSERT_EQ(engine_->CompileFormula(u"=SUM(B1:B3,2.5)*A1", {0, 4, 4}, formula, false),
            EErrorValue::NoError);
  const std::u16string* kept = formula->KeptStoredText();
  ASSERT_NE(kept, nullptr);
  // The kept text is the stored form (independent of any cell), and reads back unchanged.
  Ptr<CFormulaRep> fresh = MakeRef<CFormulaRep>(*engine_);
  // Parse alone keeps no stored text; CompileFormula is what asks for it. Hence the null expected
  // next, although the same text was read.
  ASSERT_EQ(fresh->Parse(*kept, {0, 4, 4}, true), EErrorValue::NoError);
  EXPECT_EQ(fresh->KeptStoredText(), nullptr);
  EXPECT_EQ(fresh->GetText({0, 9, 9}), *kept);
  EXPECT_EQ(formula->GetText({0, 9, 9}), *kept);
  EXPECT_EQ(Ascii(formula->GetFormulaText({0, 4, 4})), "=SUM(B1:B3,2.5)*A1");

  // Parsing into the same object must drop the kept text, or the old formula's text would be
  // stored for the new one.
  ASSERT_EQ(formula->Parse(u"=3", {0, 4, 4}, false), EErrorValue::NoError);
  EXPECT_EQ(formula->KeptStoredText(), nullptr);
  EXPECT_EQ(Ascii(formula->GetText({0, 4, 4})), "=3");
}

// The reference is relative: compiled for row 1 as A1, it renders as A2 for row 2. Replacing the
// first formula does not retire it, since the test still holds a reference. An unknown id gives
// null or empty text.
TEST_F(CalculationEngineTest, FormulaStoreKeepsOneFormulaPerIdAndRendersForTheCell) {
  Ptr<CFormulaRep> first, second;
  engine_->CompileFormula(u"=A1", {0, 1, 1}, first, false);
  engine_->CompileFormula(u"=A1*2", {0, 1, 1}, second, false);
  engine_->SetFormulaRep(7, first);
  engine_->SetFormulaRep(7, second);
  EXPECT_EQ(engine_->GetFormulaRep(7), second);
  EXPECT_FALSE(engine_->GetFormulaRep(8));
  IFormulaRepStore& store = engine_->GetFormulaRepStore();
  EXPECT_EQ(Ascii(store.GetFormulaText({0, 1, 2}, 7)), "=A2*2");  // one row further down
  EXPECT_EQ(Ascii(store.GetFormulaText({0, 1, 2}, 8)), "");
}

}  // namespace
}  // namespace sheet::formula
