// Undoable actions: every kind done, undone and done again brings the document back cell for
// cell, with the edge cases of the old values they keep.
#include <gtest/gtest.h>

#include <functional>

#include "data_handler/action_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::ActionCell;
using testing::ActionDocument;

// One row of the test table. The function only asks for the action, and the test itself runs it,
// so each row also checks that asking changes nothing.
struct ActionKind {
  // Becomes part of the test's name, so it must be unique in the table and hold only characters
  // that are valid there.
  const char* name;
  // Called with a fresh document for each test, so selections and ids are looked up in that
  // document at call time.
  std::function<EErrorValue(ActionDocument&, ActionHolder*)> make;
};

const unsigned char kBytes[] = {1, 2, 3};

// Several rows use the same call on different cells, because undo has to bring back a different
// kind of old content each time. To cover a new action, add a row; the test body needs no change.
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
       // Passes an explicit kind, 7, with a fractional value.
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
       // Ranges are sheet, column, row, column count, row count, counted from zero. This one
       // starts at column 0 of row 1 and has one row, with -1 as its column count.
       return d.e.handler->InsertCells(0, 1, {0, 0, 1, -1, 1}, a);
     }},
    {"InsertBlockDown",
     [](auto& d, auto* a) {
       return d.e.handler->InsertCells(0, 1, {0, 0, 0, 2, 2}, a);
     }},
    {"InsertColumns",
     [](auto& d, auto* a) {
       // The mirror of the row case: shift mode 0, one column from column 1, and -1 as the row
       // count.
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
       return d.e.handler->DeleteCells(0, 1, {0, 0, 0, 1, 1}, a);
     }},
    {"DeleteInSelection",
     [](auto& d, auto* a) { return d.e.handler->DeleteCellsInSelection(0, 1, d.FirstId(), a); }},
    {"ClearCells",
     [](auto& d, auto* a) {
       // Four columns by three rows from A1, so one action has to restore many cells of different
       // kinds.
       return d.e.handler->ClearCells(0, {0, 0, 0, 4, 3}, a);
     }},
    {"ClearInSelection",
     [](auto& d, auto* a) { return d.e.handler->ClearCellsInSelection(0, d.FirstId(), a); }},
    {"PasteCells",
     [](auto& d, auto* a) {
       // The paste takes its source from this copy, so the copy must come first. It runs before
       // the test compares states, so it must not change the document's state either.
       d.e.handler->CopyCells(0, {0, 0, 0, 2, 3});
       return d.e.handler->PasteCells(0, *ActionCell("E5"), a);
     }},
    {"SetFlag", [](auto& d, auto* a) { return d.e.handler->SetFlag(0, 3, true, a); }},
    {"ClearFlag", [](auto& d, auto* a) { return d.e.handler->SetFlag(0, 2, false, a); }},
    {"AddRangeAttribute",
     [](auto& d, auto* a) {
       // This range ends with the lambda, before Do runs, so nothing later may use its address.
       const CellRange range{0, 0, 0, 2, 3};
       return d.e.handler->AddRangeAttributeText(0, &range, u"Note", u"y", a);
     }},
    {"AddCellAttributeData",
     [](auto& d, auto* a) {
       // The 3 is the size of kBytes and must change with it.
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
       // A single cell, B1, unlike the larger block in the add case.
       const CellRange range{0, 1, 0, 1, 1};
       return d.e.handler->RemoveRangeAttribute(0, &range, u"Note", a);
     }},
    {"RemoveDocumentAttribute",
     [](auto& d, auto* a) { return d.e.handler->RemoveDocumentAttribute(0, u"Title", a); }},
    {"SetSelectionFlags", [](auto& d, auto* a) { return d.first->SetFlags(0, 9, a); }},
    {"ClearSelection", [](auto& d, auto* a) { return d.first->Clear(0, a); }},
    {"AddSelectionRange",
     [](auto& d, auto* a) {
       // One cell, E5. The same range is used for adding and for setting, so the two rows differ
       // only in the call.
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

// Each parameter pairs a table row with the flag that is handed to the ActionDocument constructor.
class EveryActionKind : public ::testing::TestWithParam<std::tuple<ActionKind, bool>> {};

// Runs two full rounds of do and undo. The second round catches an action that used up or damaged
// its saved values in the first, which one round would not show.
TEST_P(EveryActionKind, DoUndoRedoUndoBringsTheDocumentBack) {
  const auto& [kind, worker] = GetParam();
  ActionDocument d(worker);
  const std::string before = d.State();
  // Declared after the document, so it is destroyed first and any references it holds are released
  // while the document still exists.
  ActionHolder action;
  // ActionPending is the success answer here: the action has been made but not done.
  ASSERT_EQ(kind.make(d, &action), base::ActionPending);
  ASSERT_TRUE(action);
  EXPECT_EQ(d.State(), before) << "nothing changes before Do";

  EXPECT_EQ(action->Do(), base::NoError);
  const std::string after = d.State();
  // Shows that Do had an effect, as undo would otherwise pass trivially. The row that asks for
  // five sheets from sheet 1 is left out, so it may leave the state as it was.
  if (std::string(kind.name) != "DeleteSheetsPastTheEnd") {
    EXPECT_NE(after, before);
  }
  EXPECT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.State(), before);
  // A second undo in a row must be refused, and the Do that follows must still succeed.
  EXPECT_EQ(action->Undo(), base::ActionPending) << "undone already";
  EXPECT_EQ(action->Do(), base::NoError);
  // Doing it again must give the same state as the first time, not just a similar change.
  EXPECT_EQ(d.State(), after);
  EXPECT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.State(), before);
}

// Combine runs each row with the flag false and true.
INSTANTIATE_TEST_SUITE_P(Actions, EveryActionKind,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Bool()),
                         [](const auto& info) {
                           // The suffix keeps the two runs of a row apart, since test names in a
                           // suite must differ.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Worker" : "Inline");
                         });

}  // namespace
}  // namespace sheet::data_handler
