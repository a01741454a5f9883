/*
 * Exercises the tagged formula value in two settings: values built directly, and Range values that
 * read a small fixed set of cells through a fake context. Conversions folds the five conversion
 * results of one value into a single string, so a table row states them all and a mismatch shows
 * which one moved. The range tests build a reference first and attach or pass the context
 * afterwards, because a Range converts nothing without one. The last test follows the reference
 * count of a range set through copies and assignments.
 */
#include "formula/formula_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::Ascii;
using testing::Describe;
using testing::FakeFormulaContext;

// "d=.. i=.. t=.. s=.." with "-" for a failed conversion.
std::string Conversions(const FormulaValue& v) {
  double d = 0;
  int64_t i = 0;
  int32_t i32 = 0;
  std::u16string t;
  // Has no starting value, so it may be read only after GetScalarType has answered true, as the
  // conditional below ensures.
  FormulaValueType s;
  std::string out;
  out += v.ToDouble(d) ? fmt::format("d={} ", d) : "d=- ";
  out += v.ToInt64(i) ? fmt::format("i={} ", i) : "i=- ";
  out += v.ToInt32(i32) ? fmt::format("i32={} ", i32) : "i32=- ";
  out += v.ToText(t) ? "t=" + Ascii(t) + " " : "t=- ";
  out += v.GetScalarType(s) ? fmt::format("s={}", static_cast<int>(s)) : "s=-";
  return out;
}

// The rows fix the edge cases of the conversions. 4294967297 is 2^32 + 1, so its 32-bit form keeps
// the low half, 1. Reals truncate toward zero (-2.7 gives -2), and 1e30 and NaN give the smallest
// 64-bit integer, whose low half is 0. Real text has six significant digits, hence 1e+08, while
// Integer text is written in full.
TEST(FormulaValueTest, ScalarConversions) {
  struct {
    FormulaValue value;
    const char* expected;
  } rows[] = {
      {FormulaValue::MakeText(u"12"), "d=- i=- i32=- t=12 s=1"},
      {FormulaValue::MakeFormulaText(u"=A1"), "d=- i=- i32=- t==A1 s=8"},
      {FormulaValue::MakeInteger(-5), "d=-5 i=-5 i32=-5 t=-5 s=2"},
      {FormulaValue::MakeInteger(4294967297), "d=4294967297 i=4294967297 i32=1 t=4294967297 s=2"},
      {FormulaValue::MakeReal(2.5), "d=2.5 i=2 i32=2 t=2.5 s=3"},
      {FormulaValue::MakeReal(-2.7), "d=-2.7 i=-2 i32=-2 t=-2.7 s=3"},
      {FormulaValue::MakeReal(100000000), "d=100000000 i=100000000 i32=100000000 t=1e+08 s=3"},
      {FormulaValue::MakeReal(1.0 / 3), "d=0.3333333333333333 i=0 i32=0 t=0.333333 s=3"},
      {FormulaValue::MakeReal(0.00001), "d=1e-05 i=0 i32=0 t=1e-05 s=3"},
      {FormulaValue::MakeReal(43831.5, FormulaValueType::DateTime),
       "d=43831.5 i=43831 i32=43831 t=43831.5 s=7"},
      {FormulaValue::MakeReal(1e30), "d=1e+30 i=-9223372036854775808 i32=0 t=1e+30 s=3"},
      {FormulaValue::MakeReal(std::nan("")), "d=nan i=-9223372036854775808 i32=0 t=nan s=3"},
      {FormulaValue::MakeLogical(true), "d=1 i=1 i32=1 t=TRUE s=9"},
      {FormulaValue::MakeLogical(false), "d=0 i=0 i32=0 t=FALSE s=9"},
      {FormulaValue::MakeEmpty(), "d=0 i=0 i32=0 t= s=11"},
      {FormulaValue::MakeError(EErrorValue::ErrorDivZero), "d=- i=- i32=- t=#DIV/0! s=13"},
      {FormulaValue::MakeArgumentMarker(), "d=- i=- i32=- t=- s=12"},
  };
  for (const auto& row : rows) EXPECT_EQ(Conversions(row.value), row.expected);
}

class FormulaValueRangeTest : public ::testing::Test {
 protected:
  // A3 is left unset on purpose: the tests below use it as the referenced empty cell.
  FormulaValueRangeTest() {
    context_.SetInteger({0, 0, 0}, 7);                 // A1
    context_.SetText({0, 0, 1}, u"word");              // A2
    context_.SetNumber({0, 0, 3}, 2.25);               // A4 (A3 empty)
    context_.SetNumber({0, 0, 4}, 40000, 4);           // A5, a date
    context_.SetFormulaNumber({0, 0, 5}, u"=1+2", 3);  // A6
  }
  FormulaValue Ref(const char16_t* text) {
    return FormulaValue::FromRangeSet(context_.ParseRangeSet(text, kBase, false));
  }
  static constexpr CellAddress kBase{0, 1, 0};  // B1
  FakeFormulaContext context_;
};

// A referenced empty cell differs from a plain Empty value: A3 answers only its type, whereas
// MakeEmpty in the test above converts to 0 and to an empty text. A1:A2 converts to nothing even
// with a context, since only single cells are read.
TEST_F(FormulaValueRangeTest, SingleCellRangesConvertTheirCellOnceTheyHaveAContext) {
  struct {
    const char16_t* ref;
    const char* expected;
  } rows[] = {
      {u"A1", "d=7 i=7 i32=7 t=7 s=2"},
      {u"A2", "d=- i=- i32=- t=word s=1"},
      {u"A3", "d=- i=- i32=- t=- s=11"},
      {u"A4", "d=2.25 i=2 i32=2 t=2.25 s=3"},
      {u"A5", "d=40000 i=40000 i32=40000 t=40000 s=4"},
      {u"A1:A2", "d=- i=- i32=- t=- s=-"},
  };
  for (const auto& row : rows) {
    FormulaValue v = Ref(row.ref);
    EXPECT_EQ(Conversions(v), "d=- i=- i32=- t=- s=-") << Ascii(row.ref);  // no context yet
    v.SetReferenceContext(&context_, kBase);
    EXPECT_EQ(Conversions(v), row.expected) << Ascii(row.ref);
  }
}

// A6 holds a formula and still resolves to its number, Real 3, not to its formula text.
TEST_F(FormulaValueRangeTest, ResolveRangeReadsOnlySingleCells) {
  FormulaValue several = Ref(u"A1:A2");
  EXPECT_FALSE(several.ResolveRange(&context_, kBase));
  EXPECT_EQ(Describe(several), "Range");

  struct {
    const char16_t* ref;
    const char* expected;
  } rows[] = {{u"A1", "Integer 7"},
              {u"A2", "Text word"},
              {u"A3", "Empty"},
              {u"A5", "Date 40000"},
              {u"A6", "Real 3"}};
  for (const auto& row : rows) {
    FormulaValue v = Ref(row.ref);
    EXPECT_TRUE(v.ResolveRange(&context_, kBase));
    EXPECT_EQ(Describe(v), row.expected) << Ascii(row.ref);
    EXPECT_EQ(v.context, &context_);
  }
}

// The formula flag matters only for A6 here: FromCellData gives "=1+2", and SetFromCell with false
// gives 3 for the same cell.
TEST_F(FormulaValueRangeTest, FromCellReadsNumericFormulaCellsAsTheirText) {
  auto read = [&](CellAddress a) {
    return Describe(FormulaValue::FromCellData(*context_.GetCellData(a)));
  };
  EXPECT_EQ(read({0, 0, 5}), "FormulaText =1+2");
  EXPECT_EQ(read({0, 0, 0}), "Integer 7");
  EXPECT_EQ(read({0, 0, 2}), "Empty");
  EXPECT_EQ(read({0, 0, 4}), "Date 40000");
  FormulaValue v;
  v.SetFromCell(*context_.GetCellData({0, 0, 5}), false);
  EXPECT_EQ(Describe(v), "Real 3");
}

TEST_F(FormulaValueRangeTest, CopiesShareTheRangeSetAndReleaseIt) {
  Ptr<IFormulaRangeSet> set = context_.ParseRangeSet(u"A1", kBase, false);
  // Counts are compared with this starting value, so the test does not depend on how many
  // references the context itself keeps.
  const int32_t before = set->GetRefCount();
  FormulaValue v = FormulaValue::FromRangeSet(set);
  EXPECT_EQ(set->GetRefCount(), before + 1);
  {
    FormulaValue copy = v;
    EXPECT_EQ(set->GetRefCount(), before + 2);
    copy = copy;  // self-assignment is harmless
    EXPECT_EQ(set->GetRefCount(), before + 2);
    // Overwriting a Range with an Integer must drop its reference at once, so leaving the scope
    // afterwards changes nothing.
    copy = FormulaValue::MakeInteger(1);
    EXPECT_EQ(set->GetRefCount(), before + 1);
  }
  EXPECT_EQ(set->GetRefCount(), before + 1);
}

}  // namespace
}  // namespace sheet::formula
