/*
 * Drives structural changes through a whole test engine and judges them by what callers can
 * observe: shown values, stored formula texts, pending flags and the notices raised. A typical
 * test fills cells, installs a logging callback, applies one change and then compares the log and
 * the cells with hand-worked results. Because the callback usually goes in after the setup, notice
 * counts cover the tested change and the recalculation it sets off. Sheets are numbered from 0,
 * also inside formula texts, so "=0!A1" reads the first sheet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/xovm.h"
#include "data_handler/changes/apply_changes.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::CFakeAction;
using testing::CFakeDataBackup;
using testing::CFakeSelectionBackup;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NoticeLog;
using testing::TestEngine;

CellRange CellAt(const char* a1, int32_t sheet = 0) { return CellRange::OfCell(At(a1, sheet)); }
// A range is sheet, first column, first row, column count, row count; a count of -1 leaves that
// axis open, so this covers the sheet from its first cell on.
CellRange WholeSheet(int32_t sheet) { return {sheet, 0, 0, -1, -1}; }

class CRecordingPasteSource final : public base::CReferenceCountImpl<IPasteSource> {
 public:
  void Paste(RangeList&, const CellAddress&, storage::IMemoryHandler&, IFormulaHost&) override {
    ++pastes;
  }
  int pastes = 0;
};

// Writes its first target cell and then fails, as a paste that runs out of memory part way.
class CFailingPasteSource final : public base::CReferenceCountImpl<IPasteSource> {
 public:
  void Paste(RangeList&, const CellAddress& target, storage::IMemoryHandler& memory,
             IFormulaHost&) override {
    // Counted before the throw, so that a test can tell a paste that ran and failed from one
    // refused before it started.
    ++pastes;
    // This write has to come before the exception: it leaves a 9 in the target, which must be gone
    // again once the failed change has been undone.
    memory.SetNumber(target, 9, storage::KindNumber, true);
    throw base::XOVM(u"Failed to allocate cell block memory");
  }
  // Names exactly the cell that Paste writes before it fails.
  RangeList TargetRanges(const CellAddress& target) override { return {CellRange::OfCell(target)}; }
  int pastes = 0;
};

// Moving sheets 0 and 1 to position 3 of five: pending cells follow their sheets (0 -> 3,
// 1 -> 4, 2 -> 0, 4 -> 2), and the move reports only ValuesChanged.
TEST(LongChangeTest, MovingSheetsCarriesPendingCellsAlong) {
  TestEngine e(false, 5);
  // The trigger sits on sheet 4, which the move brings to 2, so its own pending mark has to travel
  // as well.
  const CellAddress trigger = At("B1", 4);
  std::map<std::string, bool> pendingAfterMove;
  NoticeLog log;
  // One shot: without it, a later notice for the same cell could queue the three numbers and the
  // move again.
  bool armed = true;
  auto record = log.Callback();
  e.handler->SetChangeCallback(
      [&](EChangeCode code, const std::vector<CellRange>& ranges, int32_t index) {
        // Logged before anything is queued from inside the callback, so the trigger's notice stays
        // first in the log.
        record(code, ranges, index);
        if (armed && code == ValuesChanged && ranges == RangeList{CellRange::OfCell(trigger)}) {
          // Queued from the inline loop: all of these are applied before any pending cell is
          // computed, so the move meets the cells still pending.
          armed = false;
          for (int32_t sheet = 0; sheet < 3; ++sheet) e.Number(At("A1", sheet), 10 + sheet);
          ApplyMoveSheets(*e.handler, nullptr, 0, 0, 2, 3);
        } else if (code == ValuesChanged && ranges.size() == 5) {
          for (int32_t sheet = 0; sheet < 5; ++sheet) {
            pendingAfterMove["A1 on " + std::to_string(sheet)] =
                e.Manager().IsCellPending(At("A1", sheet));
          }
          pendingAfterMove["trigger"] = e.Manager().IsCellPending(At("B1", 2));
        }
      });
  // Sets the whole chain off. The map is compared straight after this call, which relies on the
  // inline loop having finished the queued changes by then.
  e.Number(trigger, 1);
  // The two false entries are the places of old sheets 3 and 4 (now 1 and 2), whose A1 was never
  // written; a mark left behind at its old sheet would show up as a true there.
  EXPECT_EQ(pendingAfterMove, (std::map<std::string, bool>{{"A1 on 0", true},
                                                           {"A1 on 1", false},
                                                           {"A1 on 2", false},
                                                           {"A1 on 3", true},
                                                           {"A1 on 4", true},
                                                           {"trigger", true}}));
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 5u);  // the trigger, three values, the move
  EXPECT_EQ(notices.back().code, ValuesChanged);
  EXPECT_EQ(notices.back().ranges,
            (RangeList{WholeSheet(0), WholeSheet(1), WholeSheet(2), WholeSheet(3), WholeSheet(4)}));
  EXPECT_EQ(e.Show(At("A1", 3)), "10");
  EXPECT_EQ(e.Show(At("A1", 4)), "11");
  EXPECT_EQ(e.Show(At("A1", 0)), "12");
  EXPECT_EQ(e.Show(At("B1", 2)), "1");
}

// Checks both halves of a sheet move: the texts must name the sheets' new numbers, and the links
// must be registered at the new places, or later edits would no longer reach the formulas.
TEST(LongChangeTest, MovingSheetsRewritesFormulasAndKeepsThemLive) {
  TestEngine e(true, 4);
  e.Number(At("A1", 0), 5);
  e.Formula(At("B1", 2), u"=0!A1*2");
  e.Formula(At("C1", 3), u"=2!B1+1");
  // 5 * 2 + 1 = 11. Reading it here makes sure both formulas are computed before the sheets move.
  ASSERT_EQ(e.Show(At("C1", 3)), "11");
  // Sheet 0 goes to 2: 1 -> 0, 2 -> 1, 3 stays.
  ApplyMoveSheets(*e.handler, nullptr, 0, 0, 1, 2);
  auto guard = e.handler->GetConsistentAccessGuard();
  std::u16string text;
  const CellAddress moved = At("B1", 1);
  ASSERT_EQ(e.handler->GetFormula(0, &moved, &text), base::NoError);
  EXPECT_EQ(text, u"=2!A1*2");
  const CellAddress reader = At("C1", 3);
  ASSERT_EQ(e.handler->GetFormula(0, &reader, &text), base::NoError);
  EXPECT_EQ(text, u"=1!B1+1");
  EXPECT_EQ(e.ShowHeld(moved), "10");
  // Given up before the engine is asked to change and compute again; the reads above, ShowHeld
  // among them, are those made while it is held.
  guard.reset();
  // The old sheet 0 is now sheet 2. The 7 must pass through both moved links: 7 * 2 = 14 on sheet
  // 1, then 14 + 1 = 15 on sheet 3.
  e.Number(At("A1", 2), 7);
  EXPECT_EQ(e.Show(At("B1", 1)), "14");
  EXPECT_EQ(e.Show(At("C1", 3)), "15");
}

TEST(LongChangeTest, MoveTargetsAreClippedAsTheStoreClipsThem) {
  struct Case {
    int32_t first, count, target;
    std::vector<std::string> after;  // A1 of sheets 0, 1, 2
  };
  // With three sheets, one moved sheet can start at 2 at the latest, so target 10 acts as 2. A run
  // of 5 from sheet 1 shrinks to the two sheets there are, 1 and 2, which go to the front and
  // leave the old sheet 0 last.
  const Case cases[] = {
      {0, 1, 10, {"2", "3", "1"}},  // past the end: to the last place
      {2, 1, -4, {"3", "1", "2"}},  // before the start: to the first place
      {1, 5, 0, {"2", "3", "1"}},   // a run past the last sheet moves what exists
      {1, 1, 1, {"1", "2", "3"}},   // onto itself
      {3, 1, 0, {"1", "2", "3"}},   // no such sheet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " " << c.count << " " << c.target);
    TestEngine e(false, 3);
    // Each sheet's A1 holds its old number plus one, so the values read after the move spell out
    // the new order.
    for (int32_t sheet = 0; sheet < 3; ++sheet) e.Number(At("A1", sheet), sheet + 1);
    ApplyMoveSheets(*e.handler, nullptr, 0, c.first, c.count, c.target);
    for (int32_t sheet = 0; sheet < 3; ++sheet) {
      EXPECT_EQ(e.Show(At("A1", sheet)), c.after[sheet]) << "sheet " << sheet;
    }
  }
}

// Inserting and deleting alter the number of sheets and announce that first, before the values; a
// move keeps the number and reports values alone. The codes are compared in order, not just as a
// set.
TEST(LongChangeTest, SheetChangesReportSheetsChangedExceptForAMove) {
  struct Case {
    const char* name;
    std::function<void(CDataHandler&)> change;
    std::vector<EChangeCode> codes;
  };
  const Case cases[] = {
      {"insert",
       [](CDataHandler& h) { ApplyInsertSheets(h, nullptr, 0, 1, 1); },
       {SheetsChanged, ValuesChanged}},
      {"delete",
       [](CDataHandler& h) { ApplyDeleteSheets(h, nullptr, 0, 0, 2); },
       {SheetsChanged, ValuesChanged}},
      {"move", [](CDataHandler& h) { ApplyMoveSheets(h, nullptr, 0, 0, 1, 2); }, {ValuesChanged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e(false, 3);
    NoticeLog log;
    e.handler->SetChangeCallback(log.Callback());
    c.change(*e.handler);
    EXPECT_EQ(log.TakeCodes(), c.codes);
  }
}

// Moves, pastes from a source, and inserts or deletes with arguments the store rejects.
TEST(LongChangeTest, RefusedCellChangesFailWithoutChangingACell) {
  struct Case {
    const char* name;
    std::function<void(CDataHandler&)> change;
  };
  auto source = base::MakeRef<CFailingPasteSource>();
  const RangeList a1{CellAt("A1")};
  const Case cases[] = {
      {"move",
       [&](CDataHandler& h) { ApplyMoveCells(h, nullptr, 0, kShiftDown, a1, 0, At("C3")); }},
      {"insert columns from row 1",
       [&](CDataHandler& h) {
         // Starts at row 1 but leaves the row count open, so it is neither a whole column nor a
         // bounded block.
         ApplyInsertCells(h, nullptr, 0, kShiftRight, {{0, 0, 1, 1, -1}}, 0);
       }},
      {"insert columns shifting down",
       [&](CDataHandler& h) {
         ApplyInsertCells(h, nullptr, 0, kShiftDown, {{0, 0, 1, 1, 1}, {0, 0, 0, 1, -1}}, 0);
       }},
      {"delete rows from column 1",
       [&](CDataHandler& h) {
         // The first range is A1 itself and the second is the one refused. If ranges were applied
         // one by one before being checked, A1 would already be deleted and would not show 1
         // below.
         ApplyDeleteCells(h, nullptr, 0, kShiftDown, {{0, 0, 0, 1, 1}, {0, 1, 0, -1, 1}}, 0);
       }},
      {"paste failing part way",
       [&](CDataHandler& h) { ApplyPasteCells(h, nullptr, 0, At("C3"), a1, source); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e(true);
    e.Number(At("A1"), 1);
    e.Formula(At("B1"), u"=A1+1");
    // Waits for B1's result before the callback goes in, so that no notice from the setup reaches
    // the log.
    ASSERT_EQ(e.Show(At("B1")), "2");
    NoticeLog log;
    e.handler->SetChangeCallback(log.Callback());
    c.change(*e.handler);
    EXPECT_EQ(e.Show(At("A1")), "1");
    EXPECT_EQ(e.Show(At("A2")), "");
    EXPECT_EQ(e.Show(At("C3")), "");
    EXPECT_FALSE(e.Manager().IsLongChangeRunning());
    // The worker goes on.
    e.Number(At("A1"), 4);
    EXPECT_EQ(e.Show(At("B1")), "5");
    // One ChangeFailed for the refused change, then one ValuesChanged for the new A1 and one for
    // B1's result. The refused change itself must not report any values.
    EXPECT_THAT(log.TakeCodes(), ElementsAre(ChangeFailed, ValuesChanged, ValuesChanged));
  }
  EXPECT_EQ(source->pastes, 1);  // the paste ran, failed and was undone
}

TEST(LongChangeTest, PasteWithoutSourceAndSnapshotChangeNothing) {
  TestEngine e(false);
  e.Number(At("A1"), 1);
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  ApplyPasteCells(*e.handler, nullptr, 0, At("C3"), {CellAt("A1")}, nullptr);
  auto action = base::MakeRef<CFakeAction>();
  // A snapshot runs the action's backup but alters no cell, so like the paste without a source it
  // ends in a ValuesChanged with no ranges.
  e.Manager().QueueTakeSnapShot(action, {CellAt("A1")}, 0);
  EXPECT_EQ(action->backups, 1);
  EXPECT_EQ(e.Show(At("A1")), "1");
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) {
    EXPECT_EQ(n.code, ValuesChanged);
    EXPECT_THAT(n.ranges, IsEmpty());
  }
}

TEST(LongChangeTest, ClearingCellsUnlinksFormulasAndRecalculatesTheirReaders) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  e.Number(At("A1"), 1);
  e.Number(At("A2"), 2);
  e.Formula(At("B1"), u"=A1+A2");
  e.Formula(At("C1"), u"=B1*2");
  e.Text(At("D9"), u"kept");
  ASSERT_EQ(e.Show(At("C1")), "6");
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());

  const RangeList column{{0, 0, 0, 1, -1}};  // all of column A
  ApplyClearCells(*e.handler, nullptr, 0, column, 0);
  EXPECT_EQ(e.Show(At("A1")), "");
  // Both A1 and A2 are gone, and empty cells count as 0 in the sum; the result then carries on to
  // C1.
  EXPECT_EQ(e.Show(At("B1")), "0");
  EXPECT_EQ(e.Show(At("C1")), "0");

  ApplyClearCells(*e.handler, nullptr, 0, {CellAt("B1")}, 0);
  EXPECT_FALSE(memory->HasFormula(At("B1")));
  EXPECT_EQ(e.Show(At("B1")), "");
  EXPECT_EQ(e.Show(At("C1")), "0");
  // Taken after C1 has been read, when the recalculation caused by the clear is over. If B1 were
  // still linked to A1, the next write would raise the count.
  const uint64_t evaluations = e.Manager().EvaluationCount();
  e.Number(At("A1"), 5);  // B1's formula no longer reads it
  EXPECT_EQ(e.Show(At("B1")), "");
  EXPECT_EQ(e.Manager().EvaluationCount(), evaluations);
  EXPECT_EQ(e.Show(At("D9")), "kept");

  const auto notices = log.Take();
  // A lower bound, since recalculated readers can add notices of their own.
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, ValuesChanged);
  EXPECT_EQ(notices[0].ranges, column);
  EXPECT_EQ(notices[1].ranges, RangeList{CellAt("B1")});
}

TEST(LongChangeTest, ClearingRangesBeyondTheSheetsTouchesOnlyCellsInside) {
  TestEngine e(false);
  e.Number(At("A1"), 1);
  e.Number(At("C3"), 3);
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  // Column -3 with 5 columns ends at column 1, and row -2 with 4 rows ends at row 1, which leaves
  // A1:B2 inside the sheet.
  const RangeList ranges{{0, -3, -2, 5, 4}, {7, 0, 0, -1, -1}};  // A1:B2 from outside; no sheet 7
  ApplyClearCells(*e.handler, nullptr, 0, ranges, 0);
  EXPECT_EQ(e.Show(At("A1")), "");
  EXPECT_EQ(e.Show(At("C3")), "3");
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, ValuesChanged);
  // The notice repeats the ranges as requested, neither clipped to the sheet nor stripped of the
  // one on sheet 7.
  EXPECT_EQ(notices[0].ranges, ranges);
}

TEST(LongChangeTest, ClearingASelectionClearsItsRangesNotTheGivenOnes) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  e.Number(At("A1"), 1);
  e.Number(At("A2"), 2);
  e.Formula(At("B1"), u"=A1*10");
  ASSERT_EQ(e.Show(At("B1")), "10");
  const int32_t selection = memory->CreateSelection();
  memory->GetSelection(selection)->AddRanges({CellAt("A1")});
  // The selection holds A1 while the range passed in is A2. With a selection id the selection's
  // ranges win; the 0 passed in the other tests means the given ranges count.
  ApplyClearCells(*e.handler, nullptr, 0, {CellAt("A2")}, selection);
  EXPECT_EQ(e.Show(At("A1")), "");
  EXPECT_EQ(e.Show(At("A2")), "2");
  EXPECT_EQ(e.Show(At("B1")), "0");  // its reader sees the cleared cell
}

TEST(LongChangeTest, RestoringDataRecalculatesTheRestoredRanges) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  e.Number(At("A1"), 1);
  e.Formula(At("B1"), u"=A1*2");
  ASSERT_EQ(e.Show(At("B1")), "2");
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  // The backup writes straight to the store, so the range it appends is how the engine learns what
  // changed: the notice carries it, and B1 is computed again as 9 * 2 = 18.
  auto backup = base::MakeRef<CFakeDataBackup>([&](RangeList& ranges) {
    memory->SetNumber(At("A1"), 9, 3, true);
    ranges.push_back(CellAt("A1"));
  });
  e.Manager().QueueRestoreData(nullptr, backup);
  EXPECT_EQ(e.Show(At("B1")), "18");
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 2u);  // the restore, then B1's new result
  EXPECT_EQ(notices[0].code, ValuesChanged);
  EXPECT_EQ(notices[0].ranges, RangeList{CellAt("A1")});
}

TEST(LongChangeTest, RestoringSelectionsNotifiesEverySelectionWithItsIndex) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  const int32_t first = memory->CreateSelection();
  const int32_t second = memory->CreateSelection();
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  auto backup = base::MakeRef<CFakeSelectionBackup>([&] {
    memory->GetSelection(first)->AddRanges({CellAt("A1")});
    memory->GetSelection(second)->AddRanges({CellAt("B2")});
  });
  e.Manager().QueueRestoreSelection(nullptr, backup);
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].code, SelectionChanged);
  EXPECT_EQ(notices[0].ranges, RangeList{CellAt("A1")});
  // The index is the selection's position, counted from 0, not the id that CreateSelection
  // returned.
  EXPECT_EQ(notices[0].index, 0);
  EXPECT_EQ(notices[1].code, SelectionChanged);
  EXPECT_EQ(notices[1].ranges, RangeList{CellAt("B2")});
  EXPECT_EQ(notices[1].index, 1);
  // The request still closes with a ValuesChanged, empty because no cell was touched.
  EXPECT_EQ(notices[2].code, ValuesChanged);
  EXPECT_THAT(notices[2].ranges, IsEmpty());
}

TEST(LongChangeTest, InsertedSheetsRestoreTheirBackupOnceTheSheetsExist) {
  TestEngine e(false, 2);
  auto memory = e.handler->GetMemoryHandler();
  NoticeLog log;
  e.handler->SetChangeCallback(log.Callback());
  int32_t sheetsAtRestore = 0;
  auto backup = base::MakeRef<CFakeDataBackup>([&](RangeList& ranges) {
    // Records how many sheets exist when the backup runs: 2 + 1 = 3 shows that the insertion came
    // first. Otherwise the write below would land on the old sheet 1, not the new one.
    sheetsAtRestore = memory->GetSheetCount();
    memory->SetNumber(At("A1", 1), 3, 3, true);
    ranges.push_back(CellAt("A1", 1));
  });
  e.Manager().QueueInsertSheets(nullptr, 1, 1, backup);
  EXPECT_EQ(sheetsAtRestore, 3);
  EXPECT_EQ(e.Show(At("A1", 1)), "3");
  const auto notices = log.Take();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, SheetsChanged);
  // Sheet 1 is new and sheet 2 is the old sheet 1 pushed along; sheet 0 stays put and is not
  // reported. The backup's own ranges follow at the end.
  EXPECT_EQ(notices[1].ranges, (RangeList{WholeSheet(1), WholeSheet(2), CellAt("A1", 1)}));
}

}  // namespace
}  // namespace sheet::data_handler
