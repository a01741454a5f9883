#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "data_handler/data_handler.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::TestEngine;

std::string FormulaOf(TestEngine& e, const CellAddress& cell) {
  auto guard = e.handler->GetConsistentAccessGuard();
  std::u16string text;
  if (e.handler->GetFormula(0, &cell, &text) != base::NoError) return "none";
  return std::string(text.begin(), text.end());
}

// A copy pasted in the same engine: values, texts and formulas land at the target, formulas
// read from their new place, and the formulas that read the targets see the pasted values.
TEST(PasteTest, CopiedCellsPasteInTheSameEngine) {
  for (const bool worker : {true, false}) {
    SCOPED_TRACE(worker);
    TestEngine e(worker);
    e.Number(At("A1"), 1);
    e.Number(At("A2"), 2);
    e.Formula(At("A3"), u"=A1+A2");
    e.Text(At("B1"), u"label");
    e.Formula(At("E1"), u"=D7*10");
    ASSERT_EQ(e.Show(At("E1")), "0");
    ASSERT_EQ(e.handler->CopyCells(0, {0, 0, 0, 2, 3}), base::NoError);
    e.Number(At("A1"), 5);  // after the copy: the pasted cells keep the copied state
    ASSERT_EQ(e.handler->PasteCells(0, At("C5"), nullptr), base::NoError);
    EXPECT_EQ(e.Show(At("C5")), "1");
    EXPECT_EQ(e.Show(At("C6")), "2");
    EXPECT_EQ(e.Show(At("C7")), "3");
    EXPECT_EQ(FormulaOf(e, At("C7")), "=C5+C6");
    EXPECT_EQ(e.Show(At("D5")), "label");
    EXPECT_EQ(e.Show(At("E1")), "0");  // D7 is empty
    ASSERT_EQ(e.handler->PasteCells(0, At("D5"), nullptr), base::NoError);
    EXPECT_EQ(e.Show(At("D7")), "3");
    EXPECT_EQ(e.Show(At("E1")), "30");
    // The pasted formula follows its own inputs.
    e.Number(At("D5"), 10);
    EXPECT_EQ(e.Show(At("D7")), "12");
    EXPECT_EQ(e.Show(At("A3")), "7");
  }
}

RefPtr<IOVMSpreadsheetData> ViewOf(TestEngine& e, const CellRange& range) {
  RefPtr<IOVMSpreadsheetData> view;
  EXPECT_EQ(e.handler->CreateSelectedDataObject(1, &range, &view, false), base::NoError);
  return view;
}

// A selected-data view pasted into another engine after the engine it came from is gone: texts
// get the target's string ids, formulas are compiled there (no formula or attribute-set id of
// the source travels), named attributes come along, and the cells are those of the view's
// moment.
TEST(PasteTest, ViewPastesIntoAnotherEngineAfterItsSourceIsGone) {
  // The source's heaps outlive what its engine handed out; the engine goes before the paste.
  auto source = std::make_unique<TestEngine>(true, 2);
  TestEngine target(true, 2);
  source->Number(At("A1"), 4);
  source->Text(At("A2"), u"copied text");
  source->Formula(At("B1"), u"=A1*2");
  source->Formula(At("B2"), u"=1!A1+A1");
  source->Number(At("A1", 1), 100);
  {
    // Named attributes travel cut to the view's cells (under a guard: the worker is held off).
    auto guard = source->handler->GetConsistentAccessGuard();
    source->handler->GetMemoryHandler()->AddAttributeToRanges({{0, 0, 0, 1, 9}}, u"CellFormat",
                                                              u"0.00");
  }
  target.Text(At("Z9"), u"target only");
  target.Formula(At("H1"), u"=E2&\"!\"");
  ASSERT_EQ(target.Show(At("H1")), "!");
  RefPtr<IOVMSpreadsheetData> view = ViewOf(*source, {0, 0, 0, 2, 2});
  source->Number(At("A1"), 5);          // after the view: not pasted
  source->Text(At("A2"), u"replaced");  // its string goes, the view keeps its own
  source->handler.reset();
  ASSERT_EQ(target.handler->PasteDataObject(0, At("D1"), view.get(), nullptr), base::NoError);
  target.handler->WaitForQueuedChanges();
  view.reset();  // the last release: the pins go back into the orphaned store, and it goes
  EXPECT_EQ(target.Show(At("D1")), "4");
  EXPECT_EQ(target.Show(At("D2")), "copied text");
  EXPECT_EQ(target.Show(At("E1")), "8");
  EXPECT_EQ(FormulaOf(target, At("E1")), "=D1*2");
  EXPECT_EQ(FormulaOf(target, At("E2")), "=1!D1+D1");
  EXPECT_EQ(target.Show(At("E2")), "4");  // sheet 1 of the target is empty
  EXPECT_EQ(target.Show(At("H1")), "4!");
  std::u16string format;
  const CellAddress d2 = At("D2"), d3 = At("D3");
  EXPECT_EQ(target.handler->GetCellFormat(1, &d2, &format), base::NoError);
  EXPECT_EQ(format, u"0.00");
  EXPECT_EQ(target.handler->GetCellFormat(1, &d3, &format), base::NoError);
  EXPECT_EQ(format, u"General");
  auto guard = target.handler->GetConsistentAccessGuard();
  auto& memory = *target.handler->GetMemoryHandler();
  EXPECT_EQ(memory.Values().ReadRecord(At("D2")).StringId(),
            memory.Strings().FindStringId(u"copied text"));
  EXPECT_EQ(memory.GetText(At("Z9")), u"target only");
  EXPECT_EQ(memory.GetAttributeSetId(At("D1")), 0);
  ASSERT_NE(memory.Values().FormulaIdOf(At("E1")), 0);
  EXPECT_TRUE(memory.GetFormula(At("E1"))->GetCells()->ContainsAddress(At("E1")));
}

// A view pasted into another engine while its own engine goes on changing its cells on other
// threads, and released there: the paste reads only what the view holds.
TEST(PasteTest, ViewPastesIntoAnotherEngineWhileItsSourceChanges) {
  TestEngine source;
  TestEngine target;
  for (int32_t row = 0; row < 40; ++row) {
    source.Number({0, 0, row}, row);
    source.Text({0, 1, row}, u"t" + std::u16string(1, static_cast<char16_t>(u'a' + row % 26)));
  }
  RefPtr<IOVMSpreadsheetData> view = ViewOf(source, {0, 0, 0, 2, 40});
  std::thread writer([&] {
    for (int round = 0; round < 10; ++round) {
      for (int32_t row = 0; row < 40; ++row)
        source.Text({0, 1, row}, u"w" + std::u16string(1, u'0' + round));
    }
  });
  ASSERT_EQ(target.handler->PasteDataObject(0, At("C1"), view.get(), nullptr), base::NoError);
  std::thread releaser([v = std::move(view)]() mutable { v.reset(); });
  releaser.join();
  writer.join();
  for (int32_t row = 0; row < 40; ++row) {
    EXPECT_EQ(target.Show({0, 2, row}), std::to_string(row));
    EXPECT_EQ(target.Show({0, 3, row}), std::string("t") + static_cast<char>('a' + row % 26));
  }
}

// Pasting a view of one engine into itself at an overlapping place.
TEST(PasteTest, OverlappingPasteReadsTheCopiedState) {
  TestEngine e;
  for (int row = 1; row <= 4; ++row) e.Number(At(("A" + std::to_string(row)).c_str()), row);
  RefPtr<IOVMSpreadsheetData> view = ViewOf(e, {0, 0, 0, 1, 4});
  ASSERT_EQ(e.handler->CopyCells(0, {0, 0, 0, 1, 4}), base::NoError);
  ASSERT_EQ(e.handler->PasteCells(0, At("A3"), nullptr), base::NoError);
  EXPECT_EQ(e.Show(At("A2")), "2");
  EXPECT_EQ(e.Show(At("A3")), "1");
  EXPECT_EQ(e.Show(At("A6")), "4");
  ASSERT_EQ(e.handler->PasteDataObject(0, At("B2"), view.get(), nullptr), base::NoError);
  EXPECT_EQ(e.Show(At("B2")), "1");
  EXPECT_EQ(e.Show(At("B5")), "4");
  // Pasted into itself, the view's cells are those of its moment too.
  ASSERT_EQ(e.handler->PasteDataObject(0, At("A2"), view.get(), nullptr), base::NoError);
  EXPECT_EQ(e.Show(At("A2")), "1");
  EXPECT_EQ(e.Show(At("A5")), "4");
  EXPECT_EQ(e.handler->PasteDataObject(0, At("A2"), nullptr, nullptr), base::NoTarget);
}

// The undo backups through the change manager: a restore in place after values changed, and
// the restore of deleted rows, give back every cell with formulas that compute again.
TEST(PasteTest, BackupsRestoreThroughTheChangeManager) {
  TestEngine e;
  for (int row = 1; row <= 30; ++row) e.Number(At(("A" + std::to_string(row)).c_str()), row);
  e.Formula(At("B20"), u"=A20+A21");
  e.Formula(At("C1"), u"=SUM(A1:A30)");
  ASSERT_EQ(e.Show(At("C1")), "465");
  RefPtr<IDataBackup> inPlace;
  RefPtr<IDataBackup> deletion;
  {
    auto guard = e.handler->GetConsistentAccessGuard();
    inPlace = e.handler->CreateDataBackup({{0, 0, 0, 2, 5}}, false);
  }
  e.Number(At("A1"), 100);
  e.Formula(At("A2"), u"=A1");
  EXPECT_EQ(e.Show(At("C1")), "662");
  e.Manager().QueueRestoreData(nullptr, inPlace);
  EXPECT_EQ(e.Show(At("A1")), "1");
  EXPECT_EQ(e.Show(At("A2")), "2");
  EXPECT_EQ(FormulaOf(e, At("A2")), "none");
  EXPECT_EQ(e.Show(At("C1")), "465");
  {
    auto guard = e.handler->GetConsistentAccessGuard();
    deletion = e.handler->CreateDataBackup({{0, 0, 9, -1, 15}}, true);
  }
  e.handler->DeleteCells(0, 1, {0, 0, 9, -1, 15}, nullptr);
  EXPECT_EQ(e.Show(At("A10")), "25");
  e.Manager().QueueRestoreData(nullptr, deletion);
  for (int row = 1; row <= 30; ++row)
    EXPECT_EQ(e.Show(At(("A" + std::to_string(row)).c_str())), std::to_string(row));
  EXPECT_EQ(FormulaOf(e, At("B20")), "=A20+A21");
  EXPECT_EQ(e.Show(At("B20")), "41");
  e.Number(At("A21"), 0);
  EXPECT_EQ(e.Show(At("B20")), "20");
}

// What the output writer takes from a cell: its formula's display text and its value's text.
std::pair<std::u16string, std::u16string> OutputOf(TestEngine& e, const CellAddress& cell) {
  auto guard = e.handler->GetConsistentAccessGuard();
  CellOutput out;
  e.handler->ReadCellOutput(0, cell, out);
  return {out.formula, out.text};
}

// A copied formula whose relative references a paste moves above the first row, left of the
// first column, before the first sheet or past the last row names cells that do not exist, even
// where only one end of a range does: the formula becomes #REF!, text and value, as a deletion
// of what it named makes it. Absolute
// parts stay where they point. Every way a copy lands: the clipboard (plain and as an action,
// which undoes to what the target held), a view of the engine pasted into itself, and a view
// pasted into another engine. (What lies past the last row is handled the same way: the formula
// layer's table has it, since a paste that far down costs the store most of a second.)
TEST(PasteTest, ReferencesMovedOffTheSheetBecomeRefErrors) {
  struct Case {
    const char* name;
    CellAddress from;
    const char16_t* formula;
    CellAddress to;
    const char* text;   // the pasted formula's display text
    const char* shown;  // its value
  };
  const Case cases[] = {
      {"row above the first", At("A3"), u"=A1+1", At("A2"), "=#REF!", "#REF!"},
      {"row and column", At("A3"), u"=A1+1", At("B1"), "=#REF!", "#REF!"},
      {"inside ISERROR, on a cycle", At("F5"), u"=0+ISERROR(F3)+SUM(E5:F5)", At("F1"), "=#REF!",
       "#REF!"},
      {"column left of the first", At("C1"), u"=B1*2", At("A1"), "=#REF!", "#REF!"},
      {"range, top end off", At("B4"), u"=SUM(A1:A4)", At("B2"), "=#REF!", "#REF!"},
      {"range, left end off", At("D3"), u"=SUM(A1:C3)", At("B3"), "=#REF!", "#REF!"},
      {"range, on the sheet", At("B4"), u"=SUM(A1:A4)", At("B5"), "=SUM(A2:A5)", "0"},
      {"range, nothing left", At("C3"), u"=SUM(A1:B3)", At("A3"), "=#REF!", "#REF!"},
      {"absolute column stays", At("B3"), u"=$A1+1", At("D3"), "=$A1+1", "6"},
      {"absolute column, row gone", At("B3"), u"=$A1+1", At("D2"), "=#REF!", "#REF!"},
      {"absolute row stays", At("B3"), u"=A$1+1", At("C9"), "=B$1+1", "8"},
      {"absolute row, column gone", At("B3"), u"=A$1+1", At("A9"), "=#REF!", "#REF!"},
      {"earlier sheet by offset", At("A2", 1), u"=0!A1+1", At("A2"), "=#REF!", "#REF!"},
      {"earlier sheet, still there", At("A2", 1), u"=0!A1+1", At("A3", 1), "=0!A2+1", "1"},
      {"absolute sheet, row gone", At("A2", 1), u"=$0!A1+1", At("A1"), "=#REF!", "#REF!"},
      {"absolute sheet stays", At("B2", 1), u"=$0!B1+1", At("C2"), "=$0!C1+1", "1"},
  };
  // What a deletion of the row a formula reads leaves: the text the output writer shows.
  TestEngine deleted;
  deleted.Formula(At("A3"), u"=A1+1");
  deleted.handler->DeleteCells(0, 1, {0, 0, 0, -1, 1}, nullptr);
  const auto refOutput = OutputOf(deleted, At("A2"));
  ASSERT_EQ(refOutput, std::make_pair(std::u16string(u"=#REF!"), std::u16string(u"#REF!")));

  const auto fill = [](TestEngine& e, const Case& c) {
    e.Number(At("A1"), 5);
    e.Number(At("B1"), 7);
    e.Text(c.to, u"before");
    e.Formula(c.from, c.formula);
  };
  enum class Way { Clipboard, ClipboardAction, ViewIntoItself, ViewIntoAnother };
  for (const Case& c : cases) {
    for (const Way way :
         {Way::Clipboard, Way::ClipboardAction, Way::ViewIntoItself, Way::ViewIntoAnother}) {
      SCOPED_TRACE(std::string(c.name) + ", way " + std::to_string(static_cast<int>(way)));
      TestEngine source(true, 2);
      fill(source, c);
      std::optional<TestEngine> other;
      if (way == Way::ViewIntoAnother) fill(other.emplace(true, 2), c);
      TestEngine& target = other ? *other : source;
      ActionHolder action;
      if (way == Way::Clipboard || way == Way::ClipboardAction) {
        ASSERT_EQ(source.handler->CopyCells(1, CellRange::OfCell(c.from)), base::NoError);
        const bool undoable = way == Way::ClipboardAction;
        ASSERT_EQ(source.handler->PasteCells(0, c.to, undoable ? &action : nullptr),
                  undoable ? base::ActionPending : base::NoError);
        if (undoable) {
          ASSERT_EQ(action->Do(), base::NoError);
        }
      } else {
        RefPtr<IOVMSpreadsheetData> view = ViewOf(source, CellRange::OfCell(c.from));
        ASSERT_EQ(target.handler->PasteDataObject(0, c.to, view.get(), nullptr), base::NoError);
        target.handler->WaitForQueuedChanges();
      }
      EXPECT_EQ(FormulaOf(target, c.to), c.text);
      EXPECT_EQ(target.Show(c.to), c.shown);
      if (std::string(c.text) == "=#REF!") {
        EXPECT_EQ(OutputOf(target, c.to), refOutput);
      }
      if (action) {
        ASSERT_EQ(action->Undo(), base::NoError);
        EXPECT_EQ(FormulaOf(target, c.to), "none");
        EXPECT_EQ(target.Show(c.to), "before");
      }
    }
  }
}

}  // namespace
}  // namespace sheet::data_handler
