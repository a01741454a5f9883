// The stored journal follows what the host did with its actions: one never done leaves nothing
// to replay, and undo and redo replay as they happened, in order with everything else, with
// writer passes and full writes between. A fresh engine that replays the stored journal over
// the stored content gets the host's document, also where an action that restores a backup is
// undone or done again after a full write that holds its change (the journal then holds what
// the undo left).
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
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
  StoredDocumentHost() { Memory().Storage().SetStorage(storage_); }

  storage::CMemoryHandler& Memory() { return *host_.handler->GetMemoryHandler(); }
  CDataHandler& H() { return *host_.handler; }
  TestEngine& Engine() { return host_; }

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
    auto found = base::MakeRef<CMemoryBackingStorage>();
    {
      auto guard = storage_->Guard();
      for (const EStorageStream stream :
           {EStorageStream::Control, EStorageStream::Journal, EStorageStream::Cells,
            EStorageStream::RowProperties, EStorageStream::Strings})
        found->MutableCommitted(stream) = storage_->Committed(stream);
    }
    TestEngine fresh(true, 0);
    fresh.handler->GetMemoryHandler()->Storage().SetStorage(found);
    std::string reason;
    const EErrorValue replayed = fresh.handler->ReplayActionJournal(&reason);
    if (status != nullptr) *status = replayed;
    if (replayed != NoError) return "replay status " + std::to_string(replayed) + ": " + reason;
    return DocumentState(*fresh.handler);
  }

 private:
  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine host_{true, 1};
};

// A1:A5 = 1..5 and B1 =SUM(A1:A5), written in full; then the steps of a case: actions built,
// done, undone and done again, writer passes between. The replayed document is the host's.
TEST(UndoRedoReplayTest, ReplayGivesTheHostsDocumentAfterUndoRedoAndActionsNeverDone) {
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
  const MakeAction deleteA2Up = [](CDataHandler& h, ActionHolder* a) {
    return h.DeleteCells(0, 1, {0, 0, 1, 1, 2}, a);
  };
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
      {"row deleted, sheet inserted in front, deletion undone", {deleteRow2, insertSheet},
       "bdbdpU"},
      {"row deleted, full write, sheet inserted in front, deletion undone",
       {deleteRow2, insertSheet}, "bdwbdpU"},
      {"row deleted, sheet inserted in front, full write, deletion undone",
       {deleteRow2, insertSheet}, "bdbdwU"},
      {"cells cleared, full write, sheet inserted in front, clear undone",
       {clearA1A2, insertSheet}, "bdwbdpU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredDocumentHost host;
    for (int32_t row = 0; row < 5; ++row) host.Engine().Number({0, 0, row}, row + 1);
    host.Engine().Formula(At("B1"), u"=SUM(A1:A5)");
    host.FullWrite(true);
    size_t next = 0;
    ActionHolder action;
    std::vector<ActionHolder> kept;
    for (const char* step = c.steps; *step != 0; ++step) {
      switch (*step) {
        case 'b':
          if (action) kept.push_back(action);
          ASSERT_EQ(c.actions.at(next++)(host.H(), &action), base::ActionPending);
          break;
        case 'd':
          ASSERT_EQ(action->Do(), NoError);
          break;
        case 'u':
          ASSERT_EQ(action->Undo(), NoError);
          break;
        case 'U':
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
    const std::string hosts = DocumentState(host.H());
    EXPECT_EQ(host.ReplayedAfterProcessEnds(), hosts);
    if (std::string(c.name) == "row deleted, undone" ||
        std::string(c.name) == "row deleted, full write, undone") {
      EXPECT_EQ(host.Engine().Show(At("A2")), "2");
      EXPECT_EQ(host.Engine().Show(At("B1")), "15");
    }
  }
}

// ------------------------------------------------------------------ the random session

// A host session of actions only: built (some never done), done, undone and done again in stack
// order and out of it, writer passes, full writes committed or discarded. At random points, and
// at the end, a fresh engine replays what the storage holds: the host's document.
class ReplaySession {
 public:
  explicit ReplaySession(uint32_t seed) : rng_(seed) {}

  void Run(int32_t steps) {
    for (int32_t row = 0; row < 6; ++row) host_.Engine().Number({0, 0, row}, row + 1);
    host_.Engine().Formula(At("C1"), u"=SUM(A1:B6)");
    host_.FullWrite(true);
    for (step_ = 0; step_ < steps; ++step_) {
      Step();
      if (::testing::Test::HasFatalFailure()) return;
    }
    Check("the end");
  }

 private:
  struct Done {
    ActionHolder action;
  };

  int32_t Pick(int32_t n) { return static_cast<int32_t>(rng_() % static_cast<uint32_t>(n)); }

  void Log(const std::string& what) { trace_ += std::to_string(step_) + " " + what + "\n"; }

  void Step() {
    const int32_t kind = Pick(20);
    if (kind < 8) return Act();
    if (kind < 12) {
      if (undo_.empty()) return;
      const int32_t size = static_cast<int32_t>(undo_.size());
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

  void Act() {
    CDataHandler& h = host_.H();
    int32_t sheets = 0;
    {
      auto guard = h.GetConsistentAccessGuard();
      h.GetSheetCount(0, &sheets);
    }
    // An undone sheet insertion may leave no sheet: then only a sheet can be inserted.
    const int32_t sheet = sheets > 0 ? Pick(sheets) : 0;
    const int32_t row = Pick(8);
    Done done;
    EErrorValue made = base::ActionPending;
    std::string what;
    switch (sheets > 0 ? Pick(15) : 6) {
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
      default:
        what = "snapshot";
        made = h.TakeSnapShot(0, {sheet, 0, row, 4, 2}, &done.action);
        break;
    }
    what += " on sheet " + std::to_string(sheet) + " row " + std::to_string(row);
    ASSERT_EQ(made, base::ActionPending) << what << "\n" << trace_;
    if (Pick(6) == 0) {
      Log(what + ", never done");
      return;
    }
    Log(what);
    ASSERT_EQ(done.action->Do(), NoError) << trace_;
    undo_.push_back(std::move(done));
    redo_.clear();
  }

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
    Done done = undo_[at];
    undo_.erase(undo_.begin() + static_cast<std::ptrdiff_t>(at));
    Log("undo #" + std::to_string(at));
    ASSERT_EQ(done.action->Undo(), NoError) << trace_;
    redo_.push_back(std::move(done));
  }

  void Redo() {
    if (redo_.empty()) return;
    Done done = redo_.back();
    redo_.pop_back();
    Log("redo");
    ASSERT_EQ(done.action->Do(), NoError) << trace_;
    undo_.push_back(std::move(done));
  }

  void Check(const std::string& where) {
    Log("replay check at " + where);
    const std::string hosts = DocumentState(host_.H());
    EErrorValue status = NoError;
    const std::string replayed = host_.ReplayedAfterProcessEnds(&status);
    ASSERT_EQ(status, NoError) << replayed << "\n" << trace_;
    ASSERT_EQ(replayed, hosts) << trace_;
  }

  std::mt19937 rng_;
  StoredDocumentHost host_;
  std::vector<Done> undo_, redo_;
  std::deque<CellAddress> cells_;
  std::deque<CellRange> ranges_;
  int32_t step_ = 0;
  std::string trace_;
};

// JOURNAL_REPLAY_SEEDS=first:count runs other seeds, JOURNAL_REPLAY_STEPS other lengths.
TEST(UndoRedoReplayTest, RandomSessionsOfDoUndoRedoAndWritesReplayAsTheHostsDocument) {
  const int32_t steps = testing::EnvCount("JOURNAL_REPLAY_STEPS", 40);
  for (const uint32_t seed : testing::SeedList("JOURNAL_REPLAY_SEEDS", 12)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("journal replay session seed %u\n", seed);
    ReplaySession(seed).Run(steps);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace sheet::data_handler::replay_session
