// The undo of a deletion of cells after sheets were inserted, deleted or moved around the sheet it
// deleted on: it puts back what the deletion took on that sheet, wherever the sheet stands now,
// and changes no other sheet; where that sheet is gone it fails (ChangeFailed) and changes
// nothing. Named attributes and row properties set since, outside the lines it puts back, stay.
// The same for the undo of the other cell actions that put back what they took (clear,
// snapshot, paste).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
#include "sheet/change_test_support.h"

namespace sheet::data_handler::deletion_undo_sheets {
namespace {

using testing::ActionCell;
using testing::Narrow;
using testing::NoticeLog;
using testing::SheetNames;
using testing::TestEngine;

constexpr int32_t kRowPropertyKind = 0;

// Values, formulas and attributes of A1:D12 and the row property of rows 1-14, of the sheet
// named `name` ("no sheet" when none is).
std::string SheetState(CDataHandler& h, const std::u16string& name) {
  auto guard = h.GetConsistentAccessGuard();
  int32_t sheet = -1;
  h.GetSheetIndex(0, name, &sheet);
  if (sheet < 0) return "no sheet";
  const std::string all = testing::DocumentState(h, 4, 12);
  std::string out;
  // The document state's lines of this sheet: "s:c:r ...".
  const std::string prefix = std::to_string(sheet) + ":";
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out += line.substr(prefix.size()) + "\n";
    at = end == std::string::npos ? all.size() : end + 1;
  }
  for (int32_t row = 0; row < 14; ++row) {
    uint32_t value = 0;
    if (h.GetRowProperty(0, {sheet, kRowPropertyKind, row}, &value) == base::NoError && value != 0)
      out += "row " + std::to_string(row) + " property " + std::to_string(value) + "\n";
  }
  return out;
}

std::map<std::u16string, std::string> AllSheets(CDataHandler& h) {
  std::map<std::u16string, std::string> out;
  for (const std::u16string& name : SheetNames(h)) out[name] = SheetState(h, name);
  return out;
}

void SetRowProperty(CDataHandler& h, int32_t sheet, int32_t row, uint32_t value) {
  h.WaitForQueuedChanges();
  ASSERT_EQ(h.SetRowProperty(0, {sheet, kRowPropertyKind, row}, &value), base::NoError);
}

// Alpha (A1:A3 10, 20, 30; B1:B3 11, 21, 31), Beta (A1:A3 1, 2, 3; B1:B3 4, 5, 6; A5 9 and
// C5 =A5+1; rows 1-6 with row properties), Gamma (A1:A3 100, 200, 300; C1 =Alpha!A1+1).
struct ThreeSheets {
  ThreeSheets() : e(true, 3) {
    CDataHandler& h = *e.handler;
    const char16_t* names[] = {u"Alpha", u"Beta", u"Gamma"};
    for (int32_t s = 0; s < 3; ++s) h.SetSheetName(0, s, names[s], nullptr);
    const double firsts[] = {10, 1, 100};
    for (int32_t s = 0; s < 3; ++s) {
      const double step = s == 1 ? 1 : firsts[s];
      for (int32_t r = 0; r < 3; ++r) {
        h.SetNumber(0, ActionCell(("A" + std::to_string(r + 1)).c_str(), s), firsts[s] + step * r,
                    nullptr);
        if (s != 2)
          h.SetNumber(0, ActionCell(("B" + std::to_string(r + 1)).c_str(), s),
                      s == 0 ? 11 + 10 * r : 4 + r, nullptr);
      }
    }
    h.SetNumber(0, ActionCell("A5", 1), 9, nullptr);
    h.SetFormula(0, ActionCell("C5", 1), u"=A5+1", nullptr);
    h.SetFormula(0, ActionCell("C1", 2), u"=Alpha!A1+1", nullptr);
    h.WaitForQueuedChanges();
    EXPECT_EQ(h.DefineRowProperty(0, 1, kRowPropertyKind, 4), base::NoError);
    for (int32_t r = 0; r < 6; ++r) SetRowProperty(h, 1, r, 50 + r);
    h.SetChangeCallback(notices.Callback());
    h.WaitForQueuedChanges();
  }
  CDataHandler& H() { return *e.handler; }
  int FailuresSoFar() {
    H().WaitForQueuedChanges();
    int failures = 0;
    for (EChangeCode code : notices.TakeCodes()) failures += code == ChangeFailed;
    return failures;
  }

  TestEngine e;
  NoticeLog notices;
};

// ------------------------------------------------------------ sheets changed before the undo

struct DeletionOnBeta {
  const char* name;
  int32_t mode;
  CellRange range;  // on Beta (sheet 1)
};

const DeletionOnBeta kDeletions[] = {
    {"rows", kShiftDown, {1, 0, 0, -1, 3}},
    {"columns", kShiftRight, {1, 0, 0, 1, -1}},
    {"block_up", kShiftDown, {1, 0, 0, 1, 2}},
    {"block_left", kShiftRight, {1, 0, 0, 1, 2}},
};

struct SheetChange {
  const char* name;
  // Done between the deletion and its undo; an action it makes stays done. Sheets it inserts
  // are named "New".
  std::function<void(CDataHandler&, ActionHolder&)> apply;
};

const SheetChange kSheetChanges[] = {
    {"sheet_inserted_in_front",
     [](CDataHandler& h, ActionHolder&) {
       h.InsertSheets(0, 0, 1, nullptr);
       h.SetSheetName(0, 0, u"New", nullptr);
     }},
    {"sheet_inserted_in_front_by_an_action",
     [](CDataHandler& h, ActionHolder& action) {
       ASSERT_EQ(h.InsertSheets(0, 0, 1, &action), base::ActionPending);
       ASSERT_EQ(action->Do(), base::NoError);
       h.SetSheetName(0, 0, u"New", nullptr);
     }},
    {"sheet_deleted_in_front",
     [](CDataHandler& h, ActionHolder&) { h.DeleteSheets(0, 0, 1, nullptr); }},
    {"moved_last", [](CDataHandler& h, ActionHolder&) { h.MoveSheets(0, 1, 1, 2, nullptr); }},
    {"moved_last_by_an_action",
     [](CDataHandler& h, ActionHolder& action) {
       ASSERT_EQ(h.MoveSheets(0, 1, 1, 2, &action), base::ActionPending);
       ASSERT_EQ(action->Do(), base::NoError);
     }},
};

// An action on Beta, then a change of the sheets before its undo.
template <class Action>
struct ThenSheetChange {
  const Action* action;
  const SheetChange* change;
  std::string Name() const { return std::string(action->name) + "_then_" + change->name; }
  friend void PrintTo(const ThenSheetChange& c, std::ostream* out) { *out << c.Name(); }
};

// Every action of `actions` with every sheet change.
template <class Action, size_t N>
std::vector<ThenSheetChange<Action>> WithEverySheetChange(const Action (&actions)[N]) {
  std::vector<ThenSheetChange<Action>> cases;
  for (const Action& a : actions)
    for (const SheetChange& c : kSheetChanges) cases.push_back({&a, &c});
  return cases;
}

// The test name of a case.
const auto kCaseName = [](const auto& info) { return info.param.Name(); };

using SheetCase = ThenSheetChange<DeletionOnBeta>;

class DeletionUndoAfterSheetChanges : public ::testing::TestWithParam<SheetCase> {};

// Beta gets back every cell and row property it had before the deletion; every other sheet
// keeps what it held before the undo; a redo and undo again end the same.
TEST_P(DeletionUndoAfterSheetChanges, PutsBackOnItsOwnSheetOnly) {
  const SheetCase& c = GetParam();
  ThreeSheets d;
  CDataHandler& h = d.H();
  const std::string betaBefore = SheetState(h, u"Beta");
  ActionHolder deletion;
  ASSERT_EQ(h.DeleteCells(0, c.action->mode, c.action->range, &deletion), base::ActionPending);
  ASSERT_EQ(deletion->Do(), base::NoError);
  ActionHolder later;
  c.change->apply(h, later);
  h.WaitForQueuedChanges();
  std::map<std::u16string, std::string> expected = AllSheets(h);
  ASSERT_NE(expected[u"Beta"], betaBefore) << "the deletion changed nothing";
  expected[u"Beta"] = betaBefore;
  const std::vector<std::u16string> names = SheetNames(h);
  ASSERT_EQ(d.FailuresSoFar(), 0);

  ASSERT_EQ(deletion->Undo(), base::NoError);
  EXPECT_EQ(d.FailuresSoFar(), 0);
  EXPECT_EQ(SheetNames(h), names);
  const std::map<std::u16string, std::string> undone = AllSheets(h);
  for (const auto& [name, state] : expected)
    EXPECT_EQ(undone.at(name), state) << "sheet " << Narrow(name);

  const std::string document = testing::DocumentState(h, 4, 12);
  ASSERT_EQ(deletion->Do(), base::NoError);
  ASSERT_EQ(deletion->Undo(), base::NoError);
  EXPECT_EQ(testing::DocumentState(h, 4, 12), document) << "redone and undone again";
}

INSTANTIATE_TEST_SUITE_P(Actions, DeletionUndoAfterSheetChanges,
                         ::testing::ValuesIn(WithEverySheetChange(kDeletions)), kCaseName);

// ------------------------------------------------------------ the sheet gone

// Beta deleted after the deletion of its rows: the undo has nowhere to put them back. It fails
// and changes nothing (selections neither); the deletion stays done, and once Beta's deletion is
// undone, its undo puts them back there.
TEST(DeletionUndoOfAGoneSheet, FailsAndChangesNothingUntilTheSheetIsBack) {
  ThreeSheets d;
  CDataHandler& h = d.H();
  // (Bringing a sheet back does not bring back its row properties: cells compared only.)
  const auto cellsOf = [&h](const char16_t* name) {
    const std::string state = SheetState(h, name);
    return state.substr(0, state.find("row "));
  };
  const std::string betaBefore = cellsOf(u"Beta");
  RefPtr<ISelection> selection;
  h.CreateSelection(0, &selection);
  selection->SetRange(0, {1, 0, 4, 2, 2}, nullptr);
  ActionHolder rows;
  ASSERT_EQ(h.DeleteCells(0, kShiftDown, {1, 0, 0, -1, 3}, &rows), base::ActionPending);
  ASSERT_EQ(rows->Do(), base::NoError);
  const std::string betaLeft = cellsOf(u"Beta");
  ActionHolder sheet;
  ASSERT_EQ(h.DeleteSheets(0, 1, 1, &sheet), base::ActionPending);
  ASSERT_EQ(sheet->Do(), base::NoError);
  h.WaitForQueuedChanges();
  ASSERT_EQ(d.FailuresSoFar(), 0);
  const std::string document = testing::DocumentState(h, 4, 12);

  ASSERT_EQ(rows->Undo(), base::NoError);
  EXPECT_EQ(d.FailuresSoFar(), 1) << "the undo is refused";
  EXPECT_EQ(testing::DocumentState(h, 4, 12), document);

  ASSERT_EQ(sheet->Undo(), base::NoError);
  h.WaitForQueuedChanges();
  EXPECT_EQ(cellsOf(u"Beta"), betaLeft);
  ASSERT_EQ(rows->Undo(), base::NoError) << "the refused undo left the deletion done";
  EXPECT_EQ(d.FailuresSoFar(), 0);
  EXPECT_EQ(cellsOf(u"Beta"), betaBefore);
}

// ------------------------------------------------------------ set since, outside the lines

struct SetSinceCase {
  const char* name;
  int32_t mode;
  CellRange range;            // on Beta
  int32_t propertyRowNow;     // the row given a property after the deletion
  int32_t propertyRowUndone;  // where the undo puts that row
  friend void PrintTo(const SetSinceCase& c, std::ostream* out) { *out << c.name; }
};

class DeletionUndoKeepsWhatWasSetSince : public ::testing::TestWithParam<SetSinceCase> {};

// After the deletion: a cell format at A9 and a note at B6 of Beta, a row property on a row the
// deletion did not take. The undo keeps the attributes where they are (a deletion moves no named
// attribute) and the row property with its row; the rest of Beta is as before the deletion.
TEST_P(DeletionUndoKeepsWhatWasSetSince, AttributesAndRowProperties) {
  const SetSinceCase& c = GetParam();
  ThreeSheets d;
  CDataHandler& h = d.H();
  ActionHolder deletion;
  ASSERT_EQ(h.DeleteCells(0, c.mode, c.range, &deletion), base::ActionPending);
  ASSERT_EQ(deletion->Do(), base::NoError);
  h.WaitForQueuedChanges();
  const CellRange format{1, 0, 8, 1, 1}, note{1, 1, 5, 1, 1};
  h.AddRangeAttributeText(0, &format, u"CellFormat", u"0.00", nullptr);
  h.AddRangeAttributeText(0, &note, u"Note", u"since", nullptr);
  SetRowProperty(h, 1, c.propertyRowNow, 777);
  h.WaitForQueuedChanges();

  ASSERT_EQ(deletion->Undo(), base::NoError);
  EXPECT_EQ(d.FailuresSoFar(), 0);
  {
    auto guard = h.GetConsistentAccessGuard();
    std::u16string shown;
    h.GetCellFormat(0, ActionCell("A9", 1), &shown);
    EXPECT_EQ(Narrow(shown), "0.00");
    AttributeList attributes;
    h.GetCellAttributes(0, ActionCell("B6", 1), &attributes);
    EXPECT_EQ(testing::ShowAttributes(attributes), " @Note=since");
    uint32_t value = 0;
    h.GetRowProperty(0, {1, kRowPropertyKind, c.propertyRowUndone}, &value);
    EXPECT_EQ(value, 777u);
    EXPECT_EQ(d.e.ShowHeld(*ActionCell("A1", 1)), "1");
    EXPECT_EQ(d.e.ShowHeld(*ActionCell("A3", 1)), "3");
  }
  uint32_t first = 0;
  h.GetRowProperty(0, {1, kRowPropertyKind, 0}, &first);
  EXPECT_EQ(first, 50u) << "the deleted rows' own properties come back";
}

const SetSinceCase kSetSinceCases[] = {
    {"rows", kShiftDown, {1, 0, 0, -1, 3}, 4, 7},
    {"block_up", kShiftDown, {1, 0, 0, 1, 2}, 4, 4},
    {"columns", kShiftRight, {1, 0, 0, 1, -1}, 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Actions, DeletionUndoKeepsWhatWasSetSince,
                         ::testing::ValuesIn(kSetSinceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the other cell actions

struct CellActionOnBeta {
  const char* name;
  // Makes the action (on Beta, sheet 1) into `action` and does it.
  std::function<void(CDataHandler&, ActionHolder&)> make;
};

void DoAction(ActionHolder& action, EErrorValue made) {
  ASSERT_EQ(made, base::ActionPending);
  ASSERT_EQ(action->Do(), base::NoError);
}

const CellActionOnBeta kCellActions[] = {
    {"clear",
     [](CDataHandler& h, ActionHolder& a) {
       DoAction(a, h.ClearCells(0, {1, 0, 0, 4, 5}, &a));
     }},
    {"snapshot_then_writes",
     [](CDataHandler& h, ActionHolder& a) {
       DoAction(a, h.TakeSnapShot(0, {1, 2, 0, 2, 5}, &a));
       h.SetNumber(0, ActionCell("D1", 1), 5, nullptr);
       h.SetString(0, ActionCell("C5", 1), u"written", nullptr);
       h.ClearCells(0, {1, 3, 4, 1, 1}, nullptr);
     }},
    {"paste",
     [](CDataHandler& h, ActionHolder& a) {
       ASSERT_EQ(h.CopyCells(0, {0, 0, 0, 2, 3}), base::NoError);
       DoAction(a, h.PasteCells(0, *ActionCell("A2", 1), &a));
     }},
};

// Beta as ThreeSheets makes it, with a formula reading Alpha (D1) and one reading Gamma (D5).
void AddCrossSheetFormulas(CDataHandler& h) {
  h.SetFormula(0, ActionCell("D1", 1), u"=Alpha!A2*2", nullptr);
  h.SetFormula(0, ActionCell("D5", 1), u"=Gamma!A1+C5", nullptr);
  h.WaitForQueuedChanges();
}

// One line of a sheet's state with the sheet numbers its formulas show ("$1!") renumbered from
// the sheets `then` to where the same names stand `now` ("$gone!" for a name gone).
std::string SheetsRenumberedInLine(const std::string& state,
                                   const std::vector<std::u16string>& then,
                                   const std::vector<std::u16string>& now) {
  std::string out;
  for (size_t at = 0; at < state.size();) {
    const size_t dollar = state.find('$', at);
    size_t end = dollar == std::string::npos ? state.size() : dollar + 1;
    while (end < state.size() && std::isdigit(static_cast<unsigned char>(state[end]))) ++end;
    if (dollar == std::string::npos || end == dollar + 1 || end >= state.size() ||
        state[end] != '!') {
      out += state.substr(at, end - at);
      at = end;
      continue;
    }
    out += state.substr(at, dollar + 1 - at);
    const size_t old = std::stoul(state.substr(dollar + 1, end - dollar - 1));
    const auto found = std::find(now.begin(), now.end(), then.at(old));
    out += found == now.end() ? "gone" : std::to_string(found - now.begin());
    at = end;
  }
  return out;
}

// A sheet's state so renumbered, line by line; a formula reading a sheet gone shows "=#REF!".
std::string SheetsRenumbered(const std::string& state, const std::vector<std::u16string>& then,
                             const std::vector<std::u16string>& now) {
  std::string lines;
  for (size_t at = 0; at < state.size();) {
    const size_t end = std::min(state.find('\n', at), state.size());
    const std::string line = SheetsRenumberedInLine(state.substr(at, end - at), then, now);
    if (line.find("$gone!") == std::string::npos) {
      lines += line;
    } else {
      lines += line.substr(0, line.find(' ')) + " text #REF! f =#REF!";
    }
    lines += "\n";
    at = end + 1;
  }
  return lines;
}

using CellActionCase = ThenSheetChange<CellActionOnBeta>;

class CellUndoAfterSheetChanges : public ::testing::TestWithParam<CellActionCase> {};

// Beta gets back every cell it had before the action, its formulas reading the same sheets as
// before; every other sheet keeps what it held before the undo.
TEST_P(CellUndoAfterSheetChanges, PutsBackOnItsOwnSheetOnly) {
  const CellActionCase& c = GetParam();
  ThreeSheets d;
  CDataHandler& h = d.H();
  AddCrossSheetFormulas(h);
  const std::string betaBefore = SheetState(h, u"Beta");
  const std::vector<std::u16string> namesBefore = SheetNames(h);
  ActionHolder action;
  c.action->make(h, action);
  ActionHolder later;
  c.change->apply(h, later);
  h.WaitForQueuedChanges();
  std::map<std::u16string, std::string> expected = AllSheets(h);
  const std::vector<std::u16string> names = SheetNames(h);
  ASSERT_NE(expected[u"Beta"], SheetsRenumbered(betaBefore, namesBefore, names))
      << "the action changed nothing";
  expected[u"Beta"] = SheetsRenumbered(betaBefore, namesBefore, names);
  ASSERT_EQ(d.FailuresSoFar(), 0);

  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_EQ(d.FailuresSoFar(), 0);
  EXPECT_EQ(SheetNames(h), names);
  const std::map<std::u16string, std::string> undone = AllSheets(h);
  for (const auto& [name, state] : expected)
    EXPECT_EQ(undone.at(name), state) << "sheet " << Narrow(name);
}

INSTANTIATE_TEST_SUITE_P(Actions, CellUndoAfterSheetChanges,
                         ::testing::ValuesIn(WithEverySheetChange(kCellActions)), kCaseName);

class CellUndoOfAGoneSheet : public ::testing::TestWithParam<const CellActionOnBeta*> {};

// Beta deleted after the action: its undo fails and changes nothing, the action stays done; once
// Beta's deletion is undone, its undo puts Beta's cells back.
TEST_P(CellUndoOfAGoneSheet, FailsAndChangesNothingUntilTheSheetIsBack) {
  ThreeSheets d;
  CDataHandler& h = d.H();
  AddCrossSheetFormulas(h);
  const auto cellsOf = [&h](const char16_t* name) {
    const std::string state = SheetState(h, name);
    return state.substr(0, state.find("row "));
  };
  const std::string betaBefore = cellsOf(u"Beta");
  ActionHolder action;
  GetParam()->make(h, action);
  const std::string betaDone = cellsOf(u"Beta");
  ActionHolder sheet;
  ASSERT_EQ(h.DeleteSheets(0, 1, 1, &sheet), base::ActionPending);
  ASSERT_EQ(sheet->Do(), base::NoError);
  h.WaitForQueuedChanges();
  ASSERT_EQ(d.FailuresSoFar(), 0);
  const std::string document = testing::DocumentState(h, 4, 12);

  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_GE(d.FailuresSoFar(), 1) << "the undo is refused";
  EXPECT_EQ(testing::DocumentState(h, 4, 12), document);

  ASSERT_EQ(sheet->Undo(), base::NoError);
  h.WaitForQueuedChanges();
  EXPECT_EQ(cellsOf(u"Beta"), betaDone);
  ASSERT_EQ(action->Undo(), base::NoError) << "the refused undo left the action done";
  EXPECT_EQ(d.FailuresSoFar(), 0);
  EXPECT_EQ(cellsOf(u"Beta"), betaBefore);
}

INSTANTIATE_TEST_SUITE_P(Actions, CellUndoOfAGoneSheet,
                         ::testing::Values(&kCellActions[0], &kCellActions[1], &kCellActions[2]),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace sheet::data_handler::deletion_undo_sheets
