/*
 * Exercises the data handler through a TestEngine: cells are written by typed setters, variants,
 * formulas or attribute changes, then read back by the getters, ReadCellOutput or the engine's
 * Show. Reads with flags 0 on cells that changes may touch run under a consistent access guard or
 * follow a read that has already settled the state, while reads with flags 1 wait for queued
 * changes. Two tests share one guard among several reader threads and join them before it goes out
 * of scope. The sheet tests insert, delete and name sheets and check that formulas follow the new
 * numbering.
 */
#include "data_handler/data_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "data_handler/changes/apply_changes.h"
#include "platform/bstr.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using platform::ScopedVariant;
using testing::At;
using testing::LongChangeBehindHeldGuard;
using testing::TestEngine;

// Each case writes to its own row of column A, so a refused write can be recognised by its cell
// still being empty. The integer types share kind 2, the float types kind 3, and a date gets kind
// 4 to 7 depending on its reserved word.
TEST(DataHandlerTest, SetValueDispatchesOnTheVariantType) {
  struct Case {
    platform::VARTYPE vt;
    // Copied into wReserved2, which SetValue looks at only for VT_DATE. 0x0C03 lies one past the
    // last accepted sub kind and so must be refused.
    uint16_t reserved;
    EErrorValue status;
    int32_t kind;  // stored kind, 0 when nothing is stored
  };
  const Case cases[] = {
      {platform::VT_I4, 0, base::NoError, 2},
      {platform::VT_R4, 0, base::NoError, 3},
      {platform::VT_R8, 0, base::NoError, 3},
      {platform::VT_DATE, 0, base::NoError, 4},
      {platform::VT_DATE, 0x0C00, base::NoError, 5},
      {platform::VT_DATE, 0x0C01, base::NoError, 6},
      {platform::VT_DATE, 0x0C02, base::NoError, 7},
      {platform::VT_DATE, 0x0C03, base::TypeMismatch, 0},
      {platform::VT_I8, 0, base::NoError, 2},
      {platform::VT_BOOL, 0, base::TypeMismatch, 0},
  };
  TestEngine engine;
  int32_t row = 0;
  for (const Case& c : cases) {
    const CellAddress cell{0, 0, row++};
    ScopedVariant v;
    v->vt = c.vt;
    v->wReserved2 = c.reserved;
    // Zeroes all eight bytes of the union before a narrower member is set. The VT_I8 case keeps
    // this 0 and must still be stored as kind 2, because zero is a value and not an empty cell.
    v->llVal = 0;
    if (c.vt == platform::VT_R4) v->fltVal = 1.5f;
    if (c.vt == platform::VT_R8 || c.vt == platform::VT_DATE) v->dblVal = 2.5;
    if (c.vt == platform::VT_I4) v->lVal = 7;
    EXPECT_EQ(engine.handler->SetValue(0, &cell, *v.get(), nullptr), c.status) << c.vt;
    // Lives for one iteration only, so it is released before the next case writes.
    auto guard = engine.handler->GetConsistentAccessGuard();
    int32_t kind = 0;
    const EErrorValue s = engine.handler->GetValueType(0, &cell, &kind);
    // A refused write leaves nothing stored, so GetValueType answers EmptyCell and kind keeps its
    // initial 0; otherwise the kind itself is compared.
    EXPECT_EQ(c.kind == 0 ? s == base::EmptyCell : kind == c.kind, true) << c.vt;
    // Dates must come back with the reserved word they were written with, for example 0x0C01 to
    // kind 6 and back to 0x0C01.
    if (c.kind >= 4) {
      ScopedVariant out;
      ASSERT_EQ(engine.handler->GetValue(0, &cell, out.get()), base::NoError);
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
  // The explicit length keeps the embedded NUL and the two letters after it in the BSTR, so it is
  // SetValue that cuts the text down to "ab".
  v->bstrVal = platform::SysAllocStringLen(u"ab\0cd", 5);
  engine.handler->SetValue(0, &a1, *v.get(), nullptr);
  EXPECT_EQ(engine.Show(a1), "ab");
  // A fresh variant is VT_EMPTY, which SetValue turns into writing an empty string, and that
  // clears the cell.
  ScopedVariant empty;
  engine.handler->SetValue(0, &a1, *empty.get(), nullptr);
  EXPECT_EQ(engine.Show(a1), "");
}

TEST(DataHandlerTest, GettersCheckKinds) {
  TestEngine engine;
  const CellAddress a1 = At("A1");
  const CellAddress a2 = At("A2");
  const CellAddress a3 = At("A3");
  // 4294967297 is 2^32 + 1, so the narrow getter, which keeps the low 32 bits, answers 1 and still
  // reports NoError.
  engine.handler->SetInteger64(0, &a1, 4294967297LL, nullptr);
  // Kind 7 can be stored, but GetNumberAndKind accepts only kinds 3 to 6.
  engine.handler->SetNumberKind(0, &a2, 3.0, 7, nullptr);
  engine.Formula(a3, u"=1/\"x\"");
  auto guard = engine.handler->GetConsistentAccessGuard();
  int32_t narrow = 0;
  EXPECT_EQ(engine.handler->GetInteger(0, &a1, &narrow), base::NoError);
  EXPECT_EQ(narrow, 1);
  int32_t kind = 0;
  double d = 0;
  EXPECT_EQ(engine.handler->GetNumberAndKind(0, &a1, &kind, &d), base::TypeMismatch);
  // The kind is filled in even though the call was refused, so a caller can learn what the cell
  // holds instead.
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(engine.handler->GetNumberAndKind(0, &a2, &kind, &d), base::TypeMismatch);
  EXPECT_EQ(kind, 7);
  std::u16string text;
  // For an error cell GetText delivers both the failing status and the error text; the number
  // getters deliver only the status.
  EXPECT_EQ(engine.handler->GetText(0, &a3, &text), base::CellHoldsError);
  EXPECT_EQ(text, u"#VALUE!");
  EXPECT_EQ(engine.handler->GetNumber(0, &a3, &d), base::CellHoldsError);
  const CellAddress empty = At("Z99");
  EXPECT_EQ(engine.handler->GetNumber(0, &empty, &d), base::EmptyCell);
  std::u16string formula;
  EXPECT_EQ(engine.handler->GetFormula(0, &a3, &formula), base::NoError);
  EXPECT_EQ(formula, u"=1/\"x\"");
}

// Sheet 0 gets a name and sheet 1 keeps its default, which is built from the zero-based index.
TEST(DataHandlerTest, SheetsAreNamedLookedUpIgnoringCaseAndDefaulted) {
  TestEngine engine(true, 2);
  engine.handler->SetSheetName(2, 0, u"Totals", nullptr);
  auto guard = engine.handler->GetConsistentAccessGuard();
  int32_t index = -1;
  engine.handler->GetSheetIndex(0, u"tOTALS", &index);
  EXPECT_EQ(index, 0);
  // index still holds 0 from the lookup before, so this also shows that a name not found
  // overwrites it with -1.
  engine.handler->GetSheetIndex(0, u"missing", &index);
  EXPECT_EQ(index, -1);
  std::u16string name;
  engine.handler->GetSheetName(0, 1, &name);
  EXPECT_EQ(name, u"Sheet1");
  int32_t count = 0;
  engine.handler->GetSheetCount(0, &count);
  EXPECT_EQ(count, 2);
}

// The sheet number in a formula is an index, so 1!A1 has to turn into a reference to sheet 2 once
// a sheet is inserted at index 1.
TEST(DataHandlerTest, InsertingASheetMovesFormulasAndTheirReferences) {
  TestEngine engine(true, 2);
  engine.Number(At("A1", 1), 5);
  engine.Formula(At("B1", 1), u"=A1*2");
  engine.Formula(At("C1", 0), u"=1!A1+1");
  ASSERT_EQ(engine.Show(At("C1", 0)), "6");
  engine.handler->InsertSheets(0, 1, 1, nullptr);
  EXPECT_EQ(engine.Show(At("B1", 2)), "10");
  EXPECT_EQ(engine.Show(At("C1", 0)), "6");
  // The old results would look right even if the references were stale. Changing A1 to 7 forces a
  // recalculation: 7 * 2 = 14 on the moved sheet and 7 + 1 = 8 on sheet 0.
  engine.Number(At("A1", 2), 7);
  EXPECT_EQ(engine.Show(At("B1", 2)), "14");
  EXPECT_EQ(engine.Show(At("C1", 0)), "8");
}

// ReadCellOutput's answers, compared with those of the single getters that the interface's own
// implementation calls one after another.
void ExpectSameOutput(const data_handler::CellOutput& got, const data_handler::CellOutput& want,
                      const std::string& where) {
  using Value = data_handler::CellOutput::Value;
  EXPECT_EQ(got.empty, want.empty) << where;
  EXPECT_EQ(got.hasFormula, want.hasFormula) << where;
  // Asserted because the checks below read only the member that value selects. The other members
  // may still hold what an earlier cell left there, as the outputs are reused.
  ASSERT_EQ(got.value, want.value) << where;
  if (want.value == Value::Text) {
    EXPECT_EQ(got.text, want.text) << where;
  }
  if (want.value == Value::Integer) {
    EXPECT_EQ(got.integer, want.integer) << where;
  }
  if (want.value == Value::Number) {
    // Compares the bits, since == would take -0.0 and 0.0 for equal, and cell A1 of the test below
    // holds -0.0.
    EXPECT_EQ(std::memcmp(&got.number, &want.number, sizeof(double)), 0) << where;
  }
  ASSERT_EQ(got.hasFormulaText, want.hasFormulaText) << where;
  if (want.hasFormulaText) {
    EXPECT_EQ(got.formula, want.formula) << where;
  }
}

// The same comparison as a plain result, for reader threads that count mismatches. Numbers are
// compared with ==, so unlike ExpectSameOutput it does not tell -0.0 from 0.0.
bool SameOutput(const data_handler::CellOutput& got, const data_handler::CellOutput& want) {
  using Value = data_handler::CellOutput::Value;
  return got.empty == want.empty && got.hasFormula == want.hasFormula && got.value == want.value &&
         (want.value != Value::Text || got.text == want.text) &&
         (want.value != Value::Integer || got.integer == want.integer) &&
         (want.value != Value::Number || got.number == want.number) &&
         got.hasFormulaText == want.hasFormulaText &&
         (!want.hasFormulaText || got.formula == want.formula);
}

TEST(DataHandlerTest, ReadCellOutputAnswersAsTheSingleGetters) {
  TestEngine engine;
  struct Case {
    const char* cell;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    void (*write)(TestEngine&, const CellAddress&);
  };
  const Case cases[] = {
      {"A1", [](TestEngine& e, const CellAddress& c) { e.Number(c, -0.0); }},
      {"A2", [](TestEngine& e, const CellAddress& c) { e.Number(c, 2.5); }},
      {"A3", [](TestEngine& e,
                const CellAddress& c) { e.handler->SetInteger64(0, &c, 4294967297LL, nullptr); }},
      {"A4",
       [](TestEngine& e, const CellAddress& c) {
         e.handler->SetNumberKind(0, &c, 3.0, 7, nullptr);  // a kind GetNumber refuses
       }},
      {"A5", [](TestEngine& e,
                const CellAddress& c) { e.handler->SetNumberKind(0, &c, 4.5, 6, nullptr); }},
      {"A6", [](TestEngine& e, const CellAddress& c) { e.Text(c, u"t\"x\u00e9"); }},
      {"A7", [](TestEngine& e, const CellAddress& c) { e.Formula(c, u"=1/\"x\""); }},
      {"A8", [](TestEngine& e, const CellAddress& c) { e.Formula(c, u"=A2*2+SUM(A1:A3)"); }},
      {"A9", [](TestEngine& e, const CellAddress& c) { e.Formula(c, u"=\"a\"&\"b\""); }},
      {"A10", [](TestEngine& e, const CellAddress& c) { e.Formula(c, u"=Z99"); }},
      {"A11", [](TestEngine& e, const CellAddress& c) { e.Formula(c, u"=1/0"); }},
      {"A12", [](TestEngine& e, const CellAddress& c) { e.Formula(c, u"=A12+1"); }},
      {"A13", [](TestEngine&, const CellAddress&) {}},  // never written
      {"A14",
       [](TestEngine& e, const CellAddress& c) {
         e.Number(c, 1);
         e.Text(c, u"");  // cleared again
       }},
  };
  // Everything is written before the first read, since no write may fall under the guard taken
  // next.
  for (const Case& c : cases) c.write(engine, At(c.cell));
  auto guard = engine.handler->GetConsistentAccessGuard();
  // Both outputs are reused from cell to cell, so a flag that a read failed to reset would show up
  // as a difference at the next cell.
  data_handler::CellOutput got;
  data_handler::CellOutput want;
  for (const Case& c : cases) {
    const CellAddress cell = At(c.cell);
    EXPECT_EQ(engine.handler->ReadCellOutput(0, cell, got), base::NoError);
    // The qualified name switches off virtual dispatch and so runs the interface's implementation
    // instead of the handler's override.
    engine.handler->data_handler::IDataHandler::ReadCellOutput(0, cell, want);
    ExpectSameOutput(got, want, c.cell);
  }
  // A few answers spelled out, so that both paths cannot be wrong together.
  engine.handler->ReadCellOutput(0, At("A7"), got);
  EXPECT_EQ(got.value, data_handler::CellOutput::Value::Text);
  EXPECT_EQ(got.text, u"#VALUE!");
  EXPECT_EQ(got.formula, u"=1/\"x\"");
  engine.handler->ReadCellOutput(0, At("A4"), got);
  EXPECT_FALSE(got.empty);
  // Kind 7 has a value, so the cell is not empty, yet it belongs to none of the types an output
  // can carry.
  EXPECT_EQ(got.value, data_handler::CellOutput::Value::None);
  engine.handler->ReadCellOutput(0, At("A13"), got);
  EXPECT_TRUE(got.empty);
  EXPECT_FALSE(got.hasFormula);
}

TEST(DataHandlerTest, ReadCellOutputIsRefusedWhileALongChangeIsQueued) {
  TestEngine engine;
  engine.Formula(At("A1"), u"=2+3");
  ASSERT_EQ(engine.Show(At("A1")), "5");
  // From here until Release a long change is queued, so reads with flags 0 are refused instead of
  // answering from a state about to change.
  LongChangeBehindHeldGuard blocked(engine);
  data_handler::CellOutput out;
  // Set to the opposite of the expected answers, to show that a refused read still resets the
  // output.
  out.empty = false;
  out.hasFormula = true;
  EXPECT_EQ(engine.handler->ReadCellOutput(0, At("A1"), out), base::LongChangeRunning);
  EXPECT_TRUE(out.empty);
  EXPECT_FALSE(out.hasFormula);
  EXPECT_EQ(out.value, data_handler::CellOutput::Value::None);
  // Waiting reads get the settled cell once the change is through.
  auto waiting = std::async(std::launch::async, [&] {
    data_handler::CellOutput settled;
    engine.handler->ReadCellOutput(1, At("A1"), settled);
    return settled;
  });
  // Has to come before waiting.get(), or both threads would wait for each other.
  blocked.Release();
  const data_handler::CellOutput settled = waiting.get();
  EXPECT_EQ(settled.number, 5.0);
  EXPECT_EQ(settled.formula, u"=2+3");
}

// The output is written by several threads at once while one guard, held by another thread,
// keeps the state fixed: their flags-0 reads take no marker and see the settled cells.
TEST(DataHandlerTest, ManyThreadsReadUnderOneGuardHeldElsewhere) {
  constexpr int32_t kSheets = 4;
  constexpr int32_t kRows = 30;
  TestEngine engine(true, kSheets);
  for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
    for (int32_t row = 0; row < kRows; ++row) {
      const CellAddress a{sheet, 0, row};
      const CellAddress b{sheet, 1, row};
      const CellAddress c{sheet, 2, row};
      // Column A holds the zero-based row number, B doubles it and C sums B from the top. In row 3
      // that is A = 2, B = 4 and C = 0 + 2 + 4 = 6.
      engine.Number(a, row);
      // Addresses in formula text count rows from one.
      const std::string r = std::to_string(row + 1);
      engine.Formula(b, u"=A" + std::u16string(r.begin(), r.end()) + u"*2");
      engine.Formula(c, u"=SUM(B1:B" + std::u16string(r.begin(), r.end()) + u")");
    }
  }
  auto guard = engine.handler->GetConsistentAccessGuard();
  std::vector<data_handler::CellOutput> expected;
  for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
    for (int32_t row = 0; row < kRows; ++row) {
      // Column 3 is never written, so a quarter of the reads hit empty cells.
      for (int32_t column = 0; column < 4; ++column) {
        engine.handler->data_handler::IDataHandler::ReadCellOutput(
            0, CellAddress{sheet, column, row}, expected.emplace_back());
      }
    }
  }
  std::vector<std::thread> readers;
  // One slot for each thread, so the counters need no synchronisation.
  std::vector<int> mismatches(6, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop goes on changing it; everything else is shared by
    // reference and outlives the join.
    readers.emplace_back([&, t] {
      data_handler::CellOutput got;
      size_t k = 0;
      for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
        for (int32_t row = 0; row < kRows; ++row) {
          // k advances in the order in which expected was filled, so expected[k] belongs to this
          // very cell.
          for (int32_t column = 0; column < 4; ++column, ++k) {
            const CellAddress cell{sheet, column, row};
            if (engine.handler->ReadCellOutput(0, cell, got) != base::NoError) ++mismatches[t];
            const data_handler::CellOutput& want = expected[k];
            if (!SameOutput(got, want)) ++mismatches[t];
            bool empty = false;
            engine.handler->IsEmpty(0, &cell, &empty);
            if (empty != want.empty) ++mismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
  // The index is (sheet * kRows + row) * 4 + column, here (3 * 30 + 2) * 4 + 2 = 370, which is
  // cell C3 on the last sheet.
  EXPECT_EQ(expected[(3 * kRows + 2) * 4 + 2].number, 2.0 * (0 + 1 + 2));
  EXPECT_EQ(expected[(3 * kRows + 2) * 4 + 2].formula, u"=SUM(B1:B3)");
}

// The formula is compiled but no cell is written; text without a leading equals sign is refused.
TEST(DataHandlerTest, CheckFormulaOnlyCompiles) {
  TestEngine engine;
  EXPECT_EQ(engine.handler->CheckFormula(0, u"A1+1"), base::ErrorForm);
  EXPECT_EQ(engine.handler->CheckFormula(0, u"=A1+1"), base::NoError);
}

}  // namespace
}  // namespace sheet::data_handler

namespace sheet::data_handler {
namespace {

// Deleting sheet 0 moves the formula from sheet 2 to sheet 1 and its reference from sheet 1 to
// sheet 0. The second deletion removes the sheet it refers to, which leaves #REF!.
TEST(DataHandlerTest, DeletingSheetsRenumbersAndBreaksReferences) {
  testing::TestEngine engine(true, 3);
  engine.Number(testing::At("A1", 1), 4);
  engine.Formula(testing::At("B1", 2), u"=1!A1*2");
  ASSERT_EQ(engine.Show(testing::At("B1", 2)), "8");
  engine.handler->DeleteSheets(0, 0, 1, nullptr);
  EXPECT_EQ(engine.Show(testing::At("B1", 1)), "8");
  engine.Number(testing::At("A1", 0), 5);
  // 5 * 2 = 10 shows that the renumbered reference is live and not just a kept result.
  EXPECT_EQ(engine.Show(testing::At("B1", 1)), "10");
  engine.handler->DeleteSheets(0, 0, 1, nullptr);
  EXPECT_EQ(engine.Show(testing::At("B1", 0)), "#REF!");
}

TEST(DataHandlerTest, FormattedTextsFollowTheCellFormat) {
  TestEngine engine;
  CDataHandler& h = *engine.handler;
  const CellAddress a1 = At("A1"), a2 = At("A2"), a3 = At("A3"), a4 = At("A4"), a5 = At("A5"),
                    b1 = At("B1");
  engine.Number(a1, 1234.5);
  h.SetInteger(0, &a2, 7, nullptr);
  engine.Text(a3, u"words");
  h.SetNumberKind(0, &a4, 45651.75, 4, nullptr);  // 2024-12-25 18:00
  engine.Formula(a5, u"=A1*2");
  const auto formatted = [&](const CellAddress& cell) {
    // Starts with a text that no cell has, so the check on the empty cell shows that the output is
    // overwritten with an empty string.
    std::u16string text = u"stale";
    EXPECT_EQ(h.GetFormattedText(1, &cell, &text), base::NoError);
    return text;
  };
  EXPECT_EQ(formatted(a1), u"1234.5");
  EXPECT_EQ(formatted(a2), u"7");
  EXPECT_EQ(formatted(a3), u"words");
  EXPECT_EQ(formatted(a4), u"12/25/2024 6:00:00.0 PM");
  EXPECT_EQ(formatted(a5), u"2469");
  EXPECT_EQ(formatted(b1), u"");

  // The range covers A1 to A5, which leaves B1 with the General format.
  ApplyAddAttribute(h, nullptr, 0, {storage::CellRange{0, 0, 0, 1, 5}}, 0, u"CellFormat",
                    base::MakeRef<storage::CAttributeValue>(u"0.00E+00"));
  EXPECT_EQ(formatted(a1), u"1.23E+03");  // waits for the attribute
  std::u16string code;
  // GetCellFormat ignores its flags and does not wait, so it relies on the formatted read above
  // having let the attribute through.
  EXPECT_EQ(h.GetCellFormat(0, &a1, &code), base::NoError);
  EXPECT_EQ(code, u"0.00E+00");
  EXPECT_EQ(formatted(a2), u"7.00E+00");
  EXPECT_EQ(formatted(a3), u"words");
  EXPECT_EQ(formatted(a4), u"4.57E+04");  // the date formatter refuses the code
  EXPECT_EQ(formatted(a5), u"2.47E+03");

  // Covers the same cells, so the date code takes the place of the scientific one.
  ApplyAddAttribute(h, nullptr, 0, {storage::CellRange{0, 0, 0, 1, 5}}, 0, u"CellFormat",
                    base::MakeRef<storage::CAttributeValue>(u"dd/mm/yyyy"));
  // 1234 days after 30 December 1899 is 18 May 1903; the half day does not show in this code.
  EXPECT_EQ(formatted(a1), u"18/05/1903");  // a number the number formatter refuses
  EXPECT_EQ(formatted(a2), u"");            // integers are never dates
  EXPECT_EQ(formatted(a4), u"25/12/2024");
  EXPECT_EQ(h.GetCellFormat(0, &b1, &code), base::NoError);
  EXPECT_EQ(code, u"General");
  EXPECT_EQ(h.GetFormattedText(0, nullptr, &code), base::InvalidArgument);
}

TEST(DataHandlerTest, FormattedTextsFromManyReadersAtOnce) {
  TestEngine engine;
  CDataHandler& h = *engine.handler;
  for (int32_t row = 0; row < 50; ++row) {
    const CellAddress cell{0, 0, row};
    engine.Number(cell, row + 0.25);
  }
  // Only the first 25 rows get the code, so readers keep switching between formatted and General
  // cells.
  ApplyAddAttribute(h, nullptr, 0, {storage::CellRange{0, 0, 0, 1, 25}}, 0, u"CellFormat",
                    base::MakeRef<storage::CAttributeValue>(u"0.0"));
  // The reads below use flags 0, where GetFormattedText takes no guard of its own; this one keeps
  // the cells fixed for all four threads.
  auto guard = h.GetConsistentAccessGuard();
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int pass = 0; pass < 50; ++pass) {
        for (int32_t row = 0; row < 50; ++row) {
          const CellAddress cell{0, 0, row};
          std::u16string text;
          h.GetFormattedText(0, &cell, &text);
          const std::string value = std::to_string(row);
          // Row 24 expects "24.2" and row 25 expects "25.25". A fraction of 0.25 is exact in
          // binary, so one decimal is a tie, and the expected text goes down to .2.
          const std::u16string want = row < 25
                                          ? std::u16string(value.begin(), value.end()) + u".2"
                                          : std::u16string(value.begin(), value.end()) + u".25";
          if (text != want) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace sheet::data_handler
