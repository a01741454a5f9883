#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/xovm.h"
#include "data_handler/changes/apply_changes.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::NoticeLog;
using testing::TestEngine;

struct PendingCase {
  const char* name;
  std::function<void(CDataHandler&)> edit;
  std::map<std::string, bool> pendingAfter;  // "A8" on sheet 0, or "A8@1" on sheet 1
};

CellAddress Named(const std::string& name) {
  const auto at = name.find('@');
  if (at == std::string::npos) return At(name.c_str());
  return At(name.substr(0, at).c_str(), std::stoi(name.substr(at + 1)));
}

// Pending cells follow their cells: an edit queued while cells are still pending meets them
// there (the callback of the trigger queues the writes and the edit before any is computed).
TEST(StructuralEditsTest, PendingCellsMoveWithTheirCells) {
  const PendingCase cases[] = {
      {"two rows inserted at row 6",
       [](CDataHandler& h) {
         ApplyInsertCells(h, nullptr, 0, kShiftDown, {{0, 0, 5, -1, 2}}, 0);
       },
       {{"A8", false}, {"A10", true}, {"A4", true}, {"A8@1", true}, {"F8", false}, {"F10", true}}},
      {"columns C and D deleted",
       [](CDataHandler& h) {
         ApplyDeleteCells(h, nullptr, 0, kShiftRight, {{0, 2, 0, 2, -1}}, 0);
       },
       {{"C4", false}, {"D4", false}, {"F8", false}, {"D8", true}, {"A8", true}, {"A4", true}}},
      {"a block below B5 inserted, columns A to B",
       [](CDataHandler& h) {
         ApplyInsertCells(h, nullptr, 0, kShiftDown, {{0, 0, 4, 2, 3}}, 0);
       },
       {{"A11", true}, {"A4", true}, {"F8", true}, {"A8@1", true}}},
  };
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e(false, 2);
    const CellAddress trigger = At("Z1", 1);
    std::map<std::string, bool> seen;
    bool armed = true;
    e.handler->SetChangeCallback(
        [&](EChangeCode code, const std::vector<CellRange>& ranges, int32_t) {
          if (armed && code == ValuesChanged && ranges == RangeList{CellRange::OfCell(trigger)}) {
            armed = false;
            for (const char* cell : {"A4", "A8", "C4", "D4", "F8", "A8@1"})
              e.Number(Named(cell), 1);
            c.edit(*e.handler);
          } else if (!armed && seen.empty() && code == ValuesChanged && ranges.size() >= 1 &&
                     ranges.back().rowCount == -1) {
            for (const auto& [name, expected] : c.pendingAfter)
              seen[name] = e.Manager().IsCellPending(Named(name));
          }
        });
    e.Number(trigger, 1);
    EXPECT_EQ(seen, c.pendingAfter);
  }
}

// Selections other than the one an edit names move with their cells and are reported.
TEST(StructuralEditsTest, SelectionsMoveWithTheirCells) {
  TestEngine e(false);
  storage::CMemoryHandler& memory = *e.handler->GetMemoryHandler();
  const int32_t other = memory.CreateSelection();
  const int32_t named = memory.CreateSelection();
  ApplySetSelection(*e.handler, nullptr, 0, other, {{0, 1, 6, 2, 2}}, 0);
  ApplySetSelection(*e.handler, nullptr, 0, named, {{0, 0, 3, -1, 2}}, 0);
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  e.Number(At("B7"), 5);
  log.Take();
  // Rows 4 and 5 inserted through the named selection's ranges.
  EXPECT_EQ(e.handler->InsertCellsInSelection(0, kShiftDown, named, nullptr), base::NoError);
  EXPECT_EQ(memory.GetSelectionRanges(other), (RangeList{{0, 1, 8, 2, 2}}));
  EXPECT_EQ(memory.GetSelectionRanges(named), (RangeList{{0, 0, 3, -1, 2}}));
  EXPECT_EQ(e.Show(At("B9")), "5");
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, SelectionChanged);
  EXPECT_EQ(notices[0].index, other - 1);
  EXPECT_EQ(notices[0].ranges, (RangeList{{0, 1, 8, 2, 2}}));
  EXPECT_EQ(notices[1].code, ValuesChanged);
  EXPECT_EQ(e.handler->InsertCellsInSelection(0, kShiftDown, 0, nullptr), base::NoTarget);
}

// Named attribute areas grow and move with inserted whole rows; the cells' own records (with
// their formats' cells) keep their places relative to the data.
TEST(StructuralEditsTest, CellFormatsMoveWithInsertedRows) {
  TestEngine e(false);
  storage::CMemoryHandler& memory = *e.handler->GetMemoryHandler();
  e.Number(At("A1"), 1);
  ApplyAddAttribute(*e.handler, nullptr, 0, {{0, 0, 9, 1, 2}}, 0, u"CellFormat",
                    base::MakeRef<storage::CAttributeValue>(u"0.00"));
  EXPECT_EQ(e.handler->InsertCells(0, kShiftDown, {0, 0, 4, -1, 3}, nullptr), base::NoError);
  EXPECT_EQ(e.Show(At("A1")), "1");
  EXPECT_EQ(memory.GetCellFormat(At("A10")), u"General");
  EXPECT_EQ(memory.GetCellFormat(At("A13")), u"0.00");
  EXPECT_EQ(memory.GetCellFormat(At("A14")), u"0.00");
}

// The reference edge cases, through the whole engine: texts and results after each edit.
// The display text of each formula cell on sheet 0 ("C1" -> "=A10"), once the queue is done.
void ExpectFormulaTexts(TestEngine& e, const std::map<std::string, std::string>& texts) {
  auto guard = e.handler->GetConsistentAccessGuard();
  for (const auto& [cell, text] : texts) {
    std::u16string shown;
    const CellAddress a = At(cell.c_str());
    e.handler->GetFormula(0, &a, &shown);
    EXPECT_EQ(std::string(shown.begin(), shown.end()), text) << cell;
  }
}

// One structural edit and the formula texts it must leave.
struct StructuralEditCase {
  const char* name;
  std::function<void(CDataHandler&)> edit;
  std::map<std::string, std::string> texts;  // cell after the edit -> display text
};

TEST(StructuralEditsTest, FormulasFollowInsertedAndDeletedRows) {
  const auto insertRows = [](int32_t row, int32_t count) {
    return [=](CDataHandler& h) { h.InsertCells(0, kShiftDown, {0, 0, row, -1, count}, nullptr); };
  };
  const auto deleteRows = [](int32_t row, int32_t count) {
    return [=](CDataHandler& h) { h.DeleteCells(0, kShiftDown, {0, 0, row, -1, count}, nullptr); };
  };
  const StructuralEditCase cases[] = {
      {"2 rows at row 6",
       insertRows(5, 2),
       {{"C1", "=A10"}, {"C2", "=A4"}, {"C3", "=SUM(A4:A10)"}, {"C13", "=A3"}, {"C4", "=$1!A8"}}},
      {"rows 6 and 7 deleted",
       deleteRows(5, 2),
       {{"C1", "=A6"}, {"C2", "=A4"}, {"C3", "=SUM(A4:A6)"}, {"C9", "=A3"}, {"D1", "=#REF!"}}},
  };
  for (const StructuralEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e(true, 2);
    e.handler->SetSheetName(0, 1, u"Two", nullptr);
    for (int32_t row = 0; row < 10; ++row) e.Number({0, 0, row}, row + 1);
    e.Formula(At("C1"), u"=A8");
    e.Formula(At("C2"), u"=A4");
    e.Formula(At("C3"), u"=SUM(A4:A8)");
    e.Formula(At("C11"), u"=A3");
    e.Formula(At("C4"), u"=Two!A8");
    e.Formula(At("D1"), u"=SUM(A6:A7)");
    c.edit(*e.handler);
    ExpectFormulaTexts(e, c.texts);
  }
}

// Whole columns move every row's cells: references right of the edit follow (a narrow block, a
// tall one, an absolute cell), one left of it stays.
TEST(StructuralEditsTest, FormulasFollowInsertedAndDeletedColumns) {
  const auto insertColumns = [](int32_t column, int32_t count) {
    return [=](CDataHandler& h) {
      h.InsertCells(0, kShiftRight, {0, column, 0, count, -1}, nullptr);
    };
  };
  const auto deleteColumns = [](int32_t column, int32_t count) {
    return [=](CDataHandler& h) {
      h.DeleteCells(0, kShiftRight, {0, column, 0, count, -1}, nullptr);
    };
  };
  const StructuralEditCase cases[] = {
      {"2 columns at column B",
       insertColumns(1, 2),
       {{"A20", "=SUM(E2:F3)"}, {"A21", "=SUM(E1:E6)"}, {"A22", "=$E$5"}, {"A23", "=A1"}}},
      {"column B deleted",
       deleteColumns(1, 1),
       {{"A20", "=SUM(B2:C3)"}, {"A21", "=SUM(B1:B6)"}, {"A22", "=$B$5"}, {"A23", "=A1"}}},
  };
  for (const StructuralEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e(true, 2);
    for (int32_t row = 0; row < 6; ++row)
      for (int32_t column = 0; column < 5; ++column) e.Number({0, column, row}, row + column);
    e.Formula(At("A20"), u"=SUM(C2:D3)");
    e.Formula(At("A21"), u"=SUM(C1:C6)");
    e.Formula(At("A22"), u"=$C$5");
    e.Formula(At("A23"), u"=A1");
    c.edit(*e.handler);
    ExpectFormulaTexts(e, c.texts);
  }
}

// An action deleting whole columns keeps its rows as resolved when it was built (down to the last
// used row), and its journal record holds them so: applied, done again or replayed, it moves
// references reaching below those rows exactly as the plain deletion does, and its undo gives
// the formula back as it was.
TEST(StructuralEditsTest, WholeColumnsDeletedByAnActionMoveReferencesBelowTheUsedRows) {
  struct Case {
    const char* name;
    int32_t count;       // columns deleted from column A
    const char* moved;   // where D3 goes
    const char* text;    // its text there
    const char* result;  // and what it shows
  };
  const Case cases[] = {
      {"column A", 1, "C3", "=SUM(A1:A8)", "2"},
      {"columns A and B", 2, "B3", "=#REF!", "#REF!"},
  };
  for (const Case& c : cases) {
    for (const bool action : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (action ? " by an action" : " by a plain deletion"));
      TestEngine e(true, 1);
      e.Number(At("A1"), 1);
      e.Number(At("B1"), 2);
      e.Formula(At("D3"), u"=SUM(A1:B8)");
      ASSERT_EQ(e.Show(At("D3")), "3");
      const CellRange columns{0, 0, 0, c.count, -1};
      ActionHolder undoable;
      if (action) {
        ASSERT_EQ(e.handler->DeleteCells(0, kShiftRight, columns, &undoable), base::ActionPending);
        ASSERT_EQ(undoable->Do(), base::NoError);
      } else {
        e.handler->DeleteCells(0, kShiftRight, columns, nullptr);
      }
      ExpectFormulaTexts(e, {{c.moved, c.text}});
      EXPECT_EQ(e.Show(At(c.moved)), c.result);
      if (!action) continue;
      ASSERT_EQ(undoable->Undo(), base::NoError);
      ExpectFormulaTexts(e, {{"D3", "=SUM(A1:B8)"}});
      EXPECT_EQ(e.Show(At("D3")), "3");
      ASSERT_EQ(undoable->Do(), base::NoError);
      ExpectFormulaTexts(e, {{c.moved, c.text}});
    }
  }
}

// A formula written just before a plain deletion is not computed yet when the deletion is
// applied; its row still counts as used, as it does for the action, which resolves its rows once
// everything queued before it is computed.
TEST(StructuralEditsTest, AFormulaNotComputedYetCountsAsUsedForADeletion) {
  for (const bool action : {false, true}) {
    SCOPED_TRACE(action ? "by an action" : "plain");
    TestEngine e(false, 1);
    e.Number(At("A1"), 1);
    e.Formula(At("C1"), u"=A9");
    e.Formula(At("A5"), u"=2");
    // Rows 3-10: up to row 5, the formula's, which goes; A9 moves up by three rows.
    const CellRange rows{0, 0, 2, -1, 8};
    ActionHolder undoable;
    if (action) {
      ASSERT_EQ(e.handler->DeleteCells(0, kShiftDown, rows, &undoable), base::ActionPending);
      ASSERT_EQ(undoable->Do(), base::NoError);
    } else {
      ASSERT_EQ(e.handler->DeleteCells(0, kShiftDown, rows, nullptr), base::NoError);
    }
    ExpectFormulaTexts(e, {{"C1", "=A6"}});
    EXPECT_EQ(e.Show(At("A5")), "");
  }
}

TEST(StructuralEditsTest, DeletedAreaShowsRefAndDependentsRecompute) {
  TestEngine e(true);
  e.Number(At("A6"), 5);
  e.Number(At("A9"), 7);
  e.Formula(At("B1"), u"=A6");
  e.Formula(At("B2"), u"=B1+A9");
  ASSERT_EQ(e.Show(At("B2")), "12");
  e.handler->DeleteCells(0, kShiftDown, {0, 0, 5, -1, 2}, nullptr);
  EXPECT_EQ(e.Show(At("B1")), "#REF!");
  EXPECT_EQ(e.Show(At("A7")), "7");
  EXPECT_EQ(e.Show(At("B2")), "#VALUE!");
  e.handler->InsertCells(0, kShiftDown, {0, 0, 0, -1, 1}, nullptr);
  e.Number(At("A8"), 1);
  EXPECT_EQ(e.Show(At("B3")), "#VALUE!");
}

}  // namespace
}  // namespace sheet::data_handler

namespace sheet::data_handler {
namespace {

// A long change that fails after formulas were rewritten for it still gives them their new
// texts: the formula keeps reading the cell it read before.
TEST(StructuralEditsTest, RewrittenFormulasLandWhenTheChangeFails) {
  struct Case {
    const char* name;
    std::function<void(TestEngine&)> failingEdit;
    const char* text;
  };
  const Case cases[] = {
      {"sheet inserted, backup fails",
       [](TestEngine& e) {
         auto backup = base::MakeRef<testing::CFakeDataBackup>(
             [](RangeList&) { throw base::XOVM(u"restore failed"); });
         e.Manager().QueueInsertSheets(nullptr, 1, 1, backup);
       },
       "=$2!A1"},
      {"rows inserted, backup fails",
       [](TestEngine& e) {
         auto backup = base::MakeRef<testing::CFakeDataBackup>(
             [](RangeList&) { throw base::XOVM(u"restore failed"); });
         e.Manager().QueueInsertCells(nullptr, kShiftDown, {{1, 0, 0, -1, 2}}, 0, backup);
       },
       "=$1!A3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e(true, 2);
    e.handler->SetSheetName(0, 1, u"Two", nullptr);
    e.Number(At("A1", 1), 42);
    e.Formula(At("B1"), u"=Two!A1");
    ASSERT_EQ(e.Show(At("B1")), "42");
    NoticeLog log;
    e.handler->SetChangeCallback(log.Callback());
    c.failingEdit(e);
    EXPECT_EQ(e.Show(At("B1")), "42");
    std::u16string text;
    {
      auto guard = e.handler->GetConsistentAccessGuard();
      const CellAddress b1 = At("B1");
      e.handler->GetFormula(0, &b1, &text);
    }
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
    EXPECT_THAT(log.TakeCodes(), ::testing::Contains(ChangeFailed));
  }
}

}  // namespace
}  // namespace sheet::data_handler
