/*
 * Checks how token text turns into tokens: the fixture ties an engine to a fake context, and the
 * tests then build tokens through CreateFormulaToken or directly from the token classes. They
 * compare class, subtype, operator code, function id and the literal text from Value, and expect
 * FormulaException for input that must be refused. Nothing is parsed as a whole formula or
 * evaluated here. The context has to reach the engine before a reference operand is made, since
 * references are built through it.
 */
#include "formula/formula_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formula/calculation_engine.h"
#include "sheet/fake_formula_context.h"
#include "formula/formula_error.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::Ascii;
using testing::FakeFormulaContext;

class FormulaTokensTest : public ::testing::Test {
 protected:
  // Runs after both members are built. Because context_ is declared before engine_, it is also
  // destroyed after the fixture lets go of its engine reference, so keep that order.
  FormulaTokensTest() { engine_->Update(&context_); }
  // Subtype None leaves the factory to work out what the operand is. The base is the cell at 0, 0,
  // 0, and false selects the non-stored form, without bracket references.
  TokenPtr Operand(const char16_t* text) {
    return CreateFormulaToken(*engine_, text, {0, 0, 0}, TokenClass::Operand, TokenSubtype::None,
                              false);
  }
  FakeFormulaContext context_;
  Ptr<CCalculationEngine> engine_ = MakeRef<CCalculationEngine>();
};

TEST_F(FormulaTokensTest, OperandsBecomeNumbersLogicalsOrReferences) {
  // The expected texts follow the six-digit display form, so 1234567 gives 1.23457e+06 and
  // 0.0000001 gives 1e-07. An exponent too small for a double is accepted and becomes 0, as 1E-400
  // shows; one too large, such as 1E999, is among the refused texts below.
  struct {
    const char16_t* text;
    TokenSubtype subtype;
    const char* value;
  } rows[] = {
      {u"1E5", TokenSubtype::Number, "100000"},
      {u"1.5", TokenSubtype::Number, "1.5"},
      {u".5", TokenSubtype::Number, "0.5"},
      {u"5.", TokenSubtype::Number, "5"},
      {u"100", TokenSubtype::Number, "100"},
      {u"0.000123456789", TokenSubtype::Number, "0.000123457"},
      {u"3.14159265", TokenSubtype::Number, "3.14159"},
      {u"1234567", TokenSubtype::Number, "1.23457e+06"},
      {u"0.0000001", TokenSubtype::Number, "1e-07"},
      {u"1E-400", TokenSubtype::Number, "0"},
      {u"TRUE", TokenSubtype::Logical, "TRUE"},
      {u"FALSE", TokenSubtype::Logical, "FALSE"},
  };
  for (const auto& row : rows) {
    TokenPtr token = Operand(row.text);
    EXPECT_EQ(token->GetClass(), TokenClass::Operand);
    EXPECT_EQ(token->GetSubtype(), row.subtype) << Ascii(row.text);
    EXPECT_EQ(Ascii(token->Value()), row.value) << Ascii(row.text);
  }
  TokenPtr reference = Operand(u"TRUE1");  // not a logical: a reference to column TRUE, row 1
  EXPECT_TRUE(reference->IsRange());
  EXPECT_THROW(reference->Value(), FormulaException);
  // Each text is neither a complete number, a logical nor a reference. #FORM! fails as well
  // because an error literal is recognised only when the caller passes subtype Error.
  for (const char16_t* bad : {u"1A", u"1E", u"1E999", u"+", u"A1:", u"#FORM!"}) {
    EXPECT_THROW(Operand(bad), FormulaException) << Ascii(bad);
  }
}

TEST_F(FormulaTokensTest, TextAndErrorLiterals) {
  TokenPtr text = CreateFormulaToken(*engine_, u"a\"\"b", {0, 0, 0}, TokenClass::Operand,
                                     TokenSubtype::Text, false);
  // The two inner quotes reach the token as two characters, since creation does not collapse them.
  // Value then doubles each one and adds the outer pair, giving four quotes between a and b.
  EXPECT_EQ(Ascii(text->Value()), "\"a\"\"\"\"b\"");
  TokenPtr error = CreateFormulaToken(*engine_, u"#N/A", {0, 0, 0}, TokenClass::Operand,
                                      TokenSubtype::Error, false);
  EXPECT_EQ(Ascii(error->Value()), "#N/A");
  EXPECT_EQ(error->GetSubtype(), TokenSubtype::Error);
}

TEST_F(FormulaTokensTest, OperatorTokensDeriveSubtypeAndCode) {
  struct {
    const char16_t* text;
    TokenClass tokenClass;
    TokenSubtype subtype;
    OperatorCode code;
  } rows[] = {
      {u"&", TokenClass::BinaryOperator, TokenSubtype::Concatenation, OperatorCode::Concatenate},
      {u"<=", TokenClass::BinaryOperator, TokenSubtype::Comparison, OperatorCode::LessEqual},
      {u"<>", TokenClass::BinaryOperator, TokenSubtype::Comparison, OperatorCode::NotEqual},
      {u"=", TokenClass::BinaryOperator, TokenSubtype::Comparison, OperatorCode::Equal},
      {u"%", TokenClass::PostfixOperator, TokenSubtype::Arithmetic, OperatorCode::Percent},
      {u"-", TokenClass::BinaryOperator, TokenSubtype::Arithmetic, OperatorCode::Subtract},
      {u"-", TokenClass::PrefixOperator, TokenSubtype::Arithmetic, OperatorCode::Negate},
      {u"^", TokenClass::BinaryOperator, TokenSubtype::Arithmetic, OperatorCode::Power},
  };
  for (const auto& row : rows) {
    COperatorToken token(row.text, row.tokenClass, TokenSubtype::None);
    // Comparison and Logical share the value 5, so a subtype alone cannot tell a comparison
    // operator from a logical operand; the class or IsOperator is needed too.
    EXPECT_EQ(token.GetSubtype(), row.subtype) << Ascii(row.text);
    EXPECT_EQ(token.Code(), row.code) << Ascii(row.text);
    EXPECT_EQ(token.Value(), row.text);
    EXPECT_TRUE(token.IsOperator());
  }
  auto minus = MakeRef<COperatorToken>(u"-", TokenClass::BinaryOperator, TokenSubtype::None);
  // Changing the class must also recompute the code: the same minus sign is Subtract as a binary
  // operator and Negate as a prefix.
  minus->SetClass(TokenClass::PrefixOperator);
  EXPECT_EQ(minus->Code(), OperatorCode::Negate);
  EXPECT_EQ(Ascii(minus->Value()), "-");
  // Concatenation gives Concatenate whatever the text.
  EXPECT_EQ(COperatorToken(u"+", TokenClass::BinaryOperator, TokenSubtype::Concatenation).Code(),
            OperatorCode::Concatenate);
  EXPECT_THROW(COperatorToken(u"+", TokenClass::BinaryOperator, TokenSubtype::Text),
               FormulaException);
  EXPECT_THROW(COperatorToken(u"!", TokenClass::BinaryOperator, TokenSubtype::None),
               FormulaException);
}

TEST_F(FormulaTokensTest, FunctionTokensAndOtherClasses) {
  TokenPtr marker = CreateFormulaToken(*engine_, u"", {0, 0, 0}, TokenClass::Function,
                                       TokenSubtype::Close, false);
  EXPECT_EQ(static_cast<CFunctionToken&>(*marker).FunctionId(), kNoFunctionId);
  TokenPtr call = CreateFormulaToken(*engine_, u"SUM", {0, 0, 0}, TokenClass::Function,
                                     TokenSubtype::Open, false);
  // Written as a number rather than through FunctionId::Sum, so that renumbering the enumeration
  // fails here; stored formula texts depend on the id.
  EXPECT_EQ(static_cast<CFunctionToken&>(*call).FunctionId(), 0x80211036u);
  EXPECT_THROW(call->Value(), FormulaException);
  EXPECT_THROW(CreateFormulaToken(*engine_, u"NOSUCH", {0, 0, 0}, TokenClass::Function,
                                  TokenSubtype::Open, false),
               FormulaException);
  EXPECT_THROW(CFunctionToken(0x80211036u, TokenSubtype::Text), FormulaException);
  EXPECT_EQ(Ascii(CreateFormulaToken(*engine_, u",", {0, 0, 0}, TokenClass::ArgumentSeparator,
                                     TokenSubtype::None, false)
                      ->Value()),
            ",");
  // TokenClass has no enumerator with value 2, so this stands for a class without a token. The
  // factory answers with null instead of throwing, unlike an unknown function name.
  EXPECT_FALSE(CreateFormulaToken(*engine_, u"x", {0, 0, 0}, static_cast<TokenClass>(2),
                                  TokenSubtype::None, false));
}

TEST_F(FormulaTokensTest, ParseErrorTokenDropsOneLeadingEquals) {
  EXPECT_EQ(Ascii(CParseErrorToken(u"=1+", EErrorValue::ErrorForm).Value()), "1+");
  EXPECT_EQ(Ascii(CParseErrorToken(u"1+", EErrorValue::ErrorForm).Value()), "1+");
  // Only the first equals sign is taken off; a second one belongs to the text that is kept.
  EXPECT_EQ(Ascii(CParseErrorToken(u"==1", EErrorValue::ErrorForm).Value()), "=1");
}

}  // namespace
}  // namespace sheet::formula
