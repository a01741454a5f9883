// Undoable actions: every kind done, undone and done again brings the document back cell for
// cell, with the edge cases of the old values they keep.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "sheet/action_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::ActionCell;
using testing::ActionDocument;
using testing::At;

// One way to build an action. make fills the holder and returns the handler's result; running the
// action is left to the test.
struct ActionKind {
  const char* name;
  std::function<EErrorValue(ActionDocument&, ActionHolder*)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a parameter, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ActionKind& kind, std::ostream* out) { *out << kind.name; }

const unsigned char kBytes[] = {1, 2, 3};

// Both the do-and-undo test and the names test walk this table, so a new entry is covered by both.
// The names become parts of test names and must be unique and made of letters, digits or
// underscores. Since the first test expects Do to change the state, an action that leaves the
// document alone does not fit here without an exemption.
const ActionKind kKinds[] = {
    {"SetNumberOverNumber",
     [](auto& d, auto* a) { return d.e.handler->SetNumber(0, ActionCell("A1"), 5, a); }},
    {"SetNumberOverFormula",
     [](auto& d, auto* a) { return d.e.handler->SetNumber(0, ActionCell("A3"), 5, a); }},
    {"SetNumberOverText",
     [](auto& d, auto* a) { return d.e.handler->SetNumber(0, ActionCell("B1"), 5, a); }},
    {"SetNumberOverErrorFormula",
     [](auto& d, auto* a) { return d.e.handler->SetNumber(0, ActionCell("D1"), 5, a); }},
    {"SetNumberOverDate",
     [](auto& d, auto* a) { return d.e.handler->SetNumber(0, ActionCell("C1"), 5, a); }},
    {"SetTimeOverEmpty",
     [](auto& d, auto* a) {
       return d.e.handler->SetNumberKind(0, ActionCell("E5"), 45001.5, 7, a);
     }},
    {"SetIntegerOverEmpty",
     [](auto& d, auto* a) { return d.e.handler->SetInteger64(0, ActionCell("E1"), -3, a); }},
    {"SetStringOverInteger",
     [](auto& d, auto* a) { return d.e.handler->SetString(0, ActionCell("B2"), u"new", a); }},
    {"SetStringOverFormula",
     [](auto& d, auto* a) { return d.e.handler->SetString(0, ActionCell("A2", 1), u"new", a); }},
    {"SetFormulaOverFormula",
     [](auto& d, auto* a) { return d.e.handler->SetFormula(0, ActionCell("A3"), u"=A1*10", a); }},
    {"SetFormulaOverEmpty",
     [](auto& d, auto* a) { return d.e.handler->SetFormula(0, ActionCell("E2"), u"=A1+1", a); }},
    {"SetSheetName", [](auto& d, auto* a) { return d.e.handler->SetSheetName(0, 1, u"Gamma", a); }},
    {"InsertSheets", [](auto& d, auto* a) { return d.e.handler->InsertSheets(0, 1, 2, a); }},
    {"DeleteSheets", [](auto& d, auto* a) { return d.e.handler->DeleteSheets(0, 1, 1, a); }},
    {"DeleteSheetsPastTheEnd",
     [](auto& d, auto* a) { return d.e.handler->DeleteSheets(0, 1, 5, a); }},
    {"MoveSheets", [](auto& d, auto* a) { return d.e.handler->MoveSheets(0, 0, 1, 1, a); }},
    {"InsertRows",
     [](auto& d, auto* a) {
       // A range is sheet, column, row, column count and row count, counted from zero, with -1 for
       // the full extent. This one is row 2 across all columns. The 1 before it moves cells down,
       // where 0 would move them right.
       return d.e.handler->InsertCells(0, 1, {0, 0, 1, -1, 1}, a);
     }},
    {"InsertBlockDown",
     [](auto& d, auto* a) {
       // A1:B2 is opened up, so only columns A and B move: A1 goes to A3 while C1 stays where it
       // is.
       return d.e.handler->InsertCells(0, 1, {0, 0, 0, 2, 2}, a);
     }},
    {"InsertColumns",
     [](auto& d, auto* a) {
       // Column B over its full height, with direction 0, so B and the columns after it move right
       // by one.
       return d.e.handler->InsertCells(0, 0, {0, 1, 0, 1, -1}, a);
     }},
    {"InsertInSelection",
     [](auto& d, auto* a) { return d.e.handler->InsertCellsInSelection(0, 1, d.FirstId(), a); }},
    {"DeleteRows",
     [](auto& d, auto* a) {
       return d.e.handler->DeleteCells(0, 1, {0, 0, 1, -1, 1}, a);
     }},
    {"DeleteBlockUp",
     [](auto& d, auto* a) {
       // Only A1 goes, so A2 moves up into its place while the other columns keep their rows.
       return d.e.handler->DeleteCells(0, 1, {0, 0, 0, 1, 1}, a);
     }},
    {"DeleteInSelection",
     [](auto& d, auto* a) { return d.e.handler->DeleteCellsInSelection(0, 1, d.FirstId(), a); }},
    {"ClearCells",
     [](auto& d, auto* a) {
       return d.e.handler->ClearCells(0, {0, 0, 0, 4, 3}, a);
     }},
    {"ClearInSelection",
     [](auto& d, auto* a) { return d.e.handler->ClearCellsInSelection(0, d.FirstId(), a); }},
    {"PasteCells",
     [](auto& d, auto* a) {
       // The copy is made while the action is built, as the paste needs a source. A1:B3 pasted at
       // E5 covers E5:F7.
       d.e.handler->CopyCells(0, {0, 0, 0, 2, 3});
       return d.e.handler->PasteCells(0, *ActionCell("E5"), a);
     }},
    {"SetFlag", [](auto& d, auto* a) { return d.e.handler->SetFlag(0, 3, true, a); }},
    {"ClearFlag", [](auto& d, auto* a) { return d.e.handler->SetFlag(0, 2, false, a); }},
    {"AddRangeAttribute",
     [](auto& d, auto* a) {
       const CellRange range{0, 0, 0, 2, 3};
       return d.e.handler->AddRangeAttributeText(0, &range, u"Note", u"y", a);
     }},
    {"AddCellAttributeData",
     [](auto& d, auto* a) {
       return d.e.handler->AddCellAttributeData(0, ActionCell("E1"), u"Bin", 3, kBytes, a);
     }},
    {"AddSelectionAttribute",
     [](auto& d, auto* a) {
       return d.e.handler->AddSelectionAttributeText(0, d.first.get(), u"Pick", u"p", a);
     }},
    {"AddDocumentAttributeOverExisting",
     [](auto& d, auto* a) { return d.e.handler->AddDocumentAttributeText(0, u"Title", u"U", a); }},
    {"RemoveRangeAttribute",
     [](auto& d, auto* a) {
       // B1 alone, though B2 holds the same Note. The removal takes the attribute from part of its
       // cells, and the undo must give back just that part.
       const CellRange range{0, 1, 0, 1, 1};
       return d.e.handler->RemoveRangeAttribute(0, &range, u"Note", a);
     }},
    {"RemoveDocumentAttribute",
     [](auto& d, auto* a) { return d.e.handler->RemoveDocumentAttribute(0, u"Title", a); }},
    {"SetSelectionFlags", [](auto& d, auto* a) { return d.first->SetFlags(0, 9, a); }},
    {"ClearSelection", [](auto& d, auto* a) { return d.first->Clear(0, a); }},
    {"AddSelectionRange",
     [](auto& d, auto* a) {
       // E5 is added to the ranges the selection has; the next entry uses the same cell to replace
       // them, so the two undos start from different lists.
       return d.first->AddRange(0, {0, 4, 4, 1, 1}, a);
     }},
    {"SetSelectionRange",
     [](auto& d, auto* a) {
       return d.first->SetRange(0, {0, 4, 4, 1, 1}, a);
     }},
    {"AddOtherSelection",
     [](auto& d, auto* a) { return d.first->AddSelection(0, d.second.get(), a); }},
    {"SetOtherSelection",
     [](auto& d, auto* a) { return d.first->SetSelection(0, d.second.get(), a); }},
};

// The flag of the pair decides whether the document runs its changes on a worker or inline, so
// each kind is tried both ways.
class EveryActionKind : public ::testing::TestWithParam<std::tuple<ActionKind, bool>> {};

// Walks one action through do, undo, redo and undo, comparing whole document states. The second
// round matters because the redo must work from the backup and state the first undo left behind.
TEST_P(EveryActionKind, DoUndoRedoUndoBringsTheDocumentBack) {
  const auto& [kind, worker] = GetParam();
  ActionDocument d(worker);
  const std::string before = d.State();
  ActionHolder action;
  ASSERT_EQ(kind.make(d, &action), base::ActionPending);
  ASSERT_TRUE(action);
  EXPECT_EQ(d.State(), before) << "nothing changes before Do";

  EXPECT_EQ(action->Do(), base::NoError);
  const std::string after = d.State();
  // This kind is let off the check that Do changes something. The comparisons after undo and redo
  // still apply to it.
  if (std::string(kind.name) != "DeleteSheetsPastTheEnd") {
    EXPECT_NE(after, before);
  }
  EXPECT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.State(), before);
  // An undone action counts as pending again, so a second Undo is turned away and cannot write the
  // old values twice.
  EXPECT_EQ(action->Undo(), base::ActionPending) << "undone already";
  EXPECT_EQ(action->Do(), base::NoError);
  // The redo is held to the state of the first Do, not merely to being different from before.
  EXPECT_EQ(d.State(), after);
  EXPECT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.State(), before);
}

INSTANTIATE_TEST_SUITE_P(Actions, EveryActionKind,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Bool()),
                         [](const auto& info) {
                           // Builds names such as SetNumberOverNumberWorker. The suffix is needed
                           // to keep the two runs of a kind apart, since GoogleTest rejects
                           // duplicate names.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Worker" : "Inline");
                         });

// Every kind's name, its type, and the journal record its constructor wrote: the record the
// codec decodes back, of the action's type.
TEST(ActionKinds, NamesTypesAndJournalRecords) {
  // Several types may share a name: number, integer and text all appear as setting a cell. The
  // types are the keys, so each still needs its own row.
  const std::map<EActionType, std::u16string> names = {
      {EActionType::SetDouble, u"Dorrak Set Cell"},
      {EActionType::SetInteger, u"Dorrak Set Cell"},
      {EActionType::SetString, u"Dorrak Set Cell"},
      {EActionType::SetFormula, u"Dorrak Set Formula"},
      {EActionType::SetSheetName, u"Dorrak Sheet Name"},
      {EActionType::InsertSheets, u"Dorrak Insert Sheets"},
      {EActionType::DeleteSheets, u"Dorrak Delete Sheets"},
      {EActionType::MoveSheets, u"Dorrak Move Sheets"},
      {EActionType::InsertCells, u"Dorrak Insert Cells"},
      {EActionType::DeleteCells, u"Dorrak Delete Cells"},
      {EActionType::MoveCells, u"Dorrak Move Cells"},
      {EActionType::ClearCells, u"Dorrak Clear Cells"},
      {EActionType::PasteCells, u"Dorrak Paste Cells"},
      {EActionType::SetFlag, u"Dorrak Set Flag"},
      {EActionType::AddAttribute, u"Dorrak Add Attribute"},
      {EActionType::RemoveAttribute, u"Dorrak Remove Attribute"},
      {EActionType::SetSelectionFlags, u"Dorrak Set Selection Flags"},
      {EActionType::ClearSelection, u"Dorrak Clear Selection"},
      {EActionType::AddSelection, u"Dorrak Add Selection"},
      {EActionType::SetSelection, u"Dorrak Set Selection"},
      {EActionType::TakeSnapShot, u"Dorrak Snapshot"},
  };
  ActionDocument d;
  std::set<EActionType> seen;
  // The move and the snapshot are built apart from kKinds. In the tests below neither changes the
  // document when done, so they would fail the table's check that Do has an effect.
  std::vector<ActionHolder> extra(2);
  d.e.handler->MoveCells(0, 1, {0, 0, 0, 1, 1}, *ActionCell("C5"), &extra[0]);
  d.e.handler->TakeSnapShot(0, {0, 0, 0, 2, 2}, &extra[1]);
  std::vector<ActionHolder> actions(std::size(kKinds));
  // All the actions are built against one document and none is done, so they cannot disturb one
  // another.
  for (size_t i = 0; i < std::size(kKinds); ++i) kKinds[i].make(d, &actions[i]);
  actions.insert(actions.end(), extra.begin(), extra.end());
  for (const ActionHolder& action : actions) {
    // The cast to a reference throws when the holder has some other type, which fails the test at
    // once.
    auto& own = dynamic_cast<CSpreadsheetAction&>(*action);
    std::u16string name;
    own.GetName(name);
    // at() throws for a type that has no row in names. Together with the size check at the end
    // this works both ways: a type without a name and a name without an action are both caught.
    EXPECT_EQ(name, names.at(own.GetType()));
    seen.insert(own.GetType());
    const journal::JournalRecord record = own.JournalRecord();
    // The record variant must list its alternatives in the order of EActionType, because the index
    // is compared with the type's value. A type added to one and not at the same place in the
    // other breaks this.
    EXPECT_EQ(record.index(), static_cast<size_t>(own.GetType()));
    const std::vector<uint8_t> bytes = journal::EncodeJournalRecord(record);
    const auto decoded = journal::DecodeJournalRecord(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    // The round trip is checked on bytes: the decoded record, encoded again, must give the same
    // sequence. This needs no comparison operator for the records.
    EXPECT_EQ(journal::EncodeJournalRecord(*decoded), bytes);
  }
  EXPECT_EQ(seen.size(), names.size());
}

TEST(ActionKinds, ConstructorsKeepTheirRecordAndChangeNothing) {
  ActionDocument d;
  RefPtr<storage::CMemoryHandler> memory = d.e.handler->GetMemoryHandler();
  const std::string before = d.State();
  // Cleared here so that the check below sees only what building the action does, not the edits
  // that set up the document.
  memory->SetModified(false);
  ActionHolder action;
  d.e.handler->SetNumber(3, ActionCell("B4"), 2.5, &action);
  EXPECT_FALSE(memory->IsModified()) << "an action not done yet journals nothing";
  // std::get throws if the record is of another kind, so the fields below are read only from a
  // number record.
  const auto record = std::get<journal::SetNumberRecord>(
      dynamic_cast<CSpreadsheetAction&>(*action).JournalRecord());
  EXPECT_EQ(record.flags, 3);
  EXPECT_EQ(record.target, *ActionCell("B4"));
  EXPECT_EQ(record.value, 2.5);
  // The caller passes no kind, so SetNumber supplies this one itself. It is the 3 in the num3 that
  // the state text shows for such cells.
  EXPECT_EQ(record.valueKind, 3);
  // A holder that held an action lets it go for the new one.
  ActionHolder first = action;
  d.e.handler->SetString(0, ActionCell("B4"), u"x", &action);
  EXPECT_NE(action, first);
  // first is now the sole owner. A count of 2 would mean SetString overwrote the holder without
  // releasing the action it held.
  EXPECT_EQ(first->GetRefCount(), 1);
  EXPECT_EQ(d.State(), before);
}

// The edge cases of the values a set action keeps for its undo.
struct OldValueCase {
  const char* name;
  // May first write a cell with a null holder, which applies the edit directly, to set up the old
  // value the action will meet.
  std::function<EErrorValue(CDataHandler&, ActionHolder*)> make;
  const char* cell;
  const char* shownAfterUndo;  // the cell's line of DocumentState, "" for none
};

// Returns the part of the cell's state line after its address, or an empty string when the cell
// has no line. For A3 the key is "0:0:2 ".
std::string CellLine(ActionDocument& d, const char* a1) {
  const CellAddress cell = At(a1);
  const std::string key = "0:" + std::to_string(cell.column) + ":" + std::to_string(cell.row) + " ";
  const std::string state = d.State();
  // The newline in front ties the key to the start of a line, so a longer sheet number ending in 0
  // cannot match. The space at the key's end stops row 2 from matching row 20.
  const size_t at = state.find("\n" + key);
  if (at == std::string::npos) return "";
  return state.substr(at + 1 + key.size(), state.find('\n', at + 1) - at - 1 - key.size());
}

// The document state with the cells of `far` (beyond its rows): shown value and formula.
std::string StateWith(ActionDocument& d, const std::vector<CellAddress>& far) {
  // d.State() stops short of the far rows, so a formula lost or misplaced there would go unnoticed
  // without the lines added here.
  std::string out = d.State();
  for (const CellAddress& cell : far) {
    std::u16string formula;
    {
      // The inner block limits the guard to this one read, so it is released before Show is called
      // below.
      auto guard = d.e.handler->GetConsistentAccessGuard();
      d.e.handler->GetFormula(0, &cell, &formula);
    }
    out += std::to_string(cell.sheet) + ":" + std::to_string(cell.column) + ":" +
           std::to_string(cell.row) + " " + d.e.Show(cell) + " f " + testing::Narrow(formula) +
           "\n";
  }
  return out;
}

// A deletion also rewrites formulas outside the rows its backup rebuilds (the row bands, 1000
// rows high, around the deleted rows): on other sheets, below and above those bands. Its undo
// gives them their texts and places back, and later changes find them there.
TEST(ActionKinds, DeleteCellsUndoRestoresFormulasOutsideTheRebuiltRows) {
  struct Case {
    const char* name;
    CellAddress formulaCell;
    std::u16string formula;
    CellRange deleted;
    CellAddress movedCell;  // where the formula stands after the deletion
  };
  // Rows here count from zero. Deleting row 0 moves the formula at row 2500 to 2499, and deleting
  // two rows from 5 on moves it to 2498 while SUM(A1:A2) keeps its text. In the last case the
  // formula in E1 stays put, but losing two rows inside A2590:A2610 shortens its range to
  // A2590:A2608.
  const Case cases[] = {
      {"other sheet, reference deleted", {1, 2, 0}, u"=Alpha!A2*10", {0, 0, 1, -1, 1}, {1, 2, 0}},
      {"other sheet, reference moved",
       {1, 3, 0},
       u"=Alpha!A3+Alpha!A2600",
       {0, 0, 0, 1, 1},
       {1, 3, 0}},
      {"below the bands", {0, 2, 2500}, u"=A2+A2600", {0, 0, 0, -1, 1}, {0, 2, 2499}},
      {"below the bands, text kept", {0, 2, 2500}, u"=SUM(A1:A2)", {0, 0, 5, -1, 2}, {0, 2, 2498}},
      {"above the bands", {0, 4, 0}, u"=SUM(A2590:A2610)", {0, 0, 2594, -1, 2}, {0, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // twin gets the same setup but not the deletion, and serves as the reference for the last
    // comparison.
    ActionDocument d, twin;
    for (ActionDocument* doc : {&d, &twin}) {
      doc->e.handler->SetNumber(0, ActionCell("A2600"), 5, nullptr);
      doc->e.handler->SetFormula(0, &c.formulaCell, c.formula, nullptr);
    }
    // The row inserted at the end pushes a formula on the first sheet one row down, and A2600 to
    // A2601. Both places are listed from the start, so every state text covers the same cells.
    const CellAddress shifted{c.formulaCell.sheet, c.formulaCell.column, c.formulaCell.row + 1};
    const std::vector<CellAddress> far = {c.formulaCell, c.movedCell, shifted, At("A2600"),
                                          At("A2601")};
    const std::string before = StateWith(d, far);
    ActionHolder action;
    ASSERT_EQ(d.e.handler->DeleteCells(0, 1, c.deleted, &action), base::ActionPending);
    ASSERT_EQ(action->Do(), base::NoError);
    const std::string after = StateWith(d, far);
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(StateWith(d, far), before);
    // The redo is compared as well, since it has to find the formula at the place the undo gave
    // it.
    ASSERT_EQ(action->Do(), base::NoError);
    EXPECT_EQ(StateWith(d, far), after);
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(StateWith(d, far), before);
    // Its entry and back-references are those of its old place: a row inserted above and a
    // changed value it reads reach it as in a document that never saw the deletion.
    for (ActionDocument* doc : {&d, &twin}) {
      // In the case of =A2+A2600 in C2501, the insertion must turn it into =A3+A2601 in C2502. The
      // 7 then written to A2601 must reach its result. A formula that only looked restored would
      // miss one of these.
      doc->e.handler->InsertCells(0, 1, {0, 0, 0, -1, 1}, nullptr);
      doc->e.handler->SetNumber(0, ActionCell("A2601"), 7, nullptr);
    }
    EXPECT_EQ(StateWith(d, far), StateWith(twin, far));
  }
}

// Rows inserted and deleted again (an insertion done and undone) after a deletion can leave
// the row bands split elsewhere than the deletion's backup found them; its undo still puts
// back exactly the rows it removed and moves the rows below back.
TEST(ActionKinds, DeleteCellsUndoAfterRowBandsChanged) {
  ActionDocument d(false);
  CDataHandler& h = *d.e.handler;
  ActionHolder first, rows, insert;
  // Done and undone before the deletion is built, this insertion leaves the contents as they were
  // but may change how the rows are split into bands.
  ASSERT_EQ(h.InsertCells(0, 1, {0, 0, 2, -1, 2}, &first), base::ActionPending);
  first->Do();
  first->Undo();
  // The formula starts in C2004, and the plain deletion on the next line brings it to C2003. The
  // recorded deletion then takes it to C2002, so far lists those two cells.
  h.SetFormula(0, ActionCell("C2004"), u"=A2+1", nullptr);
  h.DeleteCells(0, 1, {0, 0, 5, -1, 1}, nullptr);
  const std::vector<CellAddress> far = {At("C2002"), At("C2003")};
  const std::string before = StateWith(d, far);
  ASSERT_EQ(h.DeleteCells(0, 1, {0, 0, 5, -1, 1}, &rows), base::ActionPending);
  rows->Do();
  const std::string after = StateWith(d, far);
  // This pair runs between the Do and the Undo of the deletion, so the bands may no longer be
  // those its backup was made from.
  ASSERT_EQ(h.InsertCells(0, 1, {0, 0, 1, -1, 1}, &insert), base::ActionPending);
  insert->Do();
  insert->Undo();
  // Shows that the insertion and its undo cancel out in the contents, so a mismatch at the end can
  // only come from the deletion's undo.
  ASSERT_EQ(StateWith(d, far), after);
  rows->Undo();
  EXPECT_EQ(StateWith(d, far), before);
}

// One deletion over rows of two sheets: its undo gives back the deleted cells of both.
TEST(ActionKinds, DeleteCellsUndoOverSeveralSheets) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  // Row 1 of both sheets goes into one selection, so a single action has to keep deleted cells
  // from two sheets.
  ASSERT_EQ(d.first->SetRanges(0, {{0, 0, 0, -1, 1}, {1, 0, 0, -1, 1}}, nullptr), base::NoError);
  const std::string before = d.State();
  ActionHolder rows;
  ASSERT_EQ(h.DeleteCellsInSelection(0, 1, d.FirstId(), &rows), base::ActionPending);
  rows->Do();
  // Without this check, a deletion that did nothing would pass the comparison below.
  ASSERT_NE(d.State(), before);
  rows->Undo();
  EXPECT_EQ(d.State(), before);
}

TEST(ActionKinds, UndoWritesTheOldValueByItsKind) {
  // The last field is the whole rest of the cell's line: kind, value, then formula or attribute. A
  // cell that was empty must leave no line at all, which rules out an undo that writes zero or an
  // empty text.
  const OldValueCase cases[] = {
      // A formula that computed a text comes back as that text, not as the formula.
      {"number over a text formula",
       [](auto& h, auto* a) { return h.SetNumber(0, ActionCell("C2"), 1, a); }, "C2", "text TEXT"},
      {"number over a number formula",
       [](auto& h, auto* a) { return h.SetNumber(0, ActionCell("A3"), 1, a); }, "A3",
       "num3 3 f =A1+A2"},
      {"number over an integer formula",
       [](auto& h, auto* a) {
         // Written with a null holder, so it takes effect at once and is the old value the action
         // meets. B2 holds the integer 7, so the result is the integer 14, and the undo must bring
         // back an integer and not a number.
         h.SetFormula(0, ActionCell("E1"), u"=B2+B2", nullptr);
         return h.SetNumber(0, ActionCell("E1"), 1, a);
       },
       "E1", "int 14 f =B2+B2"},
      {"number over an error formula",
       [](auto& h, auto* a) {
         // B1 holds a text, so adding 1 gives #VALUE!. The undo must restore the formula along
         // with its error.
         h.SetFormula(0, ActionCell("E2"), u"=B1+1", nullptr);
         return h.SetNumber(0, ActionCell("E2"), 1, a);
       },
       "E2", "text #VALUE! f =B1+1"},
      {"number over a text",
       [](auto& h, auto* a) { return h.SetNumber(0, ActionCell("B1"), 1, a); }, "B1",
       "text text @Note=x"},
      {"number over nothing",
       [](auto& h, auto* a) { return h.SetNumber(0, ActionCell("F9"), 1, a); }, "F9", ""},
      // A formula over a plain number: the number comes back.
      {"formula over a number",
       [](auto& h, auto* a) { return h.SetFormula(0, ActionCell("A1"), u"=2", a); }, "A1",
       "num3 1"},
      {"formula over a formula",
       [](auto& h, auto* a) { return h.SetFormula(0, ActionCell("A3"), u"=5", a); }, "A3",
       "num3 3 f =A1+A2"},
  };
  for (const OldValueCase& c : cases) {
    ActionDocument d;
    ActionHolder action;
    ASSERT_EQ(c.make(*d.e.handler, &action), base::ActionPending) << c.name;
    action->Do();
    EXPECT_EQ(action->Undo(), base::NoError) << c.name;
    EXPECT_EQ(CellLine(d, c.cell), c.shownAfterUndo) << c.name;
  }
}

// A1 starts at 1. Do writes 5, Undo gives 1, a direct edit writes 9 and the redo writes 5 again.
// The last Undo gives 1 and not 9, because the redo does not take a new backup.
TEST(ActionKinds, DoUndoDoKeepsTheFirstBackup) {
  ActionDocument d;
  ActionHolder action;
  d.e.handler->SetNumber(0, ActionCell("A1"), 5, &action);
  action->Do();
  action->Undo();
  d.e.handler->SetNumber(0, ActionCell("A1"), 9, nullptr);
  action->Do();
  EXPECT_EQ(CellLine(d, "A1"), "num3 5");
  action->Undo();
  EXPECT_EQ(CellLine(d, "A1"), "num3 1") << "the value from before the first Do";
}

TEST(ActionKinds, UndoWithNothingToUndoQueuesNothing) {
  ActionDocument d;
  const std::string before = d.State();
  ActionHolder set, move;
  d.e.handler->SetNumber(0, ActionCell("A1"), 5, &set);
  EXPECT_EQ(set->Undo(), base::ActionPending) << "not done yet";
  // A move the worker cannot apply fails; its undo has nothing to restore.
  d.e.handler->MoveCells(0, 1, {0, 0, 0, 1, 2}, *ActionCell("E5"), &move);
  // Do reports that the change was accepted for the queue, not that it worked. The failure shows
  // only in the next line, where Undo answers as it does for an action that was not done.
  EXPECT_EQ(move->Do(), base::NoError);
  EXPECT_EQ(move->Undo(), base::ActionPending);
  EXPECT_EQ(d.State(), before);
}

TEST(ActionKinds, ASelectionGoneBeforeTheChangeLeavesNothingToUndo) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  const std::string before = d.State();
  const int32_t missing = 99;
  // Built directly and not through a selection object, since no selection has the id 99 and there
  // is no object to call.
  const ActionHolder flags = base::MakeRef<CSetSelectionFlagAction>(h, 0, missing, 3);
  const ActionHolder ranges =
      base::MakeRef<CSetSelectionAction>(h, 0, missing, RangeList{{0, 0, 0, 1, 1}}, 0);
  ActionHolder clear;
  // The handler accepts an unknown id when it builds the action; the id is looked up only when the
  // action runs.
  ASSERT_EQ(h.ClearCellsInSelection(0, missing, &clear), base::ActionPending);
  for (const ActionHolder& action : {flags, ranges, clear}) EXPECT_EQ(action->Do(), base::NoError);
  // The two selection actions remember that their target was missing and refuse the undo. The
  // clear has no such state and succeeds with nothing to write.
  EXPECT_EQ(flags->Undo(), base::NoTarget);
  EXPECT_EQ(ranges->Undo(), base::NoTarget);
  EXPECT_EQ(clear->Undo(), base::NoError);  // its empty backup restores nothing
  EXPECT_EQ(d.State(), before);
}

// The open row count becomes a fixed number while the action is built. A count left at -1 would
// cover more rows if the sheet grew before the deletion ran, and the journal record would depend
// on the sheet it is replayed on.
TEST(ActionKinds, DeleteCellsResolvesOpenRowCountsWhenBuilt) {
  ActionDocument d;
  ActionHolder action;
  d.e.handler->DeleteCells(0, 0, {0, 1, 0, 1, -1}, &action);
  const auto record = std::get<journal::DeleteCellsRecord>(
      dynamic_cast<CSpreadsheetAction&>(*action).JournalRecord());
  // Column B down to the last used row (row 3, A3).
  EXPECT_EQ(record.ranges, (RangeList{{0, 1, 0, 1, 3}}));
}

TEST(ActionKinds, PasteBacksUpTheTargetMovedByTheSmallestCorner) {
  // The smallest column and row over all the source ranges form the corner, here column 2 and row
  // 2. Moving that corner to B2, column 1 and row 1, shifts both ranges by one each way: C3 lands
  // on B2, and D5:E5 on C4:D4.
  EXPECT_EQ(CPasteCellsAction::TargetRanges({{0, 2, 2, 1, 1}, {0, 3, 4, 2, 1}}, At("B2")),
            (RangeList{{0, 1, 1, 1, 1}, {0, 2, 3, 2, 1}}));
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  // B2 and C4 both lie in the target ranges worked out above, so the paste touches them and its
  // backup has to hold them.
  h.SetNumber(0, ActionCell("B2"), 20, nullptr);
  h.SetString(0, ActionCell("C4"), u"kept", nullptr);
  RefPtr<ISelection> source;
  h.CreateSelection(0, &source);
  source->SetRanges(0, {{0, 2, 2, 1, 1}, {0, 3, 4, 2, 1}}, nullptr);  // C3 and D5:E5
  // The ranges set on the selection may still be queued, and the copy below must see them.
  h.WaitForQueuedChanges();
  ASSERT_EQ(h.CopyCellsInSelection(0, static_cast<CSelection&>(*source).GetId()), base::NoError);
  const std::string before = d.State();
  ActionHolder paste;
  h.PasteCells(0, At("B2"), &paste);
  paste->Do();
  // The attribute on B2 outlives the paste of an empty cell; only the number 20 is gone.
  EXPECT_EQ(CellLine(d, "B2"), "@Note=x");  // C3 was empty: the value goes
  paste->Undo();
  EXPECT_EQ(d.State(), before);
}

TEST(ActionKinds, SnapshotKeepsTheCellsAsTheWorkerFoundThem) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  // A snapshot is useful only through its later Undo, so asking for one without a holder to keep
  // it is refused.
  EXPECT_EQ(h.TakeSnapShot(0, {0, 0, 0, 2, 2}, nullptr), base::InvalidArgument);
  ActionHolder snapshot;
  ASSERT_EQ(h.TakeSnapShot(0, {0, 0, 0, 2, 2}, &snapshot), base::ActionPending);
  const std::string before = d.State();
  // Do is the moment the cells are copied. The document itself stays as it is, which the next line
  // checks.
  snapshot->Do();
  EXPECT_EQ(d.State(), before);
  // Both edits stay inside A1:B2, the cells the snapshot covers, so its Undo can bring the full
  // state back.
  h.SetNumber(0, ActionCell("A1"), 100, nullptr);
  h.ClearCells(0, {0, 1, 0, 1, 2}, nullptr);
  snapshot->Undo();
  EXPECT_EQ(d.State(), before);
}

// The requests of structural actions count as long changes while queued (reads without a
// guard are refused); those of value actions do not.
TEST(ActionKinds, StructuralActionsQueueLongChanges) {
  ActionDocument d;
  CDataHandler& h = *d.e.handler;
  ActionHolder set, remove;
  h.SetNumber(0, ActionCell("A1"), 5, &set);
  h.DeleteCells(0, 1, {0, 0, 5, -1, 1}, &remove);  // resolves its range now: before the hold
  std::promise<void> held, release;
  // The guard is held on a second thread to keep the queued changes from being applied, so the
  // main thread can look at the queue while they wait.
  std::thread holder([&] {
    auto guard = h.GetConsistentAccessGuard();
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the guard is really held. Otherwise the changes below could be applied before the
  // reads, and the refusal would not be seen.
  held.get_future().wait();
  double value = 0;
  // The value change goes first and alone, so the read that follows shows that it does not block
  // readers. Once the deletion is queued too, the same read is refused.
  set->Do();
  EXPECT_EQ(h.GetNumber(0, ActionCell("A2"), &value), base::NoError);
  remove->Do();
  EXPECT_EQ(h.GetNumber(0, ActionCell("A2"), &value), base::LongChangeRunning);
  // The guard must go before Undo is called, because Undo waits for the deletion, which cannot be
  // applied while the guard is held.
  release.set_value();
  holder.join();
  EXPECT_EQ(remove->Undo(), base::NoError);  // waits for its change, then undoes it
  EXPECT_EQ(h.GetNumber(1, ActionCell("A1"), &value), base::NoError);
  // Only the deletion was undone, so A1 keeps the 5 written by the other action.
  EXPECT_EQ(value, 5);
}

}  // namespace
}  // namespace sheet::data_handler
