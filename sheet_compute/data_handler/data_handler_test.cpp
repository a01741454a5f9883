#include "data_handler/data_handler.h"

#include <gtest/gtest.h>

#include "data_handler/engine_test_support.h"
#include "platform/bstr.h"

namespace sheet::data_handler {
namespace {

using platform::ScopedVariant;
using testing::At;
using testing::TestEngine;

TEST(DataHandlerTest, SetValueDispatchesOnTheVariantType) {
  struct Case {
    platform::VARTYPE vt;
    uint16_t reserved;
    EErrorValue status;
    int32_t kind;  // stored kind, 0 when nothing is stored
  };
  const Case cases[] = {
      {platform::VT_I4, 0, frame::NoError, 2},
      {platform::VT_R4, 0, frame::NoError, 3},
      {platform::VT_R8, 0, frame::NoError, 3},
      {platform::VT_DATE, 0, frame::NoError, 4},
      {platform::VT_DATE, 0x0C00, frame::NoError, 5},
      {platform::VT_DATE, 0x0C01, frame::NoError, 6},
      {platform::VT_DATE, 0x0C02, frame::NoError, 7},
      {platform::VT_DATE, 0x0C03, frame::TypeMismatch, 0},
      {platform::VT_I8, 0, frame::NoError, 2},
      {platform::VT_BOOL, 0, frame::TypeMismatch, 0},
  };
  TestEngine engine;
  int32_t row = 0;
  for (const Case& c : cases) {
    const CellAddress cell{0, 0, row++};
    ScopedVariant v;
    v->vt = c.vt;
    v->wReserved2 = c.reserved;
    v->llVal = 0;
    if (c.vt == platform::VT_R4) v->fltVal = 1.5f;
    if (c.vt == platform::VT_R8 || c.vt == platform::VT_DATE) v->dblVal = 2.5;
    if (c.vt == platform::VT_I4) v->lVal = 7;
    EXPECT_EQ(engine.handler->SetValue(0, &cell, *v.get(), nullptr), c.status) << c.vt;
    auto guard = engine.handler->GetConsistentAccessGuard();
    int32_t kind = 0;
    const EErrorValue s = engine.handler->GetValueType(0, &cell, &kind);
    EXPECT_EQ(c.kind == 0 ? s == frame::EmptyCell : kind == c.kind, true) << c.vt;
    if (c.kind >= 4) {
      ScopedVariant out;
      ASSERT_EQ(engine.handler->GetValue(0, &cell, out.get()), frame::NoError);
      EXPECT_EQ(out->vt, platform::VT_DATE);
      EXPECT_EQ(out->wReserved2, c.reserved);
      EXPECT_EQ(out->dblVal, 2.5);
    }
  }
}

TEST(DataHandlerTest, TextVariantStopsAtItsFirstNulAndEmptyClears) {
  TestEngine engine;
  const CellAddress a1 = At("A1");
  ScopedVariant v;
  v->vt = platform::VT_BSTR;
  v->bstrVal = platform::SysAllocStringLen(u"ab\0cd", 5);
  engine.handler->SetValue(0, &a1, *v.get(), nullptr);
  EXPECT_EQ(engine.Show(a1), "ab");
  ScopedVariant empty;
  engine.handler->SetValue(0, &a1, *empty.get(), nullptr);
  EXPECT_EQ(engine.Show(a1), "");
}

TEST(DataHandlerTest, GettersCheckKinds) {
  TestEngine engine;
  const CellAddress a1 = At("A1");
  const CellAddress a2 = At("A2");
  const CellAddress a3 = At("A3");
  engine.handler->SetInteger64(0, &a1, 4294967297LL, nullptr);
  engine.handler->SetNumberKind(0, &a2, 3.0, 7, nullptr);
  engine.Formula(a3, u"=1/\"x\"");
  auto guard = engine.handler->GetConsistentAccessGuard();
  int32_t narrow = 0;
  EXPECT_EQ(engine.handler->GetInteger(0, &a1, &narrow), frame::NoError);
  EXPECT_EQ(narrow, 1);
  int32_t kind = 0;
  double d = 0;
  EXPECT_EQ(engine.handler->GetNumberAndKind(0, &a1, &kind, &d), frame::TypeMismatch);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(engine.handler->GetNumberAndKind(0, &a2, &kind, &d), frame::TypeMismatch);
  EXPECT_EQ(kind, 7);
  std::u16string text;
  EXPECT_EQ(engine.handler->GetText(0, &a3, &text), frame::CellHoldsError);
  EXPECT_EQ(text, u"#VALUE!");
  EXPECT_EQ(engine.handler->GetNumber(0, &a3, &d), frame::CellHoldsError);
  const CellAddress empty = At("Z99");
  EXPECT_EQ(engine.handler->GetNumber(0, &empty, &d), frame::EmptyCell);
  std::u16string formula;
  EXPECT_EQ(engine.handler->GetFormula(0, &a3, &formula), frame::NoError);
  EXPECT_EQ(formula, u"=1/\"x\"");
}

TEST(DataHandlerTest, SheetsAreNamedLookedUpIgnoringCaseAndDefaulted) {
  TestEngine engine(true, 2);
  engine.handler->SetSheetName(2, 0, u"Totals", nullptr);
  auto guard = engine.handler->GetConsistentAccessGuard();
  int32_t index = -1;
  engine.handler->GetSheetIndex(0, u"tOTALS", &index);
  EXPECT_EQ(index, 0);
  engine.handler->GetSheetIndex(0, u"missing", &index);
  EXPECT_EQ(index, -1);
  std::u16string name;
  engine.handler->GetSheetName(0, 1, &name);
  EXPECT_EQ(name, u"Sheet1");
  int32_t count = 0;
  engine.handler->GetSheetCount(0, &count);
  EXPECT_EQ(count, 2);
}

TEST(DataHandlerTest, InsertingASheetMovesFormulasAndTheirReferences) {
  TestEngine engine(true, 2);
  engine.Number(At("A1", 1), 5);
  engine.Formula(At("B1", 1), u"=A1*2");
  engine.Formula(At("C1", 0), u"=1!A1+1");
  ASSERT_EQ(engine.Show(At("C1", 0)), "6");
  engine.handler->InsertSheets(0, 1, 1, nullptr);
  EXPECT_EQ(engine.Show(At("B1", 2)), "10");
  EXPECT_EQ(engine.Show(At("C1", 0)), "6");
  engine.Number(At("A1", 2), 7);
  EXPECT_EQ(engine.Show(At("B1", 2)), "14");
  EXPECT_EQ(engine.Show(At("C1", 0)), "8");
}

TEST(DataHandlerTest, CheckFormulaOnlyCompiles) {
  TestEngine engine;
  EXPECT_EQ(engine.handler->CheckFormula(0, u"A1+1"), frame::ErrorForm);
  EXPECT_EQ(engine.handler->CheckFormula(0, u"=A1+1"), frame::NoError);
}

}  // namespace
}  // namespace sheet::data_handler

namespace sheet::data_handler {
namespace {

TEST(DataHandlerTest, DeletingSheetsRenumbersAndBreaksReferences) {
  testing::TestEngine engine(true, 3);
  engine.Number(testing::At("A1", 1), 4);
  engine.Formula(testing::At("B1", 2), u"=1!A1*2");
  ASSERT_EQ(engine.Show(testing::At("B1", 2)), "8");
  engine.handler->DeleteSheets(0, 0, 1, nullptr);
  EXPECT_EQ(engine.Show(testing::At("B1", 1)), "8");
  engine.Number(testing::At("A1", 0), 5);
  EXPECT_EQ(engine.Show(testing::At("B1", 1)), "10");
  engine.handler->DeleteSheets(0, 0, 1, nullptr);
  EXPECT_EQ(engine.Show(testing::At("B1", 0)), "#REF!");
}

}  // namespace
}  // namespace sheet::data_handler
