// Full writes as a host makes them, with the failures it meets: every sequence that reports
// success leaves a document that loads as the one saved, and one that cannot reports failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_handler/paste/selected_data_view.h"
#include "sheet/action_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::testing {
namespace {

using base::InvalidArgument;
using base::NoError;
using storage::CMemoryBackingStorage;

class SaveTest : public ::testing::Test {
 protected:
  SaveTest() {
    engine_.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    for (int32_t row = 0; row < 40; ++row) {
      const CellAddress cell{0, 0, row};
      engine_.Text(cell, u"text " + std::u16string(1, static_cast<char16_t>(u'a' + row % 26)));
      engine_.Number({0, 1, row}, row * 1.5);
    }
    engine_.Formula(At("C1"), u"=SUM(B1:B40)");
    EXPECT_EQ(engine_.Show(At("C1")), "1170");
  }

  // What a fresh engine loads from the storage, or why it does not.
  std::string Loaded() {
    TestEngine fresh(true, 0);
    fresh.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    const EErrorValue status = fresh.handler->Load();
    if (status != NoError) return "load status " + std::to_string(status);
    return fresh.Show(At("A40")) + "|" + fresh.Show(At("B40")) + "|" + fresh.Show(At("C1"));
  }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine engine_;
};

TEST_F(SaveTest, EverySaveReportedAsDoneLoads) {
  struct Case {
    const char* name;
    std::function<void(CDataHandler&, CMemoryBackingStorage&)> before;
  };
  const Case cases[] = {
      {"one full write", [](CDataHandler&, CMemoryBackingStorage&) {}},
      {"two full writes before the commit",
       [](CDataHandler& h, CMemoryBackingStorage&) { EXPECT_EQ(h.Save(0), NoError); }},
      {"a refused commit, then a full write again",
       [](CDataHandler& h, CMemoryBackingStorage& s) {
         EXPECT_EQ(h.Save(0), NoError);
         s.FailCommit(true);
         EXPECT_FALSE(s.Commit());
         s.FailCommit(false);
       }},
      {"a failed full write retried without a discard",
       [](CDataHandler& h, CMemoryBackingStorage& s) {
         s.FailWritesAfter(30);
         EXPECT_EQ(h.Save(0), InvalidArgument);
         s.FailWritesAfter(std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(*engine_.handler, *storage_);
    ASSERT_EQ(engine_.handler->Save(0), NoError);
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
    EXPECT_EQ(Loaded(), "text n|58.5|1170");
  }
}

// A commit after a full write that failed has no positions to take: it is refused, and the
// document stored before stays loadable, also once the engine loaded it and writes it again.
TEST_F(SaveTest, ACommitWithoutAFinishedFullWriteIsRefused) {
  ASSERT_EQ(engine_.handler->Save(0), NoError);
  ASSERT_TRUE(storage_->Commit());
  ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
  ASSERT_EQ(engine_.handler->Load(), NoError);
  storage_->FailWritesAfter(3);
  EXPECT_EQ(engine_.handler->Save(0), InvalidArgument);
  storage_->FailWritesAfter(std::nullopt);
  storage_->Discard();
  EXPECT_EQ(engine_.handler->SaveChanges(true), InvalidArgument);
  EXPECT_EQ(engine_.handler->SaveChanges(true), InvalidArgument);  // nothing written since
  ASSERT_EQ(engine_.handler->Save(0), NoError);
  ASSERT_TRUE(storage_->Commit());
  ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
  EXPECT_EQ(Loaded(), "text n|58.5|1170");
}

// Whole rows inserted above a stored block leave row bands of other heights than the default
// above it; the committed document loads all the same (the row counts of a host's sessions).
TEST(SaveRowsTest, RowsInsertedAboveAValueLoadBack) {
  struct Case {
    int32_t valueRow;
    int32_t insertAt;
    int32_t inserted;
  };
  for (const Case c : {Case{1500, 10, 5}, Case{2203, 1265, 121}}) {
    SCOPED_TRACE("value at row " + std::to_string(c.valueRow));
    auto storage = base::MakeRef<CMemoryBackingStorage>();
    TestEngine engine;
    CDataHandler& h = *engine.handler;
    h.GetMemoryHandler()->Storage().SetStorage(storage);
    engine.Number({0, 0, c.valueRow}, 42);
    ASSERT_EQ(h.InsertCells(0, 1, {0, 0, c.insertAt, -1, c.inserted}, nullptr), NoError);
    const CellAddress moved{0, 0, c.valueRow + c.inserted};
    ASSERT_EQ(engine.Show(moved), "42");
    ASSERT_EQ(h.Save(0), NoError);
    ASSERT_TRUE(storage->Commit());
    ASSERT_EQ(h.SaveChanges(true), NoError);
    ASSERT_EQ(h.Load(), NoError);
    EXPECT_EQ(engine.Show(moved), "42");
    EXPECT_EQ(engine.Show({0, 0, c.valueRow}), "");
  }
}

// Edits, a full write, a load, then the host commits the earlier write: the commit is refused,
// the loaded document shows what it loaded, and saving it stores that.
TEST_F(SaveTest, AFullWriteBeforeALoadIsNotCommittedAfterIt) {
  ASSERT_EQ(engine_.handler->Save(0), NoError);
  ASSERT_TRUE(storage_->Commit());
  ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
  engine_.Number(At("A1"), 555);
  ASSERT_EQ(engine_.handler->Save(0), NoError);
  ASSERT_EQ(engine_.handler->Load(), NoError);
  EXPECT_FALSE(storage_->Commit());
  EXPECT_EQ(storage_->LastCommitStatus(), storage::ECommitStatus::Stale);
  EXPECT_EQ(engine_.handler->SaveChanges(true), InvalidArgument);
  EXPECT_EQ(engine_.Show(At("A1")), "text a");
  ASSERT_EQ(engine_.handler->Save(0), NoError);
  ASSERT_TRUE(storage_->Commit());
  ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
  EXPECT_EQ(Loaded(), "text n|58.5|1170");
  TestEngine fresh(true, 0);
  fresh.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
  ASSERT_EQ(fresh.handler->Load(), NoError);
  EXPECT_EQ(fresh.Show(At("A1")), "text a");
}

}  // namespace
}  // namespace sheet::data_handler::testing

// ---------------------------------------------------------------------------------------------
// Random host sessions: edits with and without actions, full saves whose writes or commit may
// fail, loads, replays, undos, copies, views and pastes, in random order, with the actions,
// views and the clipboard kept across loads and released at random. Every load must give the
// last committed document, every replay the same document twice, and nothing may touch freed
// memory (the sanitizer build runs it too).

namespace sheet::data_handler::storage_faults {
namespace {

using base::NoError;
using storage::CMemoryBackingStorage;
using testing::At;
using testing::TestEngine;

std::string State(CDataHandler& h) { return testing::DocumentState(h, 6, 12); }

class HostSession {
 public:
  explicit HostSession(uint32_t seed) : rng_(seed) {
    h_.GetMemoryHandler()->Storage().SetStorage(storage_);
    RefPtr<ISelection> selection;
    h_.CreateSelection(1, &selection);
    selection->SetRange(0, {0, 0, 0, 2, 2}, nullptr);
    selection_ = selection;
    Save(false, 0);
  }

  void Step(int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (Pick(14)) {
      case 0:
      case 1:
      case 2:
        return Edit(true);
      case 3:
        return Edit(false);
      case 4:
        return Save(Pick(3) == 0, Pick(4) == 0 ? 1 + Pick(40) : 0);
      case 5:
        return RefusedCommit();
      case 6: {
        ASSERT_EQ(h_.Load(), NoError);
        ASSERT_EQ(State(h_), committed_);
        return;
      }
      case 7: {
        std::string reason;
        ASSERT_EQ(h_.ReplayActionJournal(&reason), NoError) << reason;
        const std::string once = State(h_);
        ASSERT_EQ(h_.ReplayActionJournal(&reason), NoError) << reason;
        ASSERT_EQ(State(h_), once);
        return;
      }
      case 8:
      case 9: {
        if (actions_.empty()) return;
        const EErrorValue s = actions_[Pick(actions_.size())]->Undo();
        ASSERT_TRUE(s == NoError || s == base::NoTarget || s == base::ActionPending) << s;
        return;
      }
      case 10:
        ASSERT_EQ(h_.CopyCells(1, {0, Pick(3), Pick(6), 1 + Pick(3), 1 + Pick(3)}), NoError);
        return;
      case 11: {
        const EErrorValue s = h_.PasteCells(0, {0, Pick(5), Pick(10)}, nullptr);
        ASSERT_TRUE(s == NoError || s == base::NoTarget) << s;
        if (!views_.empty()) {
          const EErrorValue v =
              h_.PasteDataObject(0, {0, Pick(5), Pick(10)}, views_[Pick(views_.size())].get(),
                                 nullptr);
          ASSERT_TRUE(v == NoError || v == base::NoTarget) << v;
        }
        return;
      }
      case 12: {
        RefPtr<IOVMSpreadsheetData> view;
        const CellRange range{0, 0, 0, 3, 4};
        ASSERT_EQ(h_.CreateSelectedDataObject(1, &range, &view, Pick(2) == 1), NoError);
        views_.push_back(view);
        for (const RefPtr<IOVMSpreadsheetData>& v : views_) {
          base::OVMString text;
          v->GetDisplayText(0, {0, Pick(3), Pick(4)}, &text);
        }
        return;
      }
      default:
        if (!actions_.empty() && Pick(2) == 0) actions_.erase(actions_.begin() + Pick(actions_.size()));
        if (!views_.empty() && Pick(2) == 0) views_.erase(views_.begin() + Pick(views_.size()));
        return;
    }
  }

 private:
  int32_t Pick(size_t n) { return static_cast<int32_t>(rng_() % n); }

  void Edit(bool withAction) {
    ActionHolder action;
    ActionHolder* holder = withAction ? &action : nullptr;
    const CellAddress cell{0, Pick(4), Pick(10)};
    const CellRange range{0, Pick(3), Pick(8), 1 + Pick(2), 1 + Pick(3)};
    switch (Pick(6)) {
      case 0:
        h_.SetNumber(0, &cell, Pick(100) / 4.0, holder);
        break;
      case 1:
        h_.SetString(0, &cell, u"t" + std::u16string(1, static_cast<char16_t>(u'a' + Pick(26))),
                     holder);
        break;
      case 2:
        h_.SetFormula(0, &cell, u"=A1+B" + std::u16string(1, static_cast<char16_t>(u'1' + Pick(9))),
                      holder);
        break;
      case 3:
        h_.ClearCells(0, range, holder);
        break;
      case 4:
        h_.DeleteCells(0, 1, {0, 0, Pick(10), -1, 1}, holder);
        break;
      default:
        h_.InsertCells(0, 1, range, holder);
        break;
    }
    if (!withAction) return;
    ASSERT_TRUE(action);
    ASSERT_EQ(action->Do(), NoError);
    actions_.push_back(action);
  }

  // The host's save; `twice`: a full write more before the commit; `failAfter`: the write
  // fails after that many good writes (0: none fails).
  void Save(bool twice, int32_t failAfter) {
    if (twice) {
      ASSERT_EQ(h_.Save(0), NoError);
    }
    if (failAfter > 0) storage_->FailWritesAfter(failAfter);
    const EErrorValue written = h_.Save(0);
    storage_->FailWritesAfter(std::nullopt);
    const std::string state = State(h_);
    if (written != NoError) {
      ASSERT_EQ(written, base::InvalidArgument);
      if (Pick(2) == 0) storage_->Discard();
      ASSERT_EQ(h_.SaveChanges(true), base::InvalidArgument);
      return;
    }
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(h_.SaveChanges(true), NoError);
    committed_ = state;
  }

  void RefusedCommit() {
    ASSERT_EQ(h_.Save(0), NoError);
    storage_->FailCommit(true);
    ASSERT_FALSE(storage_->Commit());
    storage_->FailCommit(false);
    if (Pick(2) == 0) storage_->Discard();
    ASSERT_EQ(h_.SaveChanges(false), NoError);
  }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine engine_;
  CDataHandler& h_ = *engine_.handler;
  std::mt19937 rng_;
  RefPtr<ISelection> selection_;
  std::vector<ActionHolder> actions_;
  std::vector<RefPtr<IOVMSpreadsheetData>> views_;
  std::string committed_;
};

TEST(StorageFaultSessionTest, LoadsGiveTheLastCommittedDocumentWhateverTheHostHolds) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    HostSession session(seed);
    for (int step = 0; step < 150; ++step) {
      session.Step(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace sheet::data_handler::storage_faults
