// The stored journal follows what the host did with its actions: one never done leaves nothing
// to replay, and undo and redo replay as they happened, in order with everything else, with
// writer passes and full writes between. A fresh engine that replays the stored journal over
// the stored content gets the host's document, also where an action that restores a backup is
// undone or done again after a full write that holds its change (the journal then holds what
// the undo left).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
#include "sheet/committed_copy.h"
#include "sheet/engine_test_support.h"
#include "sheet/seed_list.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::replay_session {
namespace {

using base::NoError;
using storage::CMemoryBackingStorage;
using storage::EStorageStream;
using testing::ActionCell;

using testing::At;
using testing::DocumentState;
using testing::TestEngine;

using MakeAction = std::function<EErrorValue(CDataHandler&, ActionHolder*)>;

// A host with a backing storage, its document written in full and committed.
class StoredDocumentHost {
 public:
  // Members are built before this body runs, so the engine already exists when it gets its
  // storage. The cases write cells only after this, so that the first full write finds somewhere
  // to go.
  StoredDocumentHost() { Memory().Storage().SetStorage(storage_); }

  storage::CMemoryHandler& Memory() { return *host_.handler->GetMemoryHandler(); }
  CDataHandler& H() { return *host_.handler; }
  TestEngine& Engine() { return host_; }

  // The three calls have to keep this order: Save writes the content out, the storage then commits
  // or discards it, and SaveChanges tells the engine which of the two happened, with the same
  // flag. A failing ASSERT leaves only this function, so callers that must stop test
  // HasFatalFailure themselves.
  void FullWrite(bool commit) {
    ASSERT_EQ(H().Save(0), NoError);
    if (commit) {
      ASSERT_TRUE(storage_->Commit());
    } else {
      storage_->Discard();
    }
    ASSERT_EQ(H().SaveChanges(commit), NoError);
  }
  void WriterPass() { Memory().Storage().WriterPass(); }

  // What a fresh process finds once this one ended (after a last writer pass): the committed
  // streams; replayed on a fresh engine, the document or why the replay was refused.
  std::string ReplayedAfterProcessEnds(EErrorValue* status = nullptr) {
    WriterPass();
    // The fresh engine gets a storage object of its own instead of storage_, because the random
    // session calls this in the middle of a run and its host goes on writing to storage_
    // afterwards.
    auto found = testing::CommittedCopy(*storage_);
    TestEngine fresh(true, 0);
    fresh.handler->GetMemoryHandler()->Storage().SetStorage(found);
    std::string reason;
    const EErrorValue replayed = fresh.handler->ReplayActionJournal(&reason);
    // The status is handed out on its own because the returned string carries either a document or
    // a refusal. A caller that compares only strings still notices a refusal, since its text
    // differs from the host's document and shows the reason in the failure message.
    if (status != nullptr) *status = replayed;
    if (replayed != NoError) return "replay status " + std::to_string(replayed) + ": " + reason;
    return DocumentState(*fresh.handler);
  }

 private:
  // Declared before host_, so it is destroyed after the engine that writes to it.
  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine host_{true, 1};
};

// A1:A5 = 1..5 and B1 =SUM(A1:A5), written in full; then the steps of a case: actions built,
// done, undone and done again, writer passes between. The replayed document is the host's.
TEST(UndoRedoReplayTest, ReplayGivesTheHostsDocumentAfterUndoRedoAndActionsNeverDone) {
  // A range reads sheet, column, row, number of columns, number of rows, counted from 0, and -1
  // takes the full extent. {0, 0, 1, -1, 1} is thus the whole of row 2 on the first sheet. The
  // second argument of DeleteCells and InsertCells is the direction: 1 works along rows, 0 along
  // columns.
  const MakeAction deleteRow2 = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, 1, {0, 0, 1, -1, 1}, a);
  };
  const MakeAction setA2 = [](CDataHandler& h, ActionHolder* a) {
    return h.SetNumber(0, ActionCell("A2"), 20, a);
  };
  const MakeAction setA3 = [](CDataHandler& h, ActionHolder* a) {
    return h.SetNumber(0, ActionCell("A3"), 7, a);
  };
  const MakeAction clearA1A2 = [](CDataHandler& h, ActionHolder* a) {
    return h.ClearCells(0, {0, 0, 0, 1, 2}, a);
  };
  // Inserts one sheet at position 0, so the sheet with the numbers moves from index 0 to index 1.
  // The cases at the end of the table rely on this to have an earlier action undone on a sheet
  // that has moved.
  const MakeAction insertSheet = [](CDataHandler& h, ActionHolder* a) {
    return h.InsertSheets(0, 0, 1, a);
  };
  const MakeAction deleteSheet = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteSheets(0, 0, 1, a);
  };
  const MakeAction insertRow2 = [](CDataHandler& h, ActionHolder* a) {
    return h.InsertCells(0, 1, {0, 0, 1, -1, 1}, a);
  };
  const MakeAction deleteColumnA = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, 0, {0, 0, 0, 1, -1}, a);
  };
  // {0, 0, 1, 1, 2} is A2:A3. The direction is the same 1 as for a row deletion, but with a width
  // of 1 instead of -1 only column A closes up; column B with the sum stays where it is.
  const MakeAction deleteA2Up = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, 1, {0, 0, 1, 1, 2}, a);
  };
  // The lambda below passes the address of this range without capturing it, which static storage
  // allows. The range also outlives every action made with it.
  static const CellRange a1a3{0, 0, 0, 1, 3};
  const MakeAction formatA1A3 = [](CDataHandler& h, ActionHolder* a) {
    return h.AddRangeAttributeText(0, &a1a3, u"fmt", u"bold", a);
  };
  const MakeAction snapshotA1B2 = [](CDataHandler& h, ActionHolder* a) {
    return h.TakeSnapShot(0, {0, 0, 0, 2, 2}, a);
  };
  // Steps: 'b' builds the next action, 'd' does the last built, 'u' undoes it, 'p' a writer
  // pass, 'w' a full write committed, 'x' one discarded, 'U' undoes the first action built.
  // Actions are taken from `actions` in order.
  struct Case {
    const char* name;
    std::vector<MakeAction> actions;
    const char* steps;
  };
  // A 'd' after a 'u' is a redo, as both call Do on the same action. Traced for {deleteRow2,
  // insertSheet} with "bdbdpU": the deletion is built and done, the second 'b' moves it to `kept`,
  // the insertion is built and done, a writer pass runs, and 'U' undoes the deletion while the
  // inserted sheet still stands in front of its own.
  const Case cases[] = {
      {"row deleted, undone", {deleteRow2}, "bdup"},
      {"row deletion never done", {deleteRow2}, "bp"},
      {"row deleted, written, undone", {deleteRow2}, "bdpu"},
      {"row deleted, undone, redone, undone", {deleteRow2}, "bdudpu"},
      {"number set, undone", {setA2}, "bdpu"},
      {"number set, undone, redone, undone", {setA2}, "bdudu"},
      {"row deleted and undone, then a number set", {deleteRow2, setA3}, "bdupbd"},
      {"number set, then a row deleted and undone", {setA3, deleteRow2}, "bdbdpu"},
      {"cells cleared, undone", {clearA1A2}, "bdpu"},
      {"sheet inserted, undone, redone, undone", {insertSheet}, "bdudpu"},
      {"sheet insertion never done, row deletion undone", {insertSheet, deleteRow2}, "bbdu"},
      // Undone or done again after a full write that holds the action's change.
      {"row deleted, full write, undone", {deleteRow2}, "bdwpu"},
      {"row deleted, full write, undone, redone", {deleteRow2}, "bdwud"},
      {"row deleted, full write, undone, redone, undone", {deleteRow2}, "bdwpudpu"},
      {"row deleted, undone, full write, redone, undone", {deleteRow2}, "bduwdu"},
      {"row deleted, full write discarded, undone", {deleteRow2}, "bdxu"},
      {"number set, row deleted, full write, undone", {setA3, deleteRow2}, "bdbdwu"},
      {"row deleted, full write, number set, undone", {deleteRow2, setA3}, "bdwbdpu"},
      {"row inserted, full write, undone", {insertRow2}, "bdwu"},
      {"column deleted, full write, undone", {deleteColumnA}, "bdwu"},
      {"block deleted up, full write, undone", {deleteA2Up}, "bdwpu"},
      {"cells cleared, full write, undone", {clearA1A2}, "bdwu"},
      {"cells cleared, full write, undone, redone", {clearA1A2}, "bdwud"},
      {"sheet deleted, full write, undone", {deleteSheet}, "bdwu"},
      {"sheet inserted, sheet deleted, full write, undone", {insertSheet, deleteSheet}, "bdbdwu"},
      {"format added, full write, undone", {formatA1A3}, "bdwu"},
      {"format added, full write, row deleted, undone", {formatA1A3, deleteRow2}, "bdwbdpu"},
      {"snapshot, full write, undone", {snapshotA1B2}, "bdwu"},
      // The deletion's sheet stands elsewhere when it is undone.
      {"row deleted, sheet inserted in front, deletion undone",
       {deleteRow2, insertSheet},
       "bdbdpU"},
      {"row deleted, full write, sheet inserted in front, deletion undone",
       {deleteRow2, insertSheet},
       "bdwbdpU"},
      {"row deleted, sheet inserted in front, full write, deletion undone",
       {deleteRow2, insertSheet},
       "bdbdwU"},
      {"cells cleared, full write, sheet inserted in front, clear undone",
       {clearA1A2, insertSheet},
       "bdwbdpU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredDocumentHost host;
    for (int32_t row = 0; row < 5; ++row) host.Engine().Number({0, 0, row}, row + 1);
    host.Engine().Formula(At("B1"), u"=SUM(A1:A5)");
    // The setup cells are written without an action, so this committed full write is what brings
    // them into a replay. The journal of the case then starts on top of it.
    host.FullWrite(true);
    size_t next = 0;
    // `action` is the action built last, the one 'd' and 'u' work on. `kept` holds the earlier
    // ones in the order they were built.
    ActionHolder action;
    std::vector<ActionHolder> kept;
    for (const char* step = c.steps; *step != 0; ++step) {
      switch (*step) {
        case 'b':
          // Keeps the earlier action before the build below puts a new one into `action`. An
          // action that was built but not done ends up here too, as in "bbdu", where the sheet
          // insertion is built and left alone.
          if (action) kept.push_back(action);
          // Building returns ActionPending instead of NoError: the change is described but not
          // made until Do. Each 'b' takes one entry of `actions`, and at() throws if the steps ask
          // for more than the case lists.
          ASSERT_EQ(c.actions.at(next++)(host.H(), &action), base::ActionPending);
          break;
        case 'd':
          ASSERT_EQ(action->Do(), NoError);
          break;
        case 'u':
          ASSERT_EQ(action->Undo(), NoError);
          break;
        case 'U':
          // While only one action has been built, `kept` is empty and the first action is still in
          // `action`.
          ASSERT_EQ((kept.empty() ? action : kept.front())->Undo(), NoError);
          break;
        case 'p':
          host.WriterPass();
          break;
        case 'w':
        case 'x':
          host.FullWrite(*step == 'w');
          break;
      }
    }
    // The host's document is read before the replay helper runs its last writer pass, so the text
    // compared is the one the steps themselves left.
    const std::string hosts = DocumentState(host.H());
    EXPECT_EQ(host.ReplayedAfterProcessEnds(), hosts);
    // The comparison above would also pass if host and replay were wrong in the same way. For two
    // cases the result is therefore checked against known values: with row 2 back, A2 is 2 and B1
    // is 1 + 2 + 3 + 4 + 5 = 15.
    if (std::string(c.name) == "row deleted, undone" ||
        std::string(c.name) == "row deleted, full write, undone") {
      EXPECT_EQ(host.Engine().Show(At("A2")), "2");
      EXPECT_EQ(host.Engine().Show(At("B1")), "15");
    }
  }
}

// The lines of a document state that only one of two has ("-" replayed, "+" the host's).
std::string LinesThatDiffer(const std::string& replayed, const std::string& hosts) {
  // A multiset keeps repeated lines, so a line that one side has twice and the other once counts
  // as a difference. Sorting drops the order of the lines: two texts with the same lines in
  // another order give an empty result.
  const auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const std::multiset<std::string> a = lines(replayed), b = lines(hosts);
  std::string out;
  // Goes through every occurrence, so a line that differs in number is printed as often as this
  // side has it: twice in `a` and once in `b` gives two "-" lines. If the replay was refused, its
  // message appears with "-" and the host's lines with "+".
  for (const std::string& line : a)
    if (a.count(line) > b.count(line)) out += "-" + line + "\n";
  for (const std::string& line : b)
    if (b.count(line) > a.count(line)) out += "+" + line + "\n";
  return out;
}

// Three sheets Alpha, Beta, Gamma holding A1:E6, written in full; then a case's steps. The
// replayed document is the host's, or the replay is refused before it changes anything.
class ThreeSheetHost : public StoredDocumentHost {
 public:
  // The engine starts with one sheet; two more go in at position 1, behind it. Each value tells
  // where its cell first stood: 100 * sheet + 10 * column + row, so Beta!C4 holds 100 + 20 + 3 =
  // 123 and a cell that turns up in the wrong place can be traced back from its number.
  ThreeSheetHost() {
    H().InsertSheets(0, 1, 2, nullptr);
    const char16_t* names[] = {u"Alpha", u"Beta", u"Gamma"};
    for (int32_t s = 0; s < 3; ++s) {
      H().SetSheetName(0, s, names[s], nullptr);
      for (int32_t c = 0; c < 5; ++c)
        for (int32_t r = 0; r < 6; ++r) Engine().Number({s, c, r}, 100 * s + 10 * c + r);
    }
    // All of the setup above is done without actions, so it has to be committed here to be part of
    // what a replay starts from.
    FullWrite(true);
  }
  // Builds an action with `make` and does it; kept for later undos and redos.
  ActionHolder& Act(const MakeAction& make) {
    // The element is created first, so that `make` writes the action straight into its final
    // place. The returned reference stays good while later calls add more actions, because a deque
    // does not move its elements when it grows at the end. The cases depend on that when they undo
    // an early action after several others.
    actions_.emplace_back();
    EXPECT_EQ(make(H(), &actions_.back()), base::ActionPending);
    // NoError here does not yet mean that the change was made: the worker can still refuse it, as
    // it does for one of the cell moves below, and that shows only when the action is undone.
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(actions_.back()->Do(), NoError);
    return actions_.back();
  }
  ActionHolder& Action(size_t i) { return actions_.at(i); }

 private:
  std::deque<ActionHolder> actions_;
};

TEST(UndoRedoReplayTest, MovesPastesAndUndosAfterSheetChangesReplayAsTheHostsDocument) {
  using Steps = std::function<void(ThreeSheetHost&)>;
  // Takes the sheet first, so that a step reads in the order of the notation Beta!D8. The sheet is
  // an index at the time of the step: once a sheet in front is deleted or inserted, the same sheet
  // needs another number.
  const auto cell = [](int32_t sheet, const char* a1) { return ActionCell(a1, sheet); };
  struct Case {
    const char* name;
    Steps steps;
  };
  const Case cases[] = {
      {"Beta moved last by an action, then Beta!A1 = 777 by an action",
       [&](ThreeSheetHost& host) {
         // Moves one sheet from index 1 to index 2, which leaves the order Alpha, Gamma, Beta. The
         // next step therefore addresses Beta as sheet 2. A replay that lost the move would put
         // 777 into Gamma instead.
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.MoveSheets(0, 1, 1, 2, a); });
         host.Act([&](CDataHandler& h, ActionHolder* a) {
           return h.SetNumber(0, cell(2, "A1"), 777, a);
         });
       }},
      {"Beta moved last by an action, undone, redone, written, undone",
       [&](ThreeSheetHost& host) {
         ActionHolder& move =
             host.Act([](CDataHandler& h, ActionHolder* a) { return h.MoveSheets(0, 1, 1, 2, a); });
         ASSERT_EQ(move->Undo(), NoError);
         ASSERT_EQ(move->Do(), NoError);
         // From here the committed content already has the sheets in the moved order, so the undo
         // below must reach the replay as a change on top of it and not as the removal of an
         // earlier record.
         host.FullWrite(true);
         ASSERT_EQ(move->Undo(), NoError);
       }},
      {"cells moved by an action, then written over",
       [&](ThreeSheetHost& host) {
         host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.MoveCells(0, 1, {1, 0, 0, 2, 2}, At("D8", 1), a);
         });
         // The number goes to the corner cell of the move's target, so the result also depends on
         // the two being replayed in the order in which they were done.
         host.Act(
             [&](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, cell(1, "D8"), 5, a); });
       }},
      {"cells moved by an action (which the worker refuses), its undo refused too",
       [&](ThreeSheetHost& host) {
         ActionHolder& move = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.MoveCells(0, 0, {1, 1, 1, 2, 3}, At("D8", 1), a);
         });
         host.FullWrite(true);
         // ActionPending is the expected answer here: the worker refused the move, so there is no
         // change to take back. The number written next lies in B2:C4, the block the move was to
         // take away, and has to arrive there in the replay as well.
         ASSERT_EQ(move->Undo(), base::ActionPending);
         host.Act(
             [&](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, cell(1, "B2"), 6, a); });
       }},
      {"Alpha!A1:B2 pasted on Beta!C3 by an action, undone, redone",
       [&](ThreeSheetHost& host) {
         // The copied block holds 0 and 10 in its first row, 1 and 11 in its second. Pasted at
         // Beta!C3 it covers C3:D4, which held 122, 132, 123 and 133; the undo has to bring those
         // four back and the redo has to cover them again.
         ASSERT_EQ(host.H().CopyCells(0, {0, 0, 0, 2, 2}), NoError);
         ActionHolder& paste = host.Act(
             [](CDataHandler& h, ActionHolder* a) { return h.PasteCells(0, At("C3", 1), a); });
         // Puts a writer pass between the paste and its undo, so that the two need not reach the
         // storage together.
         host.WriterPass();
         ASSERT_EQ(paste->Undo(), NoError);
         ASSERT_EQ(paste->Do(), NoError);
       }},
      {"a paste, full write, undone",
       [&](ThreeSheetHost& host) {
         ASSERT_EQ(host.H().CopyCells(0, {0, 0, 0, 2, 2}), NoError);
         ActionHolder& paste = host.Act(
             [](CDataHandler& h, ActionHolder* a) { return h.PasteCells(0, At("C3", 1), a); });
         host.FullWrite(true);
         ASSERT_EQ(paste->Undo(), NoError);
       }},
      {"column of sheet 2 deleted, sheet 0 deleted, full write, 77 at B5 of sheet 1, column "
       "inserted at B, deletion undone",
       [&](ThreeSheetHost& host) {
         // Column B of Gamma, which is sheet 2 at this point. Deleting sheet 0 makes Gamma sheet
         // 1, so 77 goes to Gamma!B5 and the inserted column pushes it on to C5. The undo at the
         // end has to find its sheet at index 1, although the action was made for index 2.
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {2, 1, 0, 1, -1}, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); });
         host.FullWrite(true);
         host.Act([&](CDataHandler& h, ActionHolder* a) {
           return h.SetNumber(0, cell(1, "B5"), 77, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.InsertCells(0, 0, {1, 1, 0, 1, -1}, a);
         });
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      {"the same with the full write discarded",
       [&](ThreeSheetHost& host) {
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {2, 1, 0, 1, -1}, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); });
         // Discarding leaves the committed content of the constructor in place. The replay
         // therefore starts with three sheets and column B still there, and the deletion and all
         // that follows have to come from the journal.
         host.FullWrite(false);
         host.Act([&](CDataHandler& h, ActionHolder* a) {
           return h.SetNumber(0, cell(1, "B5"), 77, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.InsertCells(0, 0, {1, 1, 0, 1, -1}, a);
         });
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      {"column of sheet 2 deleted, sheet 0 deleted, full write, 77 at B5 of sheet 1 and a column "
       "inserted at B without actions, deletion undone",
       [&](ThreeSheetHost& host) {
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {2, 1, 0, 1, -1}, a);
         });
         host.H().DeleteSheets(0, 0, 1, nullptr);
         host.FullWrite(true);
         // The number and the column come in without an action, and no full write follows them.
         // The undo is the only action after the committed write, and the replayed document must
         // still equal the host's.
         host.H().SetNumber(0, cell(1, "B5"), 77, nullptr);
         host.H().InsertCells(0, 0, {1, 1, 0, 1, -1}, nullptr);
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      {"column of sheet 2 deleted, sheet 0 deleted by an action, full write, 77 at B5 of sheet 1 "
       "and a column inserted at B, deletion undone",
       [&](ThreeSheetHost& host) {
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {2, 1, 0, 1, -1}, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); });
         host.FullWrite(true);
         host.H().SetNumber(0, cell(1, "B5"), 77, nullptr);
         host.H().InsertCells(0, 0, {1, 1, 0, 1, -1}, nullptr);
         // Unlike in the case before, this second full write commits the number and the inserted
         // column before the deletion is undone.
         host.FullWrite(true);
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      {"column deleted, full write discarded, formula, sheet 0 deleted, undone, redone, "
       "deletion undone",
       [&](ThreeSheetHost& host) {
         // Column B of Beta, made at sheet 1. Deleting sheet 0, undoing that and doing it again
         // moves Beta from index 1 to 0, back to 1 and to 0 again, so the last undo works on sheet
         // 0. The formula written between lies on the same sheet and has to follow it through all
         // these steps.
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {1, 1, 0, 1, -1}, a);
         });
         host.FullWrite(false);
         host.Act([&](CDataHandler& h, ActionHolder* a) {
           return h.SetFormula(0, cell(1, "F2"), u"=A1+B2", a);
         });
         ActionHolder& sheet =
             host.Act([](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); });
         ASSERT_EQ(sheet->Undo(), NoError);
         ASSERT_EQ(sheet->Do(), NoError);
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      // The deletion's backup keeps no cell of a sheet that held none; its undo still puts the
      // columns back on that sheet, wherever it stands.
      {"columns of an empty sheet deleted, a number written there, a sheet inserted in front, "
       "full write, deletion undone",
       [&](ThreeSheetHost& host) {
         // A fourth sheet without any cells, at index 3. The sheet inserted at 1 later moves it to
         // index 4. With the two deleted columns back at B, the 41 written in B4 stands in D4.
         host.H().InsertSheets(0, 3, 1, nullptr);
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {3, 1, 0, 2, -1}, a);
         });
         host.Act([&](CDataHandler& h, ActionHolder* a) {
           return h.SetNumber(0, cell(3, "B4"), 41, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.InsertSheets(0, 1, 1, a); });
         host.FullWrite(true);
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      {"columns of an empty sheet deleted, the sheet before it deleted, numbers written, full "
       "write discarded, deletion undone",
       [&](ThreeSheetHost& host) {
         host.H().InsertSheets(0, 3, 1, nullptr);
         // The empty sheet was inserted without an action, so it has to be committed here. The
         // later full write of this case is discarded and would not bring it into the replay.
         host.FullWrite(true);
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {3, 0, 0, 1, -1}, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); });
         // Addresses the formerly fourth sheet, at index 2 since sheet 0 was deleted. The undo
         // puts column A back in front of both numbers, so they move from A2 and C5 to B2 and D5.
         host.Act(
             [&](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, cell(2, "A2"), 7, a); });
         host.Act(
             [&](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, cell(2, "C5"), 8, a); });
         host.FullWrite(false);
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      {"a column of an empty sheet deleted, full write discarded, a formula written there, "
       "sheet 0 deleted, undone and redone, deletion undone",
       [&](ThreeSheetHost& host) {
         host.H().InsertSheets(0, 3, 1, nullptr);
         // Committed for the same reason as in the case before: the next full write is discarded,
         // so this is the one that carries the empty sheet.
         host.FullWrite(true);
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 0, {3, 0, 0, 1, -1}, a);
         });
         host.FullWrite(false);
         host.Act([&](CDataHandler& h, ActionHolder* a) {
           return h.SetFormula(0, cell(3, "C2"), u"=A1+B2", a);
         });
         ActionHolder& sheet =
             host.Act([](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); });
         ASSERT_EQ(sheet->Undo(), NoError);
         ASSERT_EQ(sheet->Do(), NoError);
         ASSERT_EQ(deletion->Undo(), NoError);
       }},
      {"snapshot of A5:B6, attribute on C4:D5, full write, sheet inserted in front, snapshot "
       "undone",
       [&](ThreeSheetHost& host) {
         // The snapshot's A5:B6 and the attribute's C4:D5 have no cell in common but both touch
         // row 5. That would show a snapshot undo which reaches beyond its own columns on one side
         // only.
         static const CellRange c4d5{0, 2, 3, 2, 2};
         ActionHolder& snapshot = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.TakeSnapShot(0, {0, 0, 4, 2, 2}, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.AddRangeAttributeText(0, &c4d5, u"fmt", u"va", a);
         });
         host.FullWrite(true);
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
         ASSERT_EQ(snapshot->Undo(), NoError);
       }},
      {"attribute on C4:D5, snapshot of A5:D6, full write, sheet inserted in front, snapshot "
       "undone",
       [&](ThreeSheetHost& host) {
         static const CellRange c4d5{0, 2, 3, 2, 2};
         // This time the attribute comes first and without an action, so it reaches the replay
         // through the full write below. The snapshot of A5:D6 then contains it in C5:D5, while
         // C4:D4 lies outside.
         host.H().AddRangeAttributeText(0, &c4d5, u"fmt", u"va", nullptr);
         ActionHolder& snapshot = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.TakeSnapShot(0, {0, 0, 4, 4, 2}, a);
         });
         host.FullWrite(true);
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
         ASSERT_EQ(snapshot->Undo(), NoError);
       }},
      {"snapshot of Beta!A5:D6, attribute on Beta!C4:D5, full write, sheet inserted in front, "
       "snapshot undone",
       [&](ThreeSheetHost& host) {
         // The reverse order: the snapshot holds C5:D5 from before the attribute was added, and
         // C4:D4 is not part of it. Its undo thus concerns only one of the attribute's two rows,
         // on a sheet that has moved from index 1 to 2.
         static const CellRange c4d5{1, 2, 3, 2, 2};
         ActionHolder& snapshot = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.TakeSnapShot(0, {1, 0, 4, 4, 2}, a);
         });
         host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.AddRangeAttributeText(0, &c4d5, u"fmt", u"va", a);
         });
         host.FullWrite(true);
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
         ASSERT_EQ(snapshot->Undo(), NoError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeSheetHost host;
    c.steps(host);
    // An ASSERT that fails inside a step lambda ends only that lambda. Without this test the
    // comparison below would run on a half-finished case and add a misleading second failure.
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(LinesThatDiffer(host.ReplayedAfterProcessEnds(), DocumentState(host.H())), "");
  }
}

// Actions done and undone while the caller holds its own consistency guard: their changes are
// held back until it lets go, and the journal follows them in the order they are applied.
TEST(UndoRedoReplayTest, WorkUnderTheCallersOwnGuardReplaysAsTheHostsDocument) {
  using Steps = std::function<void(ThreeSheetHost&)>;
  const auto cell = [](int32_t sheet, const char* a1) { return ActionCell(a1, sheet); };
  const MakeAction pasteOnBetaC3 = [](CDataHandler& h, ActionHolder* a) {
    return h.PasteCells(0, At("C3", 1), a);
  };
  struct Case {
    const char* name;
    Steps steps;
  };
  const Case cases[] = {
      {"a paste by an action",
       [&](ThreeSheetHost& host) {
         ASSERT_EQ(host.H().CopyCells(0, {0, 0, 0, 2, 2}), NoError);
         // The guard lives until the lambda returns. The loop below thus reads the host's document
         // only after the held-back changes were let go.
         auto guard = host.H().GetConsistentAccessGuard();
         host.Act(pasteOnBetaC3);
       }},
      {"a paste done before a full write, undone",
       [&](ThreeSheetHost& host) {
         ASSERT_EQ(host.H().CopyCells(0, {0, 0, 0, 2, 2}), NoError);
         ActionHolder& paste = host.Act(pasteOnBetaC3);
         host.FullWrite(true);
         auto guard = host.H().GetConsistentAccessGuard();
         ASSERT_EQ(paste->Undo(), NoError);
       }},
      {"a row deletion done before a full write, undone, and a number written over it",
       [&](ThreeSheetHost& host) {
         // Rows 2 and 3 of Beta. The undo brings back 101 in A2 and the 9 is written over it, both
         // held back by the same guard. If the journal had them the other way round, the replay
         // would end with 101.
         ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.DeleteCells(0, 1, {1, 0, 1, -1, 2}, a);
         });
         host.FullWrite(true);
         auto guard = host.H().GetConsistentAccessGuard();
         ASSERT_EQ(deletion->Undo(), NoError);
         host.Act(
             [&](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, cell(1, "A2"), 9, a); });
       }},
      {"a paste, then a number over its target and a column inserted before it",
       [&](ThreeSheetHost& host) {
         // The paste puts 0 in Beta!C3 and 10 in D3, then 5 replaces the 0 and a new column A
         // shifts everything right. The document ends with 5 in D3 and 10 in E3, which comes out
         // only if the three changes are journaled in the order they are applied.
         ASSERT_EQ(host.H().CopyCells(0, {0, 0, 0, 2, 2}), NoError);
         auto guard = host.H().GetConsistentAccessGuard();
         host.Act(pasteOnBetaC3);
         host.Act(
             [&](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, cell(1, "C3"), 5, a); });
         host.Act([](CDataHandler& h, ActionHolder* a) {
           return h.InsertCells(0, 0, {1, 0, 0, 1, -1}, a);
         });
       }},
      {"a clear and a paste, a full write under the guard, the clear undone after it",
       [&](ThreeSheetHost& host) {
         ASSERT_EQ(host.H().CopyCells(0, {0, 0, 0, 2, 2}), NoError);
         // A pointer because the action is made inside the block and undone after it; the host
         // owns the action and keeps it in place.
         ActionHolder* clear = nullptr;
         {
           auto guard = host.H().GetConsistentAccessGuard();
           clear = &host.Act([](CDataHandler& h, ActionHolder* a) {
             return h.ClearCells(0, {2, 1, 1, 2, 2}, a);
           });
           host.Act(pasteOnBetaC3);
           // The full write is made while the clear and the paste are still held back. The undo
           // after the block comes once the guard has let go of them, so it has a write between
           // the request and the undo of its action.
           host.FullWrite(true);
         }
         ASSERT_EQ((*clear)->Undo(), NoError);
       }},
      {"a sheet inserted in front, a paste undone after a full write, and redone",
       [&](ThreeSheetHost& host) {
         ASSERT_EQ(host.H().CopyCells(0, {0, 0, 0, 2, 2}), NoError);
         ActionHolder& paste = host.Act(pasteOnBetaC3);
         host.FullWrite(true);
         auto guard = host.H().GetConsistentAccessGuard();
         // Beta moves to index 2, so the undo has to give the old cells back there and the number
         // 6 is addressed to sheet 2. D4 belongs to the paste's target C3:D4: the 6 has to end up
         // over the 133 that the undo brings back.
         host.Act([](CDataHandler& h, ActionHolder* a) { return h.InsertSheets(0, 0, 1, a); });
         ASSERT_EQ(paste->Undo(), NoError);
         host.Act(
             [&](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, cell(2, "D4"), 6, a); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeSheetHost host;
    c.steps(host);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(LinesThatDiffer(host.ReplayedAfterProcessEnds(), DocumentState(host.H())), "");
  }
}

// A row deleted by an action, named attributes added over its place afterwards, the deletion
// undone: the undo gives back the attributes the row had over the whole row, also past the
// columns the sheet's cells reach (which a reloaded document need not reach as far: replay then
// left such an attribute where the host's undo took it away).
TEST(UndoRedoReplayTest, ARowDeletionsUndoGivesBackItsAttributesOverTheWholeRow) {
  ThreeSheetHost host;
  ActionHolder& deletion = host.Act([](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, 1, {1, 0, 2, -1, 1}, a);
  });
  // Both ranges lie on row 3, the place of the deleted row. C3:D3 is within the columns A to E
  // that hold numbers, and G3:H3 is to the right of them.
  static const CellRange inside{1, 2, 2, 2, 1}, outside{1, 6, 2, 2, 1};
  host.Act([](CDataHandler& h, ActionHolder* a) {
    return h.AddRangeAttributeText(0, &inside, u"fmt", u"in", a);
  });
  host.Act([](CDataHandler& h, ActionHolder* a) {
    return h.AddRangeAttributeText(0, &outside, u"fmt", u"out", a);
  });
  host.FullWrite(true);
  ASSERT_EQ(deletion->Undo(), NoError);
  const std::string state = DocumentState(host.H());
  // The restored row had no attributes, so none may be left anywhere. This is tested on the host
  // alone first, since a leftover that host and replay share would not show in the comparison
  // below.
  EXPECT_EQ(state.find("@fmt="), std::string::npos) << state;
  EXPECT_EQ(LinesThatDiffer(host.ReplayedAfterProcessEnds(), state), "");
}

// ------------------------------------------------------------------ a journal of an earlier build

// Written by 48bd015: a document of two sheets stored in full, then plain and action writes,
// a row deletion undone (an undo record), a clear done before the full write and undone
// after it (journaled by what it left), an attribute, a sheet inserted, a clear undone and
// redone. Bytes in hex; "~n." stands for n (hex) zero bytes.
const char* const kStreamsOf48bd015[5] = {
    // stream 0
    "53435332020000000000000001000000e80300000b00000020~b.0500000041006c007000680061~f.1c~f.010"
    "00000e803~e.1c00000000000000010000000000000001000000e8030000843e0000000000000b0000001e0000"
    "0000000000010000000400000042006500740061~f.1c00000001~b.01000000e8030000087d00000000000001"
    "00000008~b.0200000010000000010000000100000001000000010000000400000020000000010000000100000"
    "001000000000000000100000000000000010000000100000005000000140000000100000001000000000000004"
    "0000000cc5cb34605000000140000000100000002000000400000001000000062d68d480700000004000000500"
    "00000090000001c00000002000000cc5cb346010000000100000062d68d480100000002000000",
    // stream 1
    "5343534a020000000800000028000000240000000b0000000000000001~11.0100000000010000000008000000"
    "2400000020~1d.f03f0300000008000000340000003000000003~b.01000000000000000c0000003d005300550"
    "04d002800410031003a004100350029000000080000002400000020~13.01~a.40030000000800000024000000"
    "20~13.02~9.084003000000080000002400000020~13.03~9.104003000000080000002400000020~13.04~9.1"
    "44003000000080000002a000000260000000f0000000000000001~11.010000000001000000000000080000002"
    "c0000002800000009000000000000400100000001~b.01000000ffffffff010000000000000008000000240000"
    "0020~1d.49400300000008000000140000001000000015~b.02000000080000002400000020~1d.f03f0300000"
    "008000000420000003e0000000e000000000000000100000001000000010000000000000002000000020000000"
    "00000000400000066006d00740000000500000062006f006c00640000000800000014000000100000000500000"
    "00000000002000000010000000800000028000000240000000b0000000000000001~b.02000000010000000200"
    "000000000000010000000800000000000000843e000008000000140000001000000015~b.01000000080000001"
    "40000001000000015000000000000000100000002000000010000000800000000000000087d0000",
    // stream 2
    "803e~8.f03f13~e.4013~d.084013~d.104013~3e47.803e~8.2440130000000001~3e72.803e0000020000000"
    "000000011~3e77.",
    // stream 3
    "",
    // stream 4
    "803e00003c0000003d00460055004e0043005b0032003100340039003600350030003400380036005d0028005b"
    "0030003b002d0031002c0030003a0034005d00290000000a000000620065007400610000000000303e0000ffff"
    "ffff~3e28.803e00003c0000003d00460055004e0043005b003200310034003900360035003000340038003600"
    "5d0028005b0030003b002d0031002c0030003a0034005d00290000000a00000062006500740061000000000018"
    "0000003d005b0030003b0030002c002d0031005d002a0032000000000000003c0000003d00460055004e004300"
    "5b0032003100340039003600350030003400380036005d0028005b0030003b002d0031002c0030003a0033005d"
    "0029000000d03d0000ffffffff~3dc8.803e00003c0000003d00460055004e0043005b00320031003400390036"
    "00350030003400380036005d0028005b0030003b002d0031002c0030003a0034005d00290000000a0000006200"
    "65007400610000000000180000003d005b0030003b0030002c002d0031005d002a0032000000000000003c0000"
    "003d00460055004e0043005b0032003100340039003600350030003400380036005d0028005b0030003b002d00"
    "31002c0030003a0033005d00290000000800000066006d0074000000000000000a00000062006f006c00640000"
    "000000b03d0000ffffffff~3da8.",
};
// What 48bd015 replays from them.
const char* const kReplayedBy48bd015 =
    "sheets 3\n"
    "sheet 0 Alpha\n"
    "0:0:0 num3 1\n"
    "0:0:1 num3 2\n"
    "0:0:4 num3 5\n"
    "0:1:0 num3 8 f =SUM(A1:A5)\n"
    "sheet 1 Beta\n"
    "1:0:0 text beta\n"
    "1:1:0 @fmt=bold\n"
    "1:1:1 @fmt=bold\n"
    "1:2:0 @fmt=bold\n"
    "1:2:1 @fmt=bold\n"
    "sheet 2 Sheet2\n"
    "document\n"
    "flags 0 0 0 0 0 0 0 0\n";

// Turns the notation above into bytes: "~b.05" gives eleven zero bytes and then 0x05. Adjacent
// literals are one string to the compiler, so a line break in the table may fall between the two
// digits of a byte, and the lines cannot be read or edited one at a time.
std::vector<uint8_t> StreamBytes(const char* text) {
  std::vector<uint8_t> bytes;
  for (const char* p = text; *p != 0;) {
    if (*p == '~') {
      char* end = nullptr;
      // strtoul stops at the first character that is not a hex digit and leaves `end` on it. The
      // '.' is needed for that reason: without it the digits of the next byte would be read as
      // part of the count.
      const unsigned long zeros = std::strtoul(p + 1, &end, 16);
      bytes.insert(bytes.end(), zeros, 0);
      p = end + 1;  // past the '.'
      continue;
    }
    // The loop advances two characters at a time, so the digits between two runs of zeros have to
    // come in pairs.
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

// The other tests write and read with the same code and would still pass if both changed together.
// Here stored bytes and expected text are fixed, so a change to the reading side that no longer
// understands existing journals fails this test.
TEST(UndoRedoReplayTest, AJournalOfAnEarlierBuildReplaysAsItDidThere) {
  auto found = base::MakeRef<CMemoryBackingStorage>();
  for (int32_t stream = 0; stream < 5; ++stream) {
    const std::vector<uint8_t> bytes = StreamBytes(kStreamsOf48bd015[stream]);
    // The index in the table is the numeric value of the stream, so the order of the five strings
    // must match the enumeration. The bytes go straight in as committed content; no host writes
    // anything here.
    found->MutableCommitted(static_cast<EStorageStream>(stream)).assign(bytes.begin(), bytes.end());
  }
  TestEngine fresh(true, 0);
  fresh.handler->GetMemoryHandler()->Storage().SetStorage(found);
  std::string reason;
  ASSERT_EQ(fresh.handler->ReplayActionJournal(&reason), NoError) << reason;
  EXPECT_EQ(LinesThatDiffer(DocumentState(*fresh.handler), kReplayedBy48bd015), "");
}

// ------------------------------------------------------------------ the random session

// A host session of actions only: built (some never done), done, undone and done again in stack
// order and out of it, writer passes, full writes committed or discarded. At random points, and
// at the end, a fresh engine replays what the storage holds: the host's document.
class ReplaySession {
 public:
  explicit ReplaySession(uint32_t seed) : rng_(seed) {
    // Counts the changes that failed after they were accepted. Undo uses the count to tell a redo
    // that the worker refused from an undo that went wrong. Relaxed order is enough, as the
    // counter guards no other data.
    host_.H().SetChangeCallback([this](EChangeCode code, const std::vector<CellRange>&, int32_t) {
      if (code == ChangeFailed) failures_.fetch_add(1, std::memory_order_relaxed);
    });
  }

  // Starts from A1:A6 = 1..6 and C1 = 21, committed, then takes random steps. A failed step ends
  // the run before the final check, since the session's own lists may no longer match the host.
  void Run(int32_t steps) {
    for (int32_t row = 0; row < 6; ++row) host_.Engine().Number({0, 0, row}, row + 1);
    host_.Engine().Formula(At("C1"), u"=SUM(A1:B6)");
    host_.FullWrite(true);
    // Only the presence of the variable counts, not its value. Checking after each step narrows a
    // failure down to the step that caused it. It draws no random numbers, so the same steps are
    // chosen, but every check adds a writer pass and may hide a failure that needs changes to stay
    // unwritten longer.
    const bool checkEveryStep = std::getenv("JOURNAL_REPLAY_CHECK_EVERY_STEP") != nullptr;
    for (step_ = 0; step_ < steps; ++step_) {
      Step();
      if (checkEveryStep && !::testing::Test::HasFatalFailure()) Check("every step");
      if (::testing::Test::HasFatalFailure()) return;
    }
    Check("the end");
  }

 private:
  struct Done {
    ActionHolder action;
    bool failsAtTheWorker = false;    // a move of cells: nothing to undo
    bool mayFail = false;             // past the last sheet: the worker may refuse it
    // -1 stands for an action that was not redone. Undo tells the two situations apart by the
    // sign.
    int64_t failuresBeforeRedo = -1;  // ChangeFailed notices before its last redo
    std::string what;
  };

  // n must be greater than 0. The remainder is taken unsigned, so the result lies in 0..n-1. The
  // generator is used directly because its sequence is fixed by the standard, while the library's
  // distributions may differ between platforms; a seed thus gives the same choices everywhere.
  int32_t Pick(int32_t n) { return static_cast<int32_t>(rng_() % static_cast<uint32_t>(n)); }

  void Log(const std::string& what) { trace_ += std::to_string(step_) + " " + what + "\n"; }

  void Step() {
    // Out of 24, 8 make a new action, 4 undo, 3 redo, 2 run a writer pass, 2 a full write, 1
    // checks the replay, 2 write without an action and 2 work under a guard. Changing a limit
    // changes what every seed does.
    const int32_t kind = Pick(24);
    if (kind >= 22) return GuardedWork();
    if (kind >= 20) return PlainWrite();
    if (kind < 8) return Act();
    if (kind < 12) {
      if (undo_.empty()) return;
      const int32_t size = static_cast<int32_t>(undo_.size());
      // Two times out of three the newest action is undone, as a host's undo command would.
      // Otherwise any of them is picked, which may again be the newest.
      return Undo(static_cast<size_t>(Pick(3) != 0 ? size - 1 : Pick(size)));
    }
    if (kind < 15) return Redo();
    if (kind < 17) {
      Log("writer pass");
      return host_.WriterPass();
    }
    if (kind < 19) {
      const bool commit = Pick(3) != 0;
      Log(commit ? "full write" : "full write, discarded");
      host_.FullWrite(commit);
      return;
    }
    Check("step " + std::to_string(step_));
  }

  // A few steps while holding a consistency guard of the session's own: actions built, done,
  // undone and done again (not those the guard holds back already), writer passes and full
  // writes; the changes are applied once it lets go.
  void GuardedWork() {
    Log("guard taken");
    {
      // The inner block sets how long the guard lives: it is released at the closing brace, before
      // the "guard released" entry is logged. No replay check is made in here, since the host's
      // changes are still held back.
      auto guard = host_.H().GetConsistentAccessGuard();
      underGuard_ = true;
      for (int32_t n = 1 + Pick(4); n > 0 && !::testing::Test::HasFatalFailure(); --n) {
        const int32_t kind = Pick(10);
        if (kind < 5) {
          Act();
        } else if (kind < 7) {
          if (!undo_.empty()) {
            const size_t at = Pick(2) == 0
                                  ? undo_.size() - 1
                                  : static_cast<size_t>(Pick(static_cast<int32_t>(undo_.size())));
            // An action whose change is still held back has not had its Backup called, as that
            // happens just before the change is applied. It has nothing recorded to undo yet, so
            // it is left out instead of waited for.
            if (!heldBack_.contains(undo_[at].action.get())) Undo(at);
          }
        } else if (kind < 8) {
          // Only the newest undone action is considered. If its undo is itself held back by this
          // guard, the step does nothing.
          if (!redo_.empty() && !heldBack_.contains(redo_.back().action.get())) Redo();
        } else if (kind < 9) {
          Log("writer pass");
          host_.WriterPass();
        } else {
          const bool commit = Pick(3) != 0;
          Log(commit ? "full write" : "full write, discarded");
          host_.FullWrite(commit);
        }
      }
      underGuard_ = false;
      // Letting the guard go releases these changes, so from here on the actions can be undone and
      // redone like the others.
      heldBack_.clear();
    }
    Log("guard released");
  }

  void Act() {
    CDataHandler& h = host_.H();
    int32_t sheets = 0;
    {
      // Taken only for reading the count. Act also runs inside GuardedWork, so this guard then
      // nests in the one the session already holds.
      auto guard = h.GetConsistentAccessGuard();
      h.GetSheetCount(0, &sheets);
    }
    // An undone sheet insertion may leave no sheet: then only a sheet can be inserted. Now and
    // then a sheet outside the document: before the first (refused when made) or past the last.
    int32_t sheet = sheets > 0 ? Pick(sheets) : 0;
    const bool outside = sheets > 0 && Pick(30) == 0;
    // Gives -1, `sheets` or `sheets + 1`: one index before the document or one of the first two
    // past its end.
    if (outside) sheet = Pick(2) == 0 ? -1 : sheets + Pick(2);
    const int32_t row = Pick(8);
    Done done;
    EErrorValue made = base::ActionPending;
    std::string what;
    // With no sheet left, 6 is forced and inserts one at position 0. Of the 18 values, 14 has no
    // label of its own and falls to the snapshot in the default branch, so a new kind of action
    // can take that number only if the snapshot gets another.
    switch (sheets > 0 ? Pick(18) : 6) {
      case 0: {
        const int32_t value = Pick(100);
        what = "number " + std::to_string(value);
        made = h.SetNumber(0, Owned({sheet, Pick(2), row}), value, &done.action);
        break;
      }
      case 1:
        what = "text";
        made = h.SetString(0, Owned({sheet, Pick(2), row}),
                           u"t" + std::u16string(1, u'a' + Pick(26)), &done.action);
        break;
      case 2:
        what = "formula";
        made = h.SetFormula(0, Owned({sheet, 3, row}), u"=A1+B" + std::u16string(1, u'1' + Pick(8)),
                            &done.action);
        break;
      case 3:
        what = "delete rows";
        made = h.DeleteCells(0, 1, {sheet, 0, row, -1, 1 + Pick(2)}, &done.action);
        break;
      case 4:
        what = "insert rows";
        made = h.InsertCells(0, 1, {sheet, 0, row, -1, 1 + Pick(2)}, &done.action);
        break;
      case 5:
        what = "clear";
        made = h.ClearCells(0, {sheet, Pick(2), row, 1 + Pick(3), 1 + Pick(3)}, &done.action);
        break;
      case 6:
        what = "insert sheet";
        made = h.InsertSheets(0, Pick(sheets + 1), 1, &done.action);
        break;
      case 7:
        // Leaves the step without an action when only one sheet remains, so a deletion does not
        // empty the document by itself.
        if (sheets < 2) return;
        what = "delete sheet";
        made = h.DeleteSheets(0, sheet, 1, &done.action);
        break;
      case 8:
        what = "delete columns";
        made = h.DeleteCells(0, 0, {sheet, Pick(4), 0, 1 + Pick(2), -1}, &done.action);
        break;
      case 9:
        what = "insert columns";
        made = h.InsertCells(0, 0, {sheet, Pick(4), 0, 1, -1}, &done.action);
        break;
      case 10:
        what = "delete block up";
        made = h.DeleteCells(0, 1, {sheet, Pick(3), row, 1 + Pick(2), 1 + Pick(2)}, &done.action);
        break;
      case 11:
        what = "add attribute";
        made =
            h.AddRangeAttributeText(0, OwnedRange(CellRange{sheet, Pick(3), row, 2, 1 + Pick(3)}),
                                    u"fmt", u"v" + std::u16string(1, u'a' + Pick(3)), &done.action);
        break;
      case 12:
        what = "remove attribute";
        made = h.RemoveRangeAttribute(0, OwnedRange(CellRange{sheet, Pick(3), row, 2, 2}), u"fmt",
                                      &done.action);
        break;
      case 13:
        what = "document attribute";
        made = h.AddDocumentAttributeText(0, u"doc", u"d" + std::u16string(1, u'a' + Pick(3)),
                                          &done.action);
        break;
      case 15:
        // Moves the sheet to the next index and the last one to the front: with three sheets, 2
        // goes to 0. A single sheet is moved onto itself, which keeps the divisor from mattering
        // there.
        what = "move sheet to " + std::to_string(sheets > 1 ? (sheet + 1) % sheets : 0);
        made = h.MoveSheets(0, sheet, 1, sheets > 1 ? (sheet + 1) % sheets : 0, &done.action);
        break;
      case 16: {
        // The target begins at row index 9 or later. The source begins at 7 at most and has up to
        // two rows, so it ends at 8 and the two blocks do not overlap.
        const CellAddress target{sheet, Pick(4), 9 + Pick(3)};
        what = "move cells to column " + std::to_string(target.column) + " row " +
               std::to_string(target.row);
        made = h.MoveCells(0, Pick(2), {sheet, Pick(2), row, 1 + Pick(2), 1 + Pick(2)}, target,
                           &done.action);
        done.failsAtTheWorker = true;
        break;
      }
      case 17: {
        const int32_t from = Pick(sheets);
        const CellAddress target{sheet, Pick(4), Pick(8)};
        what = "paste from sheet " + std::to_string(from) + " at column " +
               std::to_string(target.column) + " row " + std::to_string(target.row);
        // The source sheet is picked within the document even when the target sheet is outside, so
        // that the paste and not the copy meets the bad index. If the copy is refused all the
        // same, the step ends without an action.
        if (h.CopyCells(0, {from, Pick(3), Pick(6), 1 + Pick(2), 1 + Pick(2)}) != NoError) return;
        made = h.PasteCells(0, target, &done.action);
        break;
      }
      default:
        what = "snapshot";
        made = h.TakeSnapShot(0, {sheet, 0, row, 4, 2}, &done.action);
        break;
    }
    what += " on sheet " + std::to_string(sheet) + " row " + std::to_string(row);
    if (outside && made != base::ActionPending) {
      // Before the first sheet a cell or range is refused when the action is made.
      Log(what + ", refused when made");
      // InvalidArgument is the one refusal accepted at this point. An index past the last sheet
      // may get through here and be refused by the worker later, which is what mayFail allows for.
      ASSERT_EQ(made, base::InvalidArgument) << what << "\n" << trace_;
      return;
    }
    ASSERT_EQ(made, base::ActionPending) << what << "\n" << trace_;
    // One action in six is built and dropped when `done` goes out of scope. It enters neither list
    // and must leave no trace in the replayed document. The redo list is kept, since nothing was
    // changed.
    if (Pick(6) == 0) {
      Log(what + ", never done");
      return;
    }
    Log(what);
    done.what = what;
    done.mayFail = outside;
    ASSERT_EQ(done.action->Do(), NoError) << trace_;
    // Has to come before the move in the next statement, after which `done` no longer holds the
    // action.
    if (underGuard_) heldBack_.insert(done.action.get());
    undo_.push_back(std::move(done));
    // A newly done action makes the undone ones unavailable for redo, as in a usual undo history.
    redo_.clear();
  }

  // A write without an action (a value, a row or column inserted or deleted, a sheet inserted,
  // deleted or moved), then a full write.
  void PlainWrite() {
    CDataHandler& h = host_.H();
    int32_t sheets = 0;
    {
      auto guard = h.GetConsistentAccessGuard();
      h.GetSheetCount(0, &sheets);
    }
    // Each plain write needs an existing sheet. The lists of actions are not touched here, so a
    // later undo or redo can meet rows, columns and sheets that were changed behind its back.
    if (sheets == 0) return;
    const int32_t sheet = Pick(sheets);
    const int32_t at = Pick(6);
    std::string what;
    switch (Pick(6)) {
      case 0:
        what = "plain number";
        h.SetNumber(0, Owned({sheet, Pick(3), at}), Pick(100), nullptr);
        break;
      case 1:
        what = "plain insert column";
        h.InsertCells(0, 0, {sheet, at % 4, 0, 1, -1}, nullptr);
        break;
      case 2:
        what = "plain delete row";
        h.DeleteCells(0, 1, {sheet, 0, at, -1, 1}, nullptr);
        break;
      case 3:
        what = "plain insert sheet";
        h.InsertSheets(0, Pick(sheets + 1), 1, nullptr);
        break;
      case 4:
        if (sheets < 2) return;
        what = "plain delete sheet";
        h.DeleteSheets(0, sheet, 1, nullptr);
        break;
      default:
        what = "plain move sheet last";
        h.MoveSheets(0, sheet, 1, sheets - 1, nullptr);
        break;
    }
    Log(what + " on sheet " + std::to_string(sheet) + " at " + std::to_string(at) + ", full write");
    // No record journals a write without an action: it reaches a replay by a full write.
    host_.FullWrite(true);
  }

  // The calls take a pointer, and the action made from it is done and redone much later. A deque
  // keeps the address of each element while more are added; a vector would move them as it grows.
  const CellAddress* Owned(const CellAddress& cell) {
    cells_.push_back(cell);
    return &cells_.back();
  }
  const CellRange* OwnedRange(const CellRange& range) {
    ranges_.push_back(range);
    return &ranges_.back();
  }

  // Undoes undo_[at] (out of stack order when not the last).
  void Undo(size_t at) {
    // Copied out first, because erasing destroys the entry. The copy is needed for the checks and
    // for the redo list.
    Done done = undo_[at];
    undo_.erase(undo_.begin() + static_cast<std::ptrdiff_t>(at));
    Log("undo #" + std::to_string(at) + " (" + done.what + ")");
    const EErrorValue undone = done.action->Undo();
    // Example: a number set on a sheet is undone, the sheet is deleted, and the redo is accepted
    // by Do but refused by the worker. The next Undo then returns ActionPending, and that is right
    // only if a failure was counted after the redo began.
    if (undone == base::ActionPending && !done.failsAtTheWorker && done.failuresBeforeRedo >= 0) {
      // Its redo found the sheet it was made on gone and failed: there is nothing to undo. Under
      // the session's own guard the worker cannot be waited for; the refusal was counted already.
      if (!underGuard_) host_.H().WaitForQueuedChanges();
      ASSERT_GT(failures_.load(), done.failuresBeforeRedo) << trace_;
    } else if (!done.mayFail || undone != base::ActionPending) {
      // Here the answer has to be exact: ActionPending for a move of cells, NoError for the rest.
      // Actions made past the last sheet get here only if their undo returned something other than
      // ActionPending.
      ASSERT_EQ(undone, done.failsAtTheWorker ? base::ActionPending : NoError) << trace_;
    }
    if (underGuard_) heldBack_.insert(done.action.get());
    // The action goes to the redo list whatever the undo returned, so an action the worker refused
    // may be tried again by a later redo.
    redo_.push_back(std::move(done));
  }

  void Redo() {
    if (redo_.empty()) return;
    Done done = redo_.back();
    redo_.pop_back();
    Log("redo (" + done.what + ")");
    // Read before Do, since the worker may report a failure as soon as the change is queued. A
    // count taken afterwards could already include it, and Undo would then find no increase.
    done.failuresBeforeRedo = failures_.load();
    ASSERT_EQ(done.action->Do(), NoError) << trace_;
    if (underGuard_) heldBack_.insert(done.action.get());
    // Unlike a new action, a redo leaves the rest of the redo list alone, so several undone
    // actions can be done again one after the other.
    undo_.push_back(std::move(done));
  }

  void Check(const std::string& where) {
    Log("replay check at " + where);
    // Reads the host before its last writer pass, so that the pass itself cannot alter what the
    // replay is measured against. The session continues on the same host after the check.
    const std::string hosts = DocumentState(host_.H());
    EErrorValue status = NoError;
    const std::string replayed = host_.ReplayedAfterProcessEnds(&status);
    // Tested apart from the document, so that a refused replay is reported with its reason and the
    // list of steps, not as a document in which every line is missing.
    ASSERT_EQ(status, NoError) << replayed << "\n" << trace_;
    ASSERT_EQ(LinesThatDiffer(replayed, hosts), "") << trace_;
  }

  std::mt19937 rng_;
  std::atomic<int64_t> failures_{0};  // ChangeFailed notices; outlives the host's worker
  StoredDocumentHost host_;
  // The newest entry is at the back of each list. An action is in one of the two at most: Act adds
  // to undo_, and Undo and Redo carry an entry over to the other list.
  std::vector<Done> undo_, redo_;
  std::deque<CellAddress> cells_;
  std::deque<CellRange> ranges_;
  // Under the session's own guard: the actions whose change it holds back.
  bool underGuard_ = false;
  // Identifies actions by address only and keeps none of them alive.
  std::set<const void*> heldBack_;
  int32_t step_ = 0;
  std::string trace_;
};

// JOURNAL_REPLAY_SEEDS=first:count runs other seeds, JOURNAL_REPLAY_STEPS other lengths.
TEST(UndoRedoReplayTest, RandomSessionsOfDoUndoRedoAndWritesReplayAsTheHostsDocument) {
  const int32_t steps = testing::EnvCount("JOURNAL_REPLAY_STEPS", 40);
  for (const uint32_t seed : testing::SeedList("JOURNAL_REPLAY_SEEDS", 12)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Puts the seed into the log of a passing run as well; the trace above is shown only with a
    // failure.
    std::printf("journal replay session seed %u\n", seed);
    // The session is a temporary, so its host and worker are gone at the end of this statement and
    // the next seed starts with a new engine and an empty storage.
    ReplaySession(seed).Run(steps);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace sheet::data_handler::replay_session
