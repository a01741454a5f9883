// The undo of a deletion that comes after other changes (plain writes, sheet moves and renames,
// sheets and rows inserted or deleted, other actions undone out of order): a formula the
// deletion rewrote gets its old text back only while its cell holds what the deletion left
// there, found on its sheet wherever that sheet has moved; a cell written since keeps what it
// holds, and any other formula gets its references and place as an insertion of the deleted
// lines gives them.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sheet/action_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler {
namespace {

using testing::ActionCell;
using testing::ActionDocument;

// "value f formula" of the cell `a1` on the sheet named `sheet` ("no sheet" when none is).
std::string ShowOnSheet(ActionDocument& d, const std::u16string& sheet, const char* a1) {
  CDataHandler& h = *d.e.handler;
  auto guard = h.GetConsistentAccessGuard();
  int32_t index = -1;
  h.GetSheetIndex(0, sheet, &index);
  if (index < 0) return "no sheet";
  const CellAddress cell = *ActionCell(a1, index);
  std::u16string formula;
  h.GetFormula(0, &cell, &formula);
  return d.e.ShowHeld(cell) + " f " + testing::Narrow(formula);
}

// Formulas show other sheets by their numbers ("$1!A2" reads the second sheet).
struct UndoneCell {
  std::u16string sheet;
  const char* cell;
  const char* shows;  // ShowOnSheet
};

struct LaterChangeCase {
  const char* name;
  std::function<void(CDataHandler&)> prepare;  // before the deletion
  std::function<EErrorValue(CDataHandler&, ActionHolder*)> deletion;
  std::function<void(CDataHandler&)> later;  // plain changes between the deletion and its undo
  std::vector<UndoneCell> expected;          // after the undo, and after a redo and undo again

  friend void PrintTo(const LaterChangeCase& c, std::ostream* out) { *out << c.name; }
};

// Sheets Alpha, Beta, Gamma; Beta!A2 shows 20, Alpha!A1 1 and A2 2.
void AddGammaSheet(CDataHandler& h) {
  h.InsertSheets(0, 2, 1, nullptr);
  h.SetSheetName(0, 2, u"Gamma", nullptr);
}

EErrorValue DeleteBetaSheet(CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); }
EErrorValue DeleteAlphaFirstRows(CDataHandler& h, ActionHolder* a) {
  return h.DeleteCells(0, 1, {0, 0, 0, -1, 2}, a);
}

void WriteFormulaOn(CDataHandler& h, int32_t sheet, const char* a1, const std::u16string& formula) {
  h.SetFormula(0, ActionCell(a1, sheet), formula, nullptr);
}

class DeletionUndoAfterLaterChanges : public ::testing::TestWithParam<LaterChangeCase> {};

TEST_P(DeletionUndoAfterLaterChanges, GivesFormulasBackOnlyWhereTheDeletionsTextStands) {
  const LaterChangeCase& c = GetParam();
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  AddGammaSheet(h);
  c.prepare(h);
  h.WaitForQueuedChanges();
  ActionHolder action;
  ASSERT_EQ(c.deletion(h, &action), base::ActionPending);
  ASSERT_EQ(action->Do(), base::NoError);
  c.later(h);
  ASSERT_EQ(action->Undo(), base::NoError);
  for (const UndoneCell& e : c.expected)
    EXPECT_EQ(ShowOnSheet(d, e.sheet, e.cell), e.shows)
        << testing::Narrow(e.sheet) << "!" << e.cell;
  const std::string undone = d.State();
  ASSERT_EQ(action->Do(), base::NoError);
  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.State(), undone) << "redone and undone again";
}

const LaterChangeCase kLaterChangeCases[] = {
    {"sheet_deleted_then_the_reader_written",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Beta!A2+1"); },
     DeleteBetaSheet,
     [](CDataHandler& h) { WriteFormulaOn(h, 1, "B2", u"=7*6"); },
     {{u"Gamma", "B2", "42 f =7*6"}}},
    {"sheet_deleted_then_the_reader_moved_first",
     [](CDataHandler& h) {
       WriteFormulaOn(h, 2, "B2", u"=Beta!A2+1");
       WriteFormulaOn(h, 0, "B2", u"=100+1");
     },
     DeleteBetaSheet,
     [](CDataHandler& h) { h.MoveSheets(0, 1, 1, 0, nullptr); },
     {{u"Gamma", "B2", "21 f =$1!A2+1"}, {u"Alpha", "B2", "101 f =100+1"}}},
    {"sheet_deleted_then_the_reader_renamed",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Beta!A2+Alpha!A1"); },
     DeleteBetaSheet,
     [](CDataHandler& h) { h.SetSheetName(0, 1, u"Delta", nullptr); },
     {{u"Delta", "B2", "21 f =$1!A2+$0!A1"}}},
    {"sheet_deleted_then_a_sheet_inserted_in_front",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Beta!A2+Alpha!A1"); },
     DeleteBetaSheet,
     [](CDataHandler& h) { h.InsertSheets(0, 0, 1, nullptr); },
     {{u"Gamma", "B2", "21 f =$1!A2+$2!A1"}}},
    {"sheet_deleted_then_the_sheet_in_front_deleted",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Beta!A2*2"); },
     DeleteBetaSheet,
     [](CDataHandler& h) { h.DeleteSheets(0, 0, 1, nullptr); },
     {{u"Gamma", "B2", "40 f =$1!A2*2"}, {u"Alpha", "B2", "no sheet"}}},
    {"sheet_deleted_then_a_sheet_it_read_deleted",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Beta!A2+Alpha!A1"); },
     DeleteBetaSheet,
     [](CDataHandler& h) { h.DeleteSheets(0, 0, 1, nullptr); },
     {{u"Gamma", "B2", "#REF! f =#REF!"}}},
    {"sheet_deleted_then_rows_inserted_above_the_reader",
     [](CDataHandler& h) {
       WriteFormulaOn(h, 2, "B2", u"=Beta!A2+1");
       WriteFormulaOn(h, 2, "B1", u"=Beta!A1+1");
     },
     DeleteBetaSheet,
     [](CDataHandler& h) {
       h.InsertCells(0, 1, {1, 0, 0, -1, 1}, nullptr);
     },
     {{u"Gamma", "B2", "#REF! f =#REF!"}, {u"Gamma", "B3", "#REF! f =#REF!"}}},
    {"sheet_deleted_then_the_reader_cleared",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Beta!A2+1"); },
     DeleteBetaSheet,
     [](CDataHandler& h) {
       h.ClearCells(0, {1, 1, 1, 1, 1}, nullptr);
     },
     {{u"Gamma", "B2", " f "}}},
    {"rows_deleted_then_the_reader_written",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Alpha!A1+Alpha!A2"); },
     DeleteAlphaFirstRows,
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=7*6"); },
     {{u"Gamma", "B2", "42 f =7*6"}, {u"Alpha", "A3", "3 f =A1+A2"}}},
    {"rows_deleted_then_the_reader_moved_and_another_put_in_its_place",
     [](CDataHandler& h) {
       WriteFormulaOn(h, 2, "B2", u"=Alpha!A1+Alpha!A2");
       WriteFormulaOn(h, 1, "B2", u"=100+1");
     },
     DeleteAlphaFirstRows,
     [](CDataHandler& h) { h.MoveSheets(0, 2, 1, 1, nullptr); },
     {{u"Beta", "B2", "101 f =100+1"}, {u"Gamma", "B2", "3 f =$0!A1+$0!A2"}}},
    {"rows_deleted_then_a_sheet_the_reader_read_moved",
     [](CDataHandler& h) { WriteFormulaOn(h, 1, "C5", u"=Alpha!A1+Gamma!A1+5"); },
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 1, {0, 0, 0, -1, 1}, a);
     },
     [](CDataHandler& h) {
       h.InsertSheets(0, 3, 1, nullptr);
       h.MoveSheets(0, 3, 1, 2, nullptr);
     },
     {{u"Beta", "C5", "6 f =$0!A1+$3!A1+5"}}},
    {"a_column_deleted_then_the_reader_written",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=SUM(Alpha!A1:A3)*2"); },
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 0, {0, 0, 0, 1, -1}, a);
     },
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=7*6"); },
     {{u"Gamma", "B2", "42 f =7*6"}, {u"Alpha", "A3", "3 f =A1+A2"}}},
    {"a_block_deleted_then_the_reader_written",
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=Beta!A2*3"); },
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 1, {1, 0, 0, 1, 2}, a);
     },
     [](CDataHandler& h) { WriteFormulaOn(h, 2, "B2", u"=7*6"); },
     {{u"Gamma", "B2", "42 f =7*6"}, {u"Beta", "A2", "20 f =A1*2"}}},
    {"rows_deleted_then_a_moved_reader_below_written",
     [](CDataHandler& h) { WriteFormulaOn(h, 0, "C2600", u"=A2+1"); },
     DeleteAlphaFirstRows,
     [](CDataHandler& h) { WriteFormulaOn(h, 0, "C2598", u"=7*6"); },
     {{u"Alpha", "C2600", "42 f =7*6"}, {u"Alpha", "C2598", " f "}}},
    {"rows_deleted_then_a_moved_reader_below_kept",
     [](CDataHandler& h) { WriteFormulaOn(h, 0, "C2600", u"=A2+1"); },
     DeleteAlphaFirstRows,
     [](CDataHandler& h) { WriteFormulaOn(h, 1, "B9", u"=7*6"); },
     {{u"Alpha", "C2600", "3 f =A2+1"}}},
};

INSTANTIATE_TEST_SUITE_P(Actions, DeletionUndoAfterLaterChanges,
                         ::testing::ValuesIn(kLaterChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ formulas written since

// Rows past the two row bands that a row deletion near the top keeps for its undo: the restore
// moves these rows rather than rebuilding them.
constexpr int32_t kMovedRows = 2595;

// Value and formula of every cell of the first columns, in the top rows and from kMovedRows on.
std::string StateNear(testing::TestEngine& e) {
  CDataHandler& h = *e.handler;
  auto guard = h.GetConsistentAccessGuard();
  int32_t sheets = 0;
  h.GetSheetCount(0, &sheets);
  std::string out;
  for (int32_t s = 0; s < sheets; ++s) {
    for (int32_t c = 0; c < 8; ++c) {
      for (int32_t r = 0; r < kMovedRows + 12; r = r == 11 ? kMovedRows : r + 1) {
        const CellAddress cell{s, c, r};
        std::u16string formula;
        h.GetFormula(0, &cell, &formula);
        const std::string held = e.ShowHeld(cell) + " f " + testing::Narrow(formula);
        if (held != " f ")
          out += std::to_string(s) + ":" + std::to_string(c) + ":" + std::to_string(r) + " " +
                 held + "\n";
      }
    }
  }
  return out;
}

// What a deletion's undo is checked for, once the deletion is done.
struct UndoChecks {
  std::function<void(CDataHandler&)> later;  // plain writes between the deletion and its undo
  std::vector<UndoneCell> undone;            // after the undo
  const char* inputChange;                   // what `input` does, for the messages
  std::function<void(CDataHandler&)> input;  // then an input changed
  std::vector<UndoneCell> linked;            // what the formulas show then
};

// Applies `later`, undoes the deletion and checks `undone`; a redo and undo again give the same
// state; after `input`, the formulas show `linked` (they are linked where they stand); the saved
// document loads as the host has it.
void UndoAndCheck(ActionDocument& d, const RefPtr<storage::CMemoryBackingStorage>& storage,
                  ISpreadsheetAction& action, const UndoChecks& c) {
  CDataHandler& h = *d.e.handler;
  c.later(h);
  ASSERT_EQ(action.Undo(), base::NoError);
  for (const UndoneCell& e : c.undone)
    EXPECT_EQ(ShowOnSheet(d, e.sheet, e.cell), e.shows)
        << testing::Narrow(e.sheet) << "!" << e.cell;
  const std::string undone = StateNear(d.e);
  ASSERT_EQ(action.Do(), base::NoError);
  ASSERT_EQ(action.Undo(), base::NoError);
  EXPECT_EQ(StateNear(d.e), undone) << "redone and undone again";

  c.input(h);
  for (const UndoneCell& e : c.linked)
    EXPECT_EQ(ShowOnSheet(d, e.sheet, e.cell), e.shows)
        << testing::Narrow(e.sheet) << "!" << e.cell << " once " << c.inputChange;
  ASSERT_EQ(h.Save(0), base::NoError);
  ASSERT_TRUE(storage->Commit());
  ASSERT_EQ(h.SaveChanges(true), base::NoError);
  testing::TestEngine fresh(true, 0);
  fresh.handler->GetMemoryHandler()->Storage().SetStorage(storage);
  ASSERT_EQ(fresh.handler->Load(), base::NoError);
  EXPECT_EQ(StateNear(fresh), StateNear(d.e)) << "saved and loaded";
}

struct WrittenSinceCase {
  const char* name;
  std::function<void(CDataHandler&)> prepare;  // before the deletion of Alpha's row 3
  std::function<void(CDataHandler&)> later;    // plain writes between the deletion and its undo
  std::vector<UndoneCell> undone;              // after the undo
  // After Alpha!A4 became 40 and a column was inserted at Alpha!B: the formulas read the new
  // number at their new places.
  std::vector<UndoneCell> linked;

  friend void PrintTo(const WrittenSinceCase& c, std::ostream* out) { *out << c.name; }
};

class DeletionUndoOfRowsWrittenSince : public ::testing::TestWithParam<WrittenSinceCase> {};

// Alpha A1 1, A2 2, A3 =A1+A2, A4 4; the action deletes row 3. Once undone, every formula the
// undo does not give its old text back is where an insertion of row 3 puts it, reads what the
// insertion makes it read and is linked there; nothing shows at its old place, and the saved
// document loads as the host has it.
TEST_P(DeletionUndoOfRowsWrittenSince, ReinsertsTheRowsForEveryOtherFormula) {
  const WrittenSinceCase& c = GetParam();
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  auto storage = base::MakeRef<storage::CMemoryBackingStorage>();
  h.GetMemoryHandler()->Storage().SetStorage(storage);
  h.SetNumber(0, ActionCell("A4"), 4, nullptr);
  c.prepare(h);
  h.WaitForQueuedChanges();
  ActionHolder action;
  ASSERT_EQ(h.DeleteCells(0, 1, {0, 0, 2, -1, 1}, &action), base::ActionPending);
  ASSERT_EQ(action->Do(), base::NoError);
  UndoAndCheck(d, storage, *action,
               {c.later, c.undone, "A4 and the columns changed",
                [](CDataHandler& h) {
                  h.SetNumber(0, ActionCell("A4"), 40, nullptr);
                  h.InsertCells(0, 0, {0, 1, 0, 1, -1}, nullptr);
                },
                c.linked});
}

const WrittenSinceCase kWrittenSinceCases[] = {
    {"formulas_written_below",
     [](CDataHandler&) {},
     [](CDataHandler& h) {
       WriteFormulaOn(h, 0, "F2600", u"=A1+6");
       WriteFormulaOn(h, 0, "G2602", u"=A3+F2600");
     },
     {{u"Alpha", "F2601", "7 f =A1+6"},
      {u"Alpha", "F2600", " f "},
      {u"Alpha", "G2603", "11 f =A4+F2601"},
      {u"Alpha", "G2602", " f "}},
     {{u"Alpha", "G2601", "7 f =A1+6"},
      {u"Alpha", "G2600", " f "},
      {u"Alpha", "H2603", "47 f =A4+G2601"},
      {u"Alpha", "H2602", " f "}}},
    {"a_formula_on_another_sheet_reading_rows_below",
     [](CDataHandler&) {},
     [](CDataHandler& h) { WriteFormulaOn(h, 1, "C1", u"=Alpha!A3*2"); },
     {{u"Beta", "C1", "8 f =$0!A4*2"}},
     {{u"Beta", "C1", "80 f =$0!A4*2"}}},
    {"a_moved_formula_rewritten_since",
     [](CDataHandler& h) { WriteFormulaOn(h, 0, "F2600", u"=A4+1"); },
     [](CDataHandler& h) { WriteFormulaOn(h, 0, "F2599", u"=A1+A3*100"); },
     {{u"Alpha", "F2600", "401 f =A1+A4*100"}, {u"Alpha", "F2599", " f "}},
     {{u"Alpha", "G2600", "4001 f =A1+A4*100"}, {u"Alpha", "G2599", " f "}}},
    {"a_moved_formula_left_as_the_deletion_left_it",
     [](CDataHandler& h) { WriteFormulaOn(h, 0, "F2600", u"=A4+1"); },
     [](CDataHandler& h) { WriteFormulaOn(h, 1, "C1", u"=7"); },
     {{u"Alpha", "F2600", "5 f =A4+1"}, {u"Alpha", "F2599", " f "}},
     {{u"Alpha", "G2600", "41 f =A4+1"}}},
};

INSTANTIATE_TEST_SUITE_P(Actions, DeletionUndoOfRowsWrittenSince,
                         ::testing::ValuesIn(kWrittenSinceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The undo rebuilds the row bands around the deleted rows as the deletion found them (one band
// of margin each side, 1000 rows a band); a cell written since in those bands but outside the
// deleted rows, here F10 just below the deleted row 3, still moves to F11 as `=A1+6`.
TEST(DeletionUndoOfRowsWrittenSinceNearby, KeepsAFormulaWrittenInTheRebuiltBands) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  h.SetNumber(0, ActionCell("A4"), 4, nullptr);
  h.WaitForQueuedChanges();
  ActionHolder action;
  ASSERT_EQ(h.DeleteCells(0, 1, {0, 0, 2, -1, 1}, &action), base::ActionPending);
  ASSERT_EQ(action->Do(), base::NoError);
  WriteFormulaOn(h, 0, "F10", u"=A1+6");
  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(ShowOnSheet(d, u"Alpha", "F11"), "7 f =A1+6");
  EXPECT_EQ(ShowOnSheet(d, u"Alpha", "F10"), " f ");
}

// ------------------------------------------------------------ cells written in the rebuilt bands

struct WrittenNearbyCase {
  const char* name;
  CellRange deleted;  // on Alpha
  int32_t shiftMode;
  std::function<void(CDataHandler&)> later;  // plain writes between the deletion and its undo
  std::vector<UndoneCell> undone;            // after the undo
  std::function<void(CDataHandler&)> input;  // then an input changed
  std::vector<UndoneCell> linked;            // what the formulas show then

  friend void PrintTo(const WrittenNearbyCase& c, std::ostream* out) { *out << c.name; }
};

class DeletionUndoOfCellsWrittenNearby : public ::testing::TestWithParam<WrittenNearbyCase> {};

// Alpha A1 1, A2 2, A3 =A1+A2, A4 4, B4 "keep", C3 "mid", E10 10. Every cell written since the
// deletion (a formula, a number, a text, a cleared cell; above and below the deleted lines, in
// the block's lines and beside them) keeps what it holds where an insertion of the deleted
// lines puts it, its formula's references adjusted as that insertion adjusts them and linked;
// every other cell is as before the deletion. A redo and undo give the same, and so does a
// saved and loaded copy.
TEST_P(DeletionUndoOfCellsWrittenNearby, KeepsEveryCellWrittenSinceWhereAnInsertionPutsIt) {
  const WrittenNearbyCase& c = GetParam();
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  auto storage = base::MakeRef<storage::CMemoryBackingStorage>();
  h.GetMemoryHandler()->Storage().SetStorage(storage);
  h.SetNumber(0, ActionCell("A4"), 4, nullptr);
  h.SetString(0, ActionCell("B4"), u"keep", nullptr);
  h.SetString(0, ActionCell("C3"), u"mid", nullptr);
  h.SetNumber(0, ActionCell("E10"), 10, nullptr);
  h.WaitForQueuedChanges();
  ActionHolder action;
  ASSERT_EQ(h.DeleteCells(0, c.shiftMode, c.deleted, &action), base::ActionPending);
  ASSERT_EQ(action->Do(), base::NoError);
  UndoAndCheck(d, storage, *action, {c.later, c.undone, "an input changed", c.input, c.linked});
}

void WriteNumber(CDataHandler& h, const char* a1, double value) {
  h.SetNumber(0, ActionCell(a1), value, nullptr);
}
void WriteText(CDataHandler& h, const char* a1, const std::u16string& text) {
  h.SetString(0, ActionCell(a1), text, nullptr);
}
void Clear(CDataHandler& h, const char* a1) {
  const CellAddress cell = *ActionCell(a1);
  h.ClearCells(0, {cell.sheet, cell.column, cell.row, 1, 1}, nullptr);
}

const WrittenNearbyCase kWrittenNearbyCases[] = {
    {"row_3_deleted",
     {0, 0, 2, -1, 1},
     1,
     [](CDataHandler& h) {
       WriteFormulaOn(h, 0, "F1", u"=A3*10");  // reads A4, which stands at A3 now
       WriteNumber(h, "E10", 5);
       WriteText(h, "B3", u"new");  // over "keep", moved up from B4
       Clear(h, "E9");              // 10, moved up from E10
     },
     {{u"Alpha", "F1", "40 f =A4*10"},
      {u"Alpha", "E11", "5 f "},
      {u"Alpha", "B4", "new f "},
      {u"Alpha", "B3", " f "},
      {u"Alpha", "E10", " f "},
      {u"Alpha", "C3", "mid f "},
      {u"Alpha", "A3", "3 f =A1+A2"},
      {u"Alpha", "A4", "4 f "}},
     [](CDataHandler& h) { WriteNumber(h, "A4", 40); },
     {{u"Alpha", "F1", "400 f =A4*10"}}},
    {"block_a3_b3_deleted_shifting_up",
     {0, 0, 2, 2, 1},
     1,
     [](CDataHandler& h) {
       WriteFormulaOn(h, 0, "F1", u"=A3*10");  // beside the block, reading into it
       WriteNumber(h, "A9", 5);                // in its columns, below
       WriteText(h, "B3", u"new");             // over "keep", moved up from B4
       Clear(h, "E10");                        // beside it, below
       WriteFormulaOn(h, 0, "D3", u"=A3+1");   // beside it, in its row
     },
     {{u"Alpha", "F1", "40 f =A4*10"},
      {u"Alpha", "A10", "5 f "},
      {u"Alpha", "A9", " f "},
      {u"Alpha", "B4", "new f "},
      {u"Alpha", "B3", " f "},
      {u"Alpha", "E10", " f "},
      {u"Alpha", "D3", "5 f =A4+1"},
      {u"Alpha", "C3", "mid f "},
      {u"Alpha", "A3", "3 f =A1+A2"},
      {u"Alpha", "A4", "4 f "}},
     [](CDataHandler& h) { WriteNumber(h, "A4", 40); },
     {{u"Alpha", "F1", "400 f =A4*10"}, {u"Alpha", "D3", "41 f =A4+1"}}},
    {"block_a3_deleted_shifting_left",
     {0, 0, 2, 1, 1},
     0,
     [](CDataHandler& h) {
       WriteNumber(h, "B3", 9);               // over "mid", moved left from C3
       WriteFormulaOn(h, 0, "E3", u"=A1*5");  // in its row, right of it
       WriteFormulaOn(h, 0, "G1", u"=B3*2");  // above, reading into its row
       Clear(h, "E10");                       // below, beside it
       WriteText(h, "A4", u"new");            // in its column, below
     },
     {{u"Alpha", "C3", "9 f "},
      {u"Alpha", "B3", " f "},
      {u"Alpha", "F3", "5 f =A1*5"},
      {u"Alpha", "E3", " f "},
      {u"Alpha", "G1", "18 f =C3*2"},
      {u"Alpha", "E10", " f "},
      {u"Alpha", "A4", "new f "},
      {u"Alpha", "A3", "3 f =A1+A2"}},
     [](CDataHandler& h) { WriteNumber(h, "A1", 10); },
     {{u"Alpha", "F3", "50 f =A1*5"}, {u"Alpha", "A3", "12 f =A1+A2"}}},
};

INSTANTIATE_TEST_SUITE_P(Actions, DeletionUndoOfCellsWrittenNearby,
                         ::testing::ValuesIn(kWrittenNearbyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A sheet with nothing used answers row 0 as its last used row: a block deleted from row 0 there
// (E1:F3, shifting up) removes that one row, and its undo inserts it again, so a formula written
// since at E12 moves to E13.
TEST(DeletionUndoOnAnEmptySheet, InsertsTheOneDeletedRowAgainAboveACellWrittenSince) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  AddGammaSheet(h);
  h.WaitForQueuedChanges();
  ActionHolder action;
  ASSERT_EQ(h.DeleteCells(0, 1, {2, 4, 0, 2, 3}, &action), base::ActionPending);
  ASSERT_EQ(action->Do(), base::NoError);
  WriteFormulaOn(h, 2, "E12", u"=9*2");
  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(ShowOnSheet(d, u"Gamma", "E13"), "18 f =9*2");
  EXPECT_EQ(ShowOnSheet(d, u"Gamma", "E12"), " f ");
  int32_t last = -1;
  h.GetLastUsedRow(&last, 2, 0, -1);
  EXPECT_EQ(last, 12);
}

// Two deletions undone out of their order: the first one's undo finds its reader on the sheet
// that moved when the second deletion took the sheet in front.
TEST(DeletionUndoOrder, SheetDeletionsUndoneOutOfOrder) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  AddGammaSheet(h);
  WriteFormulaOn(h, 2, "B2", u"=Beta!A2+Alpha!A1");
  h.WaitForQueuedChanges();
  ActionHolder beta, alpha;
  ASSERT_EQ(DeleteBetaSheet(h, &beta), base::ActionPending);
  ASSERT_EQ(beta->Do(), base::NoError);
  ASSERT_EQ(h.DeleteSheets(0, 0, 1, &alpha), base::ActionPending);
  ASSERT_EQ(alpha->Do(), base::NoError);
  ASSERT_EQ(beta->Undo(), base::NoError);
  // Alpha is still gone: the formula that read it cannot come back.
  EXPECT_EQ(ShowOnSheet(d, u"Gamma", "B2"), "#REF! f =#REF!");
  ASSERT_EQ(alpha->Undo(), base::NoError);
  EXPECT_EQ(ShowOnSheet(d, u"Alpha", "A1"), "1 f ");

  ActionDocument e;
  CDataHandler& g = *e.e.handler;
  AddGammaSheet(g);
  WriteFormulaOn(g, 2, "B2", u"=Beta!A2*2");
  g.WaitForQueuedChanges();
  ActionHolder first, second;
  ASSERT_EQ(DeleteBetaSheet(g, &first), base::ActionPending);
  ASSERT_EQ(first->Do(), base::NoError);
  ASSERT_EQ(g.DeleteSheets(0, 0, 1, &second), base::ActionPending);
  ASSERT_EQ(second->Do(), base::NoError);
  ASSERT_EQ(first->Undo(), base::NoError);  // Gamma, Beta
  EXPECT_EQ(ShowOnSheet(e, u"Gamma", "B2"), "40 f =$1!A2*2");
  ASSERT_EQ(second->Undo(), base::NoError);  // Alpha, Gamma, Beta
  EXPECT_EQ(ShowOnSheet(e, u"Gamma", "B2"), "40 f =$2!A2*2");
  // Still linked: a change of what it reads reaches it.
  g.SetNumber(0, ActionCell("A1", 2), 50, nullptr);
  EXPECT_EQ(ShowOnSheet(e, u"Gamma", "B2"), "200 f =$2!A2*2");
}

struct StackedUndoCase {
  const char* name;
  // Done as actions after the sheet deletion and undone, last first, before its undo.
  std::function<EErrorValue(CDataHandler&, ActionHolder*)> first;
  std::function<EErrorValue(CDataHandler&, ActionHolder*)> second{};

  friend void PrintTo(const StackedUndoCase& c, std::ostream* out) { *out << c.name; }
};

class DeletionUndoAfterUndoneChanges : public ::testing::TestWithParam<StackedUndoCase> {};

// Sheets Alpha, Beta, Gamma; Gamma!B2 =Beta!A2+1 and Gamma!C3 =Alpha!A2*3. Beta is deleted, other
// actions follow and are undone in stack order, then Beta's deletion is undone: every change
// since has been taken back, so both formulas read what they read before (21 and 6), whatever the
// changes did to the sheets' cells and whether they took a sheet away and brought it back.
TEST_P(DeletionUndoAfterUndoneChanges, GivesTheFormulasBack) {
  const StackedUndoCase& c = GetParam();
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  AddGammaSheet(h);
  WriteFormulaOn(h, 2, "B2", u"=Beta!A2+1");
  WriteFormulaOn(h, 2, "C3", u"=Alpha!A2*3");
  h.WaitForQueuedChanges();
  ActionHolder beta, first, second;
  ASSERT_EQ(DeleteBetaSheet(h, &beta), base::ActionPending);
  ASSERT_EQ(beta->Do(), base::NoError);  // Alpha, Gamma
  ASSERT_EQ(ShowOnSheet(d, u"Gamma", "B2"), "#REF! f =#REF!");
  ASSERT_EQ(c.first(h, &first), base::ActionPending);
  ASSERT_EQ(first->Do(), base::NoError);
  if (c.second) {
    ASSERT_EQ(c.second(h, &second), base::ActionPending);
    ASSERT_EQ(second->Do(), base::NoError);
    ASSERT_EQ(second->Undo(), base::NoError);
  }
  ASSERT_EQ(first->Undo(), base::NoError);
  ASSERT_EQ(beta->Undo(), base::NoError);
  EXPECT_EQ(ShowOnSheet(d, u"Gamma", "B2"), "21 f =$1!A2+1");
  EXPECT_EQ(ShowOnSheet(d, u"Gamma", "C3"), "6 f =$0!A2*3");
  // Still linked where they stand.
  h.SetNumber(0, ActionCell("A2", 1), 30, nullptr);
  EXPECT_EQ(ShowOnSheet(d, u"Gamma", "B2"), "31 f =$1!A2+1");
}

const StackedUndoCase kStackedUndoCases[] = {
    {"the_sheet_of_the_formula_deleted",
     [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); }},
    {"the_sheet_of_the_formula_moved_then_deleted",
     [](CDataHandler& h, ActionHolder* a) { return h.MoveSheets(0, 1, 1, 0, a); },
     [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); }},
    {"the_sheet_a_formula_reads_deleted",
     [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); }},
    {"rows_deleted_on_the_sheet_of_the_formula",
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 1, {1, 0, 0, -1, 1}, a);
     }},
    {"a_block_deleted_beside_the_formula",
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 0, {1, 3, 2, 2, 3}, a);
     }},
    {"rows_inserted_above_the_formula",
     [](CDataHandler& h, ActionHolder* a) {
       return h.InsertCells(0, 1, {1, 0, 0, -1, 2}, a);
     }},
    {"columns_inserted_then_rows_deleted",
     [](CDataHandler& h, ActionHolder* a) {
       return h.InsertCells(0, 0, {1, 0, 0, 1, -1}, a);
     },
     [](CDataHandler& h, ActionHolder* a) {
       return h.DeleteCells(0, 1, {1, 0, 5, -1, 2}, a);
     }},
};

INSTANTIATE_TEST_SUITE_P(Actions, DeletionUndoAfterUndoneChanges,
                         ::testing::ValuesIn(kStackedUndoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A formula a column deletion rewrote reads a sheet that was deleted and brought back since:
// the column deletion's undo finds that sheet again.
TEST(DeletionUndoAfterUndoneChanges, FindsASheetBroughtBack) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  AddGammaSheet(h);
  h.SetNumber(0, ActionCell("C2", 1), 5, nullptr);
  WriteFormulaOn(h, 2, "B2", u"=Beta!C2+1");
  h.WaitForQueuedChanges();
  ActionHolder columns, beta;
  ASSERT_EQ(h.DeleteCells(0, 0, {1, 2, 0, 1, -1}, &columns), base::ActionPending);
  ASSERT_EQ(columns->Do(), base::NoError);
  ASSERT_EQ(ShowOnSheet(d, u"Gamma", "B2"), "#REF! f =#REF!");
  ASSERT_EQ(DeleteBetaSheet(h, &beta), base::ActionPending);
  ASSERT_EQ(beta->Do(), base::NoError);
  ASSERT_EQ(beta->Undo(), base::NoError);
  ASSERT_EQ(columns->Undo(), base::NoError);
  EXPECT_EQ(ShowOnSheet(d, u"Gamma", "B2"), "6 f =$1!C2+1");
}

}  // namespace
}  // namespace sheet::data_handler
