// The postfix lists the parser makes, and its acceptance and refusal rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formula/calculation_engine.h"
#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::Ascii;
using testing::FakeFormulaContext;
using testing::U16;

// References are both parsed and displayed relative to this cell, so a typed B1 reads B1 again in
// the expected lists.
constexpr CellAddress kParseBase{0, 0, 0};

class FormulaParserTest : public ::testing::Test {
 protected:
  // The engine must have the context before any parse, as sheet names are resolved through it. The
  // second sheet has index 1, shown as $1!, and its quotes exercise the doubled quotes of typed
  // names.
  FormulaParserTest() : context_({u"Sheet1", u"My 'Sheet'"}) { engine_->Update(&context_); }

  // The token list in a compact form: markers "|", calls "NAME(", separators ",", ranges by
  // their A1 text, prefix minus "neg", other tokens by their literal text.
  std::string Postfix(std::string_view text, EErrorValue expected = EErrorValue::NoError,
                      bool storedForm = false) {
    auto formula = MakeRef<CFormulaRep>(*engine_);
    // A wrong status doesn't stop the listing. After a refused parse the list holds the
    // parse-error token, so the returned text is what the formula kept.
    EXPECT_EQ(formula->Parse(U16(text), kParseBase, storedForm), expected) << text;
    std::string out;
    for (const TokenPtr& token : formula->Tokens()) {
      if (!out.empty()) out += ' ';
      if (token->IsRange()) {
        out += Ascii(static_cast<CRangeToken&>(*token).RangeSet()->GetDisplayText(kParseBase));
      } else if (token->GetClass() == TokenClass::Function) {
        auto& call = static_cast<CFunctionToken&>(*token);
        // The engine's one marker token closes calls in the infix list and opens their arguments
        // in the postfix list. Closing tokens are never copied to the output, so a Close found
        // here is always an argument marker.
        out += token->GetSubtype() == TokenSubtype::Close
                   ? std::string("|")
                   : Ascii(engine_->FindFunctionById(call.FunctionId())->GetName()) + "(";
      } else if (token->GetClass() == TokenClass::PrefixOperator) {
        // The parser turns a binary minus into a prefix one by changing only its class, so it gets
        // its own word here to keep the two apart.
        out += "neg";
      } else {
        out += Ascii(token->Value());
      }
    }
    return out;
  }

  FakeFormulaContext context_;
  // Declared after context_ so that it is released first, while the context it was given by
  // pointer still exists.
  Ptr<CCalculationEngine> engine_ = MakeRef<CCalculationEngine>();
};

// In =SUM(A1,2)*B1 the opening call puts its marker in the output and itself on the stack; the
// comma and the closing parenthesis flush operators down to it, and * waits until B1 is out. A
// prefix minus has the level of a binary one, below *, so -B1*2 negates the product. The percent
// sign ranks lowest, so 1+2% applies to the whole sum, and ^ alone groups from the right.
TEST_F(FormulaParserTest, PostfixLists) {
  struct {
    const char* text;
    const char* postfix;
  } rows[] = {
      {"=SUM(A1,2)*B1", "| A1 , 2 SUM( B1 *"},
      {"=(1+2)*3", "| 1 2 + PARENTHESIS( 3 *"},
      {"=-B1*2", "B1 2 * neg"},
      {"=1+2*3^2", "1 2 3 2 ^ * +"},
      {"=2^3^2", "2 3 2 ^ ^"},
      {"=1-2+3", "1 2 - 3 +"},
      {"=1+2%", "1 2 + %"},
      {"=1<2=TRUE", "1 2 < TRUE ="},
      {"=1>=2<>3", "1 2 >= 3 <>"},
      {"=SUM(ABS(1),2)", "| | 1 ABS( , 2 SUM("},
      {"=PI()", "| PI("},
      {"=SUM(1,,2)", "| 1 , , 2 SUM("},
      {"=\"a\"\"b\"&\"\"", "\"a\"\"b\" \"\" &"},
      {"='My ''Sheet'''!B2", "$1!B2"},
      {"=1E+5-2.5e-3", "100000 0.0025 -"},
      {"=#n/a", "#N/A"},
      {"=$A$1:$b$2", "$A$1:$B$2"},
      {"==1", "1 ="},  // parses; rendering then fails, see the engine
  };
  for (const auto& row : rows) EXPECT_EQ(Postfix(row.text), row.postfix) << row.text;
}

// A stored text names functions by number and cells by zero-based indexes, column before row:
// $2,$3 is $C$4.
TEST_F(FormulaParserTest, StoredFormReadsBracketReferencesAndFunctionIds) {
  EXPECT_EQ(Postfix("=FUNC[2149650486]([0;0:1,0:1],[$0;$2,$3])*2", EErrorValue::NoError, true),
            "| A1:B2 , $0!$C$4 SUM( 2 *");
  // Bracket references are refused in typed texts.
  EXPECT_EQ(Postfix("=[0;0,0]", EErrorValue::ErrorForm, false), "[0;0,0]");
}

// The kept text is the input without its first character, whatever that is, so "1+2" leaves "+2".
// An unknown function gives ErrorFunc, a wrong argument count ErrorNA, and the other failures here
// ErrorForm.
TEST_F(FormulaParserTest, Refusals) {
  struct {
    const char* text;
    EErrorValue code;
    const char* kept;  // the parse-error token's text
  } rows[] = {
      {"=", EErrorValue::ErrorForm, ""},
      {"", EErrorValue::ErrorForm, ""},
      {"1+2", EErrorValue::ErrorForm, "+2"},
      {"=1\"a\"", EErrorValue::ErrorForm, "1\"a\""},
      {"=A'b'", EErrorValue::ErrorForm, "A'b'"},
      {"=1#N/A", EErrorValue::ErrorForm, "1#N/A"},
      {"=#FORM!", EErrorValue::ErrorForm, "#FORM!"},
      {"=NOSUCH(1)", EErrorValue::ErrorFunc, "NOSUCH(1)"},
      {"=A1,B1", EErrorValue::ErrorForm, "A1,B1"},
      {"=(1+2", EErrorValue::ErrorForm, "(1+2"},
      {"=1+2)", EErrorValue::ErrorForm, "1+2)"},
      {"=5*/3", EErrorValue::ErrorForm, "5*/3"},
      {"=1+*2", EErrorValue::ErrorForm, "1+*2"},
      {"=ABS(1,2)", EErrorValue::ErrorNA, "ABS(1,2)"},
      {"=ABS()", EErrorValue::ErrorNA, "ABS()"},
      {"=IF(1,2)", EErrorValue::ErrorNA, "IF(1,2)"},
      {"=LEFT(1,2,3)", EErrorValue::ErrorNA, "LEFT(1,2,3)"},
      {"=NOPE", EErrorValue::ErrorForm, "NOPE"},
      {"=\"unclosed", EErrorValue::ErrorForm, "\"unclosed"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Postfix(row.text, row.code), row.kept) << row.text;
  }
}

// The count is one plus the call's own separators, less one if the last token is a separator, and
// zero for an empty call. IF(1,2,) thus has 1 + 2 - 1 = 2 arguments and is refused, while
// IF(1,,2,) has 1 + 3 - 1 = 3 and passes. Separators of nested calls count only for those calls,
// and a plain parenthesis takes exactly one argument, so (1,2) fails.
TEST_F(FormulaParserTest, ArgumentsAreCountedPerCall) {
  struct {
    const char* text;
    EErrorValue code;
  } rows[] = {
      {"=IF(1,2,3)", EErrorValue::NoError},
      {"=IF(1,ABS(2),MID(1,2,3))", EErrorValue::NoError},
      {"=IF(ABS(1),(2),3)", EErrorValue::NoError},
      // Walking back, a trailing separator is the first token met and counts only once.
      {"=IF(1,2,)", EErrorValue::ErrorNA},
      {"=IF(,,)", EErrorValue::ErrorNA},
      {"=IF(1,,2,)", EErrorValue::NoError},
      {"=ABS(1,)", EErrorValue::NoError},
      {"=ABS(,1)", EErrorValue::ErrorNA},
      {"=ABS(IF(1,2,3))", EErrorValue::NoError},
      {"=(1,2)", EErrorValue::ErrorNA},
      {"=MID(1,ABS(2,3),4)", EErrorValue::ErrorNA},
  };
  for (const auto& row : rows) {
    auto formula = MakeRef<CFormulaRep>(*engine_);
    EXPECT_EQ(formula->Parse(U16(row.text), kParseBase, false), row.code) << row.text;
  }
}

// Aggregates skip the count check entirely, so even SUM() with nothing after its marker is
// accepted.
TEST_F(FormulaParserTest, AggregatesAndOpenCountsTakeAnyNumberOfArguments) {
  EXPECT_EQ(Postfix("=SUM(1,2,3,4)"), "| 1 , 2 , 3 , 4 SUM(");
  EXPECT_EQ(Postfix("=SUM()"), "| SUM(");
  EXPECT_EQ(Postfix("=CONCATENATE(1,2,3,4,5)"), "| 1 , 2 , 3 , 4 , 5 CONCATENATE(");
  EXPECT_EQ(Postfix("=LOG(8)"), "| 8 LOG(");
  EXPECT_EQ(Postfix("=LOG(8,2)"), "| 8 , 2 LOG(");
}

TEST_F(FormulaParserTest, LongAndDeepFormulasParse) {
  std::string text = "=1";
  for (int i = 0; i < 5000; ++i) text += "+1";
  Ptr<CFormulaRep> formula;
  ASSERT_EQ(engine_->CompileFormula(U16(text), kParseBase, formula, false), EErrorValue::NoError);
  FormulaValue result;
  ASSERT_EQ(EvaluateFormula(*formula, &context_, kParseBase, result), EErrorValue::NoError);
  // Number literals evaluate to Real, so the sum of the first 1 and the 5000 added ones is read
  // from realValue.
  EXPECT_EQ(result.realValue, 5001);

  // Every parenthesis becomes a PARENTHESIS call. The postfix pass keeps open calls in vectors
  // instead of recursing, so 20000 levels use heap memory and not the thread's call stack.
  std::string nested = "=" + std::string(20000, '(') + "1" + std::string(20000, ')');
  ASSERT_EQ(engine_->CompileFormula(U16(nested), kParseBase, formula, false), EErrorValue::NoError);
  ASSERT_EQ(EvaluateFormula(*formula, &context_, kParseBase, result), EErrorValue::NoError);
  EXPECT_EQ(result.realValue, 1);
}

TEST_F(FormulaParserTest, ALongOperandIsReadOnceForItsExponentSigns) {
  // Every "E+" asks whether the operand starts with a number; reading the long mantissa again
  // each time took minutes for a text of this size.
  std::string text = "=1." + std::string(300000, '1');
  // Rereading 300000 digits for each of 100000 signs would cost about 3 * 10^10 character reads.
  // No time is asserted, so a regression shows only as a very slow test.
  for (int i = 0; i < 100000; ++i) text += "E+1";
  Ptr<CFormulaRep> formula;
  EXPECT_EQ(engine_->CompileFormula(U16(text), kParseBase, formula, false), EErrorValue::ErrorForm);
  // A number takes one exponent, so a second E+ makes the operand unreadable; this is the long
  // text's refusal in small.
  EXPECT_EQ(Postfix("=1.5E+1E+2", EErrorValue::ErrorForm), "1.5E+1E+2");
  // Only the sign right after the E belongs to the number. The later minus follows a digit and is
  // a binary operator, giving 15 and 2.
  EXPECT_EQ(Postfix("=1.5E+1-2"), "15 2 -");
  EXPECT_EQ(Postfix("=1.5E-1+2"), "0.15 2 +");
}

}  // namespace
}  // namespace sheet::formula
