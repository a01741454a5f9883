// Every action on the middle sheet of three (but a move of cells, which the worker does not
// apply, and named attributes, which stay at their sheet numbers when sheets move), done, undone
// and done again with other sheets inserted, deleted or moved in between: each step acts on the
// sheet the action was made on, wherever it stands now, and changes no other sheet; while that
// sheet is gone, each step fails (ChangeFailed) and changes nothing, and once the sheet is back the
// action is undone there.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "data_handler/changes/change_request.h"
#include "sheet/action_test_support.h"
#include "sheet/change_test_support.h"

namespace sheet::data_handler::action_sheets {
namespace {

using testing::ActionCell;
using testing::NoticeLog;
using testing::TestEngine;

// Alpha, Beta and Gamma, each with numbers in A1:E6 (sheet * 1000 + row * 10 + column).
struct ThreeSheets {
  ThreeSheets() : e(true, 3) {
    CDataHandler& h = *e.handler;
    const char16_t* names[] = {u"Alpha", u"Beta", u"Gamma"};
    for (int32_t s = 0; s < 3; ++s) {
      h.SetSheetName(0, s, names[s], nullptr);
      for (int32_t c = 0; c < 5; ++c)
        for (int32_t r = 0; r < 6; ++r) {
          const CellAddress cell{s, c, r};
          h.SetNumber(0, &cell, s * 1000 + r * 10 + c, nullptr);
        }
    }
    h.SetChangeCallback(notices.Callback());
    h.WaitForQueuedChanges();
  }
  CDataHandler& H() { return *e.handler; }
  int Failures() {
    H().WaitForQueuedChanges();
    int failures = 0;
    for (EChangeCode code : notices.TakeCodes()) failures += code == ChangeFailed;
    return failures;
  }
  // Each sheet's name, cells and cell attributes (A1:G12), by its place.
  std::vector<std::string> Sheets() {
    H().WaitForQueuedChanges();
    const std::string all = testing::DocumentState(H(), 7, 12);
    std::vector<std::string> out;
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      at = end == std::string::npos ? all.size() : end + 1;
      if (line.rfind("sheet ", 0) == 0) {
        out.push_back(line.substr(line.find(' ', 6) + 1) + "\n");
      } else if (!out.empty() && line.find(':') != std::string::npos &&
                 line.rfind("document", 0) != 0) {
        out.back() += line.substr(line.find(':') + 1) + "\n";
      }
    }
    return out;
  }

  TestEngine e;
  NoticeLog notices;
};

struct BetaAction {
  const char* name;
  // Makes the action on Beta (sheet 1) into the holder; answers what the call answered.
  std::function<EErrorValue(CDataHandler&, ActionHolder&)> make;
  bool redoChanges = true;  // a snapshot done again changes nothing
};

const BetaAction kActions[] = {
    {"insert_rows",
     [](CDataHandler& h, ActionHolder& a) {
       return h.InsertCells(0, kShiftDown, {1, 0, 1, -1, 2}, &a);
     }},
    {"insert_columns",
     [](CDataHandler& h, ActionHolder& a) {
       return h.InsertCells(0, kShiftRight, {1, 1, 0, 2, -1}, &a);
     }},
    {"insert_block",
     [](CDataHandler& h, ActionHolder& a) {
       return h.InsertCells(0, kShiftDown, {1, 0, 1, 2, 2}, &a);
     }},
    {"delete_rows",
     [](CDataHandler& h, ActionHolder& a) {
       return h.DeleteCells(0, kShiftDown, {1, 0, 0, -1, 2}, &a);
     }},
    {"delete_block",
     [](CDataHandler& h, ActionHolder& a) {
       return h.DeleteCells(0, kShiftRight, {1, 0, 0, 2, 2}, &a);
     }},
    {"clear",
     [](CDataHandler& h, ActionHolder& a) {
       return h.ClearCells(0, {1, 0, 0, 3, 3}, &a);
     }},
    {"paste",
     [](CDataHandler& h, ActionHolder& a) {
       EXPECT_EQ(h.CopyCells(0, {2, 3, 3, 2, 2}), base::NoError);
       return h.PasteCells(0, *ActionCell("A2", 1), &a);
     }},
    {"snapshot",
     [](CDataHandler& h, ActionHolder& a) {
       const EErrorValue made = h.TakeSnapShot(0, {1, 0, 0, 2, 2}, &a);
       if (made != base::ActionPending) return made;
       EXPECT_EQ(a->Do(), base::NoError);
       // Written after the snapshot, so that its undo has something to put back.
       h.SetNumber(0, ActionCell("A1", 1), 5, nullptr);
       h.ClearCells(0, {1, 1, 1, 1, 1}, nullptr);
       return base::ActionPending;
     },
     false},
    {"set_number",
     [](CDataHandler& h, ActionHolder& a) { return h.SetNumber(0, ActionCell("A1", 1), 777, &a); }},
    {"set_formula",
     [](CDataHandler& h, ActionHolder& a) {
       return h.SetFormula(0, ActionCell("B2", 1), u"=A1*2", &a);
     }},
    {"sheet_name",
     [](CDataHandler& h, ActionHolder& a) { return h.SetSheetName(0, 1, u"Renamed", &a); }},
};

struct SheetChange {
  const char* name;
  std::function<void(CDataHandler&)> apply;
  // Where Beta stands after it.
  size_t betaAt;
};

const SheetChange kSheetChanges[] = {
    {"sheet_inserted_in_front",
     [](CDataHandler& h) {
       h.InsertSheets(0, 0, 1, nullptr);
       h.SetSheetName(0, 0, u"New", nullptr);
     },
     2},
    {"front_sheet_deleted", [](CDataHandler& h) { h.DeleteSheets(0, 0, 1, nullptr); }, 0},
    {"beta_moved_last", [](CDataHandler& h) { h.MoveSheets(0, 1, 1, 2, nullptr); }, 2},
};

enum class EStep { Undo, Redo, SheetGone };

struct Case {
  const BetaAction* action;
  const SheetChange* change;  // none for SheetGone
  EStep step;
  std::string Name() const {
    const char* steps[] = {"undo", "redo", "beta_deleted"};
    std::string name = std::string(action->name) + "_" + steps[static_cast<int>(step)];
    if (change != nullptr) name += std::string("_after_") + change->name;
    return name;
  }
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.Name(); }
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const BetaAction& a : kActions) {
    for (const SheetChange& c : kSheetChanges) {
      cases.push_back({&a, &c, EStep::Undo});
      if (a.redoChanges) cases.push_back({&a, &c, EStep::Redo});
    }
    cases.push_back({&a, nullptr, EStep::SheetGone});
  }
  return cases;
}

// Does the action; its change must show on Beta.
void DoOnBeta(ThreeSheets& d, const BetaAction& a, ActionHolder& action) {
  const std::string before = d.Sheets().at(1);
  ASSERT_EQ(a.make(d.H(), action), base::ActionPending);
  if (std::string(a.name) != "snapshot") {
    ASSERT_EQ(action->Do(), base::NoError);
  }
  ASSERT_NE(d.Sheets().at(1), before) << "the action changed nothing";
  ASSERT_EQ(d.Failures(), 0);
}

class ActionOnItsSheet : public ::testing::TestWithParam<Case> {};

TEST_P(ActionOnItsSheet, WhereverOtherSheetsPutIt) {
  const Case& c = GetParam();
  ThreeSheets d;
  CDataHandler& h = d.H();
  const std::string betaBefore = d.Sheets().at(1);
  ActionHolder action;
  DoOnBeta(d, *c.action, action);
  const std::string betaDone = d.Sheets().at(1);

  if (c.step == EStep::Undo) {
    c.change->apply(h);
    std::vector<std::string> expected = d.Sheets();
    expected.at(c.change->betaAt) = betaBefore;
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(d.Failures(), 0);
    EXPECT_EQ(d.Sheets(), expected);
    return;
  }

  if (c.step == EStep::Redo) {
    ASSERT_EQ(action->Undo(), base::NoError);
    ASSERT_EQ(d.Sheets().at(1), betaBefore);
    c.change->apply(h);
    std::vector<std::string> expected = d.Sheets();
    expected.at(c.change->betaAt) = betaDone;
    ASSERT_EQ(action->Do(), base::NoError);
    EXPECT_EQ(d.Failures(), 0);
    EXPECT_EQ(d.Sheets(), expected) << "done again";
    expected.at(c.change->betaAt) = betaBefore;
    ASSERT_EQ(action->Undo(), base::NoError);
    EXPECT_EQ(d.Failures(), 0);
    EXPECT_EQ(d.Sheets(), expected) << "undone again";
    return;
  }

  // Beta deleted: undo and redo fail and change nothing, until Beta's deletion is undone.
  ActionHolder deletion;
  ASSERT_EQ(h.DeleteSheets(0, 1, 1, &deletion), base::ActionPending);
  ASSERT_EQ(deletion->Do(), base::NoError);
  const std::string document = testing::DocumentState(h, 7, 12);
  ASSERT_EQ(d.Failures(), 0);
  ASSERT_EQ(action->Undo(), base::NoError);
  EXPECT_GE(d.Failures(), 1) << "the undo is refused";
  EXPECT_EQ(testing::DocumentState(h, 7, 12), document);
  ASSERT_EQ(action->Do(), base::NoError);
  EXPECT_GE(d.Failures(), 1) << "the redo is refused";
  EXPECT_EQ(testing::DocumentState(h, 7, 12), document);
  ASSERT_EQ(deletion->Undo(), base::NoError);
  EXPECT_EQ(d.Failures(), 0);
  std::vector<std::string> expected = d.Sheets();
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[1], betaDone);
  expected[1] = betaBefore;
  ASSERT_EQ(action->Undo(), base::NoError) << "the refused steps left the action done";
  EXPECT_EQ(d.Failures(), 0);
  EXPECT_EQ(d.Sheets(), expected);
}

INSTANTIATE_TEST_SUITE_P(Actions, ActionOnItsSheet, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return info.param.Name(); });

// A sheet deleted by an action, brought back by its undo and deleted again by its redo after a
// sheet was inserted in front: the redo deletes that sheet, not the one at its old number; with
// the sheet gone meanwhile, the redo fails and changes nothing.
TEST(SheetDeletionRedo, DeletesItsOwnSheet) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "sheet gone" : "sheet inserted in front");
    ThreeSheets d;
    CDataHandler& h = d.H();
    const std::vector<std::string> before = d.Sheets();
    ActionHolder deletion;
    ASSERT_EQ(h.DeleteSheets(0, 1, 1, &deletion), base::ActionPending);
    ASSERT_EQ(deletion->Do(), base::NoError);
    ASSERT_EQ(deletion->Undo(), base::NoError);
    ASSERT_EQ(d.Sheets(), before);
    if (gone) {
      h.DeleteSheets(0, 1, 1, nullptr);
    } else {
      h.InsertSheets(0, 0, 1, nullptr);
      h.SetSheetName(0, 0, u"New", nullptr);
    }
    std::vector<std::string> expected = d.Sheets();
    if (!gone) expected.erase(expected.begin() + 2);
    ASSERT_EQ(d.Failures(), 0);
    ASSERT_EQ(deletion->Do(), base::NoError);
    EXPECT_EQ(d.Failures(), gone ? 1 : 0);
    EXPECT_EQ(d.Sheets(), expected);
  }
}

}  // namespace
}  // namespace sheet::data_handler::action_sheets

namespace sheet::data_handler::action_sheets {
namespace {

// A formula naming another sheet, cleared by an action, comes back by its undo after a sheet
// was inserted in front, with its text naming that sheet where it stands now: it reads that sheet
// only (no link is left of the text it had when it was backed up), so that writing what the old
// text named, once its own sheet is deleted, computes nothing there and adds no sheet.
TEST(RestoredFormulaAfterSheetChanges, KeepsNoLinkOfItsOldText) {
  ThreeSheets d;
  CDataHandler& h = d.H();
  h.SetFormula(0, ActionCell("B2", 2), u"=Alpha!A1+1", nullptr);
  ActionHolder clear;
  ASSERT_EQ(h.ClearCells(0, {2, 1, 1, 1, 1}, &clear), base::ActionPending);
  ASSERT_EQ(clear->Do(), base::NoError);
  h.InsertSheets(0, 0, 1, nullptr);
  h.SetSheetName(0, 0, u"New", nullptr);
  ASSERT_EQ(clear->Undo(), base::NoError);
  ASSERT_EQ(d.Failures(), 0);
  EXPECT_NE(d.Sheets().at(3).find("1:1 num3 1 f ="), std::string::npos) << d.Sheets().at(3);
  h.DeleteSheets(0, 3, 1, nullptr);
  h.SetNumber(0, ActionCell("A1", 0), 5, nullptr);
  h.SetNumber(0, ActionCell("A1", 1), 7, nullptr);
  const std::vector<std::string> sheets = d.Sheets();
  ASSERT_EQ(sheets.size(), 3u) << "the recalculation added a sheet";
  int32_t count = 0;
  h.GetSheetCount(0, &count);
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace sheet::data_handler::action_sheets
