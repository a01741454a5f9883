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
#include "sheet/committed_copy.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::action_sheets {
namespace {

using testing::ActionCell;
using testing::NoticeLog;
using testing::TestEngine;

// Alpha, Beta and Gamma, each with numbers in A1:E6 (sheet * 1000 + row * 10 + column).
struct ThreeSheets {
  ThreeSheets() : e(true, 3) {
    CDataHandler& h = *e.handler;
    h.GetMemoryHandler()->Storage().SetStorage(storage);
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
    // Written in full: what follows is in the journal only.
    EXPECT_EQ(h.Save(0), base::NoError);
    EXPECT_TRUE(storage->Commit());
    EXPECT_EQ(h.SaveChanges(true), base::NoError);
  }
  CDataHandler& H() { return *e.handler; }
  // What a fresh engine makes of the committed storage once this process ended: the replayed
  // document, or why the replay was refused.
  std::string Replayed() {
    H().WaitForQueuedChanges();
    H().GetMemoryHandler()->Storage().WriterPass();
    TestEngine fresh(true, 0);
    fresh.handler->GetMemoryHandler()->Storage().SetStorage(testing::CommittedCopy(*storage));
    std::string reason;
    const EErrorValue replayed = fresh.handler->ReplayActionJournal(&reason);
    if (replayed != base::NoError)
      return "replay status " + std::to_string(replayed) + ": " + reason;
    return testing::DocumentState(*fresh.handler, 7, 12);
  }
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

  base::RefPtr<storage::CMemoryBackingStorage> storage =
      base::MakeRef<storage::CMemoryBackingStorage>();
  TestEngine e;
  NoticeLog notices;
};

// A change made by an action of its own and done at once, so that the journal holds it.
void ByAction(const std::function<EErrorValue(ActionHolder*)>& make) {
  ActionHolder action;
  ASSERT_EQ(make(&action), base::ActionPending);
  ASSERT_EQ(action->Do(), base::NoError);
}

// At the end of a case: the journal, replayed on a fresh engine over the stored document, gives
// the host's document.
struct ReplayCheck {
  ThreeSheets& d;
  ~ReplayCheck() {
    if (::testing::Test::HasFatalFailure()) return;
    const std::string host = testing::DocumentState(d.H(), 7, 12);
    EXPECT_EQ(d.Replayed(), host) << "replayed";
  }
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
       ByAction([&](ActionHolder* a) { return h.SetNumber(0, ActionCell("A1", 1), 5, a); });
       ByAction([&](ActionHolder* a) { return h.ClearCells(0, {1, 1, 1, 1, 1}, a); });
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
       ByAction([&](ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
       ByAction([&](ActionHolder* a) { return h.SetSheetName(0, 0, u"New", a); });
     },
     2},
    {"front_sheet_deleted",
     [](CDataHandler& h) { ByAction([&](ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); }); },
     0},
    {"beta_moved_last",
     [](CDataHandler& h) {
       ByAction([&](ActionHolder* a) { return h.MoveSheets(0, 1, 1, 2, a); });
     },
     2},
};

enum class EStep { Undo, Redo, SheetGone };

struct Case {
  const BetaAction* action;
  const SheetChange* change;  // none for SheetGone
  EStep step;
  // Undo and redo made under the caller's own guard: the worker applies them, and journals
  // them, once the guard is released.
  bool guarded = false;
  std::string Name() const {
    const char* steps[] = {"undo", "redo", "beta_deleted"};
    std::string name = std::string(action->name) + "_" + steps[static_cast<int>(step)];
    if (change != nullptr) name += std::string("_after_") + change->name;
    if (guarded) name += "_under_guard";
    return name;
  }
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.Name(); }
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const BetaAction& a : kActions) {
    for (const SheetChange& c : kSheetChanges) {
      cases.push_back({&a, &c, EStep::Undo});
      cases.push_back({&a, &c, EStep::Undo, true});
      if (a.redoChanges) cases.push_back({&a, &c, EStep::Redo});
    }
    cases.push_back({&a, nullptr, EStep::SheetGone});
    cases.push_back({&a, nullptr, EStep::SheetGone, true});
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

// Undo or Do of the action, under the caller's own guard when the case asks for it.
EErrorValue Step(CDataHandler& h, ActionHolder& action, bool undo, bool guarded) {
  if (!guarded) return undo ? action->Undo() : action->Do();
  auto guard = h.GetConsistentAccessGuard();
  return undo ? action->Undo() : action->Do();
}

class ActionOnItsSheet : public ::testing::TestWithParam<Case> {};

TEST_P(ActionOnItsSheet, WhereverOtherSheetsPutIt) {
  const Case& c = GetParam();
  ThreeSheets d;
  const ReplayCheck replay{d};
  CDataHandler& h = d.H();
  const std::string betaBefore = d.Sheets().at(1);
  ActionHolder action;
  DoOnBeta(d, *c.action, action);
  const std::string betaDone = d.Sheets().at(1);

  if (c.step == EStep::Undo) {
    c.change->apply(h);
    std::vector<std::string> expected = d.Sheets();
    expected.at(c.change->betaAt) = betaBefore;
    ASSERT_EQ(Step(h, action, true, c.guarded), base::NoError);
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
  ASSERT_EQ(Step(h, action, true, c.guarded), base::NoError);
  EXPECT_GE(d.Failures(), 1) << "the undo is refused";
  EXPECT_EQ(testing::DocumentState(h, 7, 12), document);
  ASSERT_EQ(Step(h, action, false, c.guarded), base::NoError);
  EXPECT_GE(d.Failures(), 1) << "the redo is refused";
  EXPECT_EQ(testing::DocumentState(h, 7, 12), document);
  ASSERT_EQ(deletion->Undo(), base::NoError);
  EXPECT_EQ(d.Failures(), 0);
  std::vector<std::string> expected = d.Sheets();
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[1], betaDone);
  expected[1] = betaBefore;
  ASSERT_EQ(Step(h, action, true, c.guarded), base::NoError)
      << "the refused steps left the action done";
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
    const ReplayCheck replay{d};
    CDataHandler& h = d.H();
    const std::vector<std::string> before = d.Sheets();
    ActionHolder deletion;
    ASSERT_EQ(h.DeleteSheets(0, 1, 1, &deletion), base::ActionPending);
    ASSERT_EQ(deletion->Do(), base::NoError);
    ASSERT_EQ(deletion->Undo(), base::NoError);
    ASSERT_EQ(d.Sheets(), before);
    if (gone) {
      ByAction([&](ActionHolder* a) { return h.DeleteSheets(0, 1, 1, a); });
    } else {
      ByAction([&](ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
      ByAction([&](ActionHolder* a) { return h.SetSheetName(0, 0, u"New", a); });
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
  const ReplayCheck replay{d};
  CDataHandler& h = d.H();
  ByAction(
      [&](ActionHolder* a) { return h.SetFormula(0, ActionCell("B2", 2), u"=Alpha!A1+1", a); });
  ActionHolder clear;
  ASSERT_EQ(h.ClearCells(0, {2, 1, 1, 1, 1}, &clear), base::ActionPending);
  ASSERT_EQ(clear->Do(), base::NoError);
  ByAction([&](ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
  ByAction([&](ActionHolder* a) { return h.SetSheetName(0, 0, u"New", a); });
  ASSERT_EQ(clear->Undo(), base::NoError);
  ASSERT_EQ(d.Failures(), 0);
  EXPECT_NE(d.Sheets().at(3).find("1:1 num3 1 f ="), std::string::npos) << d.Sheets().at(3);
  ByAction([&](ActionHolder* a) { return h.DeleteSheets(0, 3, 1, a); });
  ByAction([&](ActionHolder* a) { return h.SetNumber(0, ActionCell("A1", 0), 5, a); });
  ByAction([&](ActionHolder* a) { return h.SetNumber(0, ActionCell("A1", 1), 7, a); });
  const std::vector<std::string> sheets = d.Sheets();
  ASSERT_EQ(sheets.size(), 3u) << "the recalculation added a sheet";
  int32_t count = 0;
  h.GetSheetCount(0, &count);
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace sheet::data_handler::action_sheets

namespace sheet::data_handler::action_sheets {
namespace {

// An insertion of a sheet before Beta, or a move of Beta last, by an action; then another sheet
// inserted in front, the front sheet deleted, or the action's sheet moved or deleted. The undo of
// the insertion deletes the sheet it inserted, the undo of the move moves Beta back to its place,
// and a redo inserts again at the insertion's place or moves Beta to the move's place, wherever
// those sheets stand; while the sheet is gone, undo and redo fail and change nothing.
enum class ESheetAction { Insert, Move };
enum class EThen { InsertFront, DeleteFront, MoveItsSheetFirst, DeleteItsSheet };

struct SheetActionCase {
  ESheetAction action;
  EThen then;
  bool redo;  // done, undone, the change, then done and undone again
  // The steps after the change made under the caller's own guard.
  bool guarded = false;
  std::string Name() const {
    const char* actions[] = {"insert_sheet", "move_beta_last"};
    const char* thens[] = {"sheet_inserted_in_front", "front_sheet_deleted",
                           "its_sheet_moved_first", "its_sheet_deleted"};
    return std::string(actions[static_cast<int>(action)]) +
           (redo ? "_redo_after_" : "_undo_after_") + thens[static_cast<int>(then)] +
           (guarded ? "_under_guard" : "");
  }
  friend void PrintTo(const SheetActionCase& c, std::ostream* out) { *out << c.Name(); }
};

std::vector<SheetActionCase> SheetActionCases() {
  std::vector<SheetActionCase> cases;
  for (const ESheetAction a : {ESheetAction::Insert, ESheetAction::Move})
    for (const EThen t :
         {EThen::InsertFront, EThen::DeleteFront, EThen::MoveItsSheetFirst, EThen::DeleteItsSheet})
      for (const bool redo : {false, true})
        // A redone insertion inserts a sheet of its own again: none to delete before.
        if (!(redo && a == ESheetAction::Insert && t == EThen::DeleteItsSheet))
          for (const bool guarded : {false, true}) cases.push_back({a, t, redo, guarded});
  return cases;
}

class SheetActionOnItsSheets : public ::testing::TestWithParam<SheetActionCase> {};

TEST_P(SheetActionOnItsSheets, WhereverOtherSheetsPutThem) {
  const SheetActionCase& c = GetParam();
  ThreeSheets d;
  const ReplayCheck replay{d};
  CDataHandler& h = d.H();
  const bool insert = c.action == ESheetAction::Insert;
  // The sheet the action inserts or moves, by its name line.
  const std::string own = insert ? "New\n" : d.Sheets().at(1);
  const auto placeOfOwn = [&](const std::vector<std::string>& sheets) -> size_t {
    for (size_t i = 0; i < sheets.size(); ++i)
      if (sheets[i].rfind(own, 0) == 0) return i;
    return sheets.size();
  };
  ActionHolder action;
  if (insert) {
    ASSERT_EQ(h.InsertSheets(0, 1, 1, &action), base::ActionPending);
  } else {
    ASSERT_EQ(h.MoveSheets(0, 1, 1, 2, &action), base::ActionPending);
  }
  const auto doIt = [&] {
    ASSERT_EQ(action->Do(), base::NoError);
    if (insert) ByAction([&](ActionHolder* a) { return h.SetSheetName(0, 1, u"New", a); });
  };
  doIt();
  ASSERT_EQ(d.Failures(), 0);
  if (c.redo) {
    ASSERT_EQ(action->Undo(), base::NoError);
    ASSERT_EQ(d.Failures(), 0);
  }
  // The other change, by an action of its own where it is undone below.
  ActionHolder deletion;
  switch (c.then) {
    case EThen::InsertFront:
      ByAction([&](ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
      ByAction([&](ActionHolder* a) { return h.SetSheetName(0, 0, u"Front", a); });
      break;
    case EThen::DeleteFront:
      ByAction([&](ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); });
      break;
    case EThen::MoveItsSheetFirst:
      if (c.redo && insert) {
        ByAction([&](ActionHolder* a) {
          return h.MoveSheets(0, 2, 1, 0, a);
        });  // Gamma first: the inserted sheet is gone
      } else {
        const size_t at = placeOfOwn(d.Sheets());
        ByAction(
            [&](ActionHolder* a) { return h.MoveSheets(0, static_cast<int32_t>(at), 1, 0, a); });
      }
      break;
    case EThen::DeleteItsSheet: {
      const size_t at = placeOfOwn(d.Sheets());
      ASSERT_LT(at, d.Sheets().size());
      ASSERT_EQ(h.DeleteSheets(0, static_cast<int32_t>(at), 1, &deletion), base::ActionPending);
      ASSERT_EQ(deletion->Do(), base::NoError);
      break;
    }
  }
  ASSERT_EQ(d.Failures(), 0);

  if (c.redo) {
    // Done again: an insertion inserts at its place (a place, not a sheet); a move moves Beta
    // to its target place from wherever Beta stands, or fails while Beta is gone.
    std::vector<std::string> expected = d.Sheets();
    const size_t at = placeOfOwn(expected);
    const bool gone = !insert && at == expected.size();
    if (insert) {
      expected.insert(expected.begin() + 1, own);
    } else if (!gone) {
      const std::string moved = expected[at];
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
      expected.insert(expected.begin() + std::min<size_t>(2, expected.size()), moved);
    }
    ASSERT_EQ(Step(h, action, false, c.guarded), base::NoError);
    if (insert) ByAction([&](ActionHolder* a) { return h.SetSheetName(0, 1, u"New", a); });
    EXPECT_EQ(d.Failures(), gone ? 1 : 0);
    EXPECT_EQ(d.Sheets(), expected) << "done again";
    if (gone) return;
  }

  // Undone: the inserted sheet deleted, or Beta moved back to its place, wherever it stands; while
  // it is gone, refused.
  std::vector<std::string> expected = d.Sheets();
  const size_t at = placeOfOwn(expected);
  const bool gone = at == expected.size();
  if (!gone) {
    const std::string sheet = expected[at];
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
    if (!insert) expected.insert(expected.begin() + std::min<size_t>(1, expected.size()), sheet);
  }
  ASSERT_EQ(Step(h, action, true, c.guarded), base::NoError);
  EXPECT_EQ(d.Failures(), gone ? 1 : 0);
  EXPECT_EQ(d.Sheets(), expected) << "undone";
  if (!gone || !deletion) return;
  // Its sheet back, the undo applies there.
  ASSERT_EQ(deletion->Undo(), base::NoError);
  ASSERT_EQ(d.Failures(), 0);
  expected = d.Sheets();
  const size_t back = placeOfOwn(expected);
  ASSERT_LT(back, expected.size());
  const std::string sheet = expected[back];
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(back));
  if (!insert) expected.insert(expected.begin() + 1, sheet);
  ASSERT_EQ(Step(h, action, true, c.guarded), base::NoError);
  EXPECT_EQ(d.Failures(), 0);
  EXPECT_EQ(d.Sheets(), expected) << "undone once its sheet is back";
}

INSTANTIATE_TEST_SUITE_P(SheetActions, SheetActionOnItsSheets,
                         ::testing::ValuesIn(SheetActionCases()),
                         [](const auto& info) { return info.param.Name(); });

}  // namespace
}  // namespace sheet::data_handler::action_sheets
