// A full write left pending while the host goes on: actions before and after it, writer passes
// in between, and the write then committed, discarded, refused as stale or cut short by the
// process ending. Whatever becomes of it, the stored journal holds the actions in the order they
// were done, and replaying it on a fresh engine gives the host's document.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::testing {
namespace {

using base::NoError;
using storage::CMemoryBackingStorage;
using storage::ECommitStatus;
using storage::EStorageStream;

storage::CMemoryHandler& MemoryOf(TestEngine& engine) {
  return *engine.handler->GetMemoryHandler();
}

// A storage holding what `from` has committed: what a host finds once its process ended.
base::RefPtr<CMemoryBackingStorage> CommittedCopy(CMemoryBackingStorage& from) {
  auto copy = base::MakeRef<CMemoryBackingStorage>();
  auto guard = from.Guard();
  for (const EStorageStream stream :
       {EStorageStream::Control, EStorageStream::Journal, EStorageStream::Cells,
        EStorageStream::RowProperties, EStorageStream::Strings})
    copy->MutableCommitted(stream) = from.Committed(stream);
  return copy;
}

// The host's save: a full write, the storage's commit, the engine's save.
void SaveHostInFull(TestEngine& engine, CMemoryBackingStorage& storage) {
  ASSERT_EQ(engine.handler->Save(0), NoError);
  ASSERT_TRUE(storage.Commit());
  ASSERT_EQ(engine.handler->SaveChanges(true), NoError);
}

// A fresh engine's document after it replayed the storage's journal over its content, or why
// the replay failed.
std::string ReplayedDocument(base::RefPtr<CMemoryBackingStorage> storage) {
  TestEngine fresh(true, 0);
  MemoryOf(fresh).Storage().SetStorage(storage);
  std::string reason;
  const EErrorValue status = fresh.handler->ReplayActionJournal(&reason);
  if (status != NoError) return "replay status " + std::to_string(status) + ": " + reason;
  return DocumentState(*fresh.handler);
}

// A fresh engine's document loaded from the storage's content.
std::string LoadedDocument(base::RefPtr<CMemoryBackingStorage> storage) {
  TestEngine fresh(true, 0);
  MemoryOf(fresh).Storage().SetStorage(storage);
  const EErrorValue status = fresh.handler->Load();
  if (status != NoError) return "load status " + std::to_string(status);
  return DocumentState(*fresh.handler);
}

// A host over a storage holding three sheets with a number each, saved in full.
struct StoredHost {
  StoredHost() {
    MemoryOf(host_).Storage().SetStorage(storage_);
    CDataHandler& h = *host_.handler;
    h.SetSheetName(0, 0, u"Alpha", nullptr);
    h.SetSheetName(0, 1, u"Beta", nullptr);
    h.SetSheetName(0, 2, u"Gamma", nullptr);
    host_.Number(At("A1", 0), 1);
    host_.Number(At("A1", 1), 2);
    host_.Number(At("A1", 2), 3);
    SaveHostInFull(host_, *storage_);
  }

  // Builds an action and does it; the record went to the journal queue when it was built.
  void Act(const std::function<EErrorValue(CDataHandler&, ActionHolder*)>& build) {
    ActionHolder action;
    ASSERT_EQ(build(*host_.handler, &action), base::ActionPending);
    ASSERT_EQ(action->Do(), NoError);
    done_.push_back(action);
  }
  void WriterPass() { MemoryOf(host_).Storage().WriterPass(); }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine host_{true, 3};
  std::vector<ActionHolder> done_;
};

EErrorValue InsertFirstSheet(CDataHandler& h, ActionHolder* a) {
  return h.InsertSheets(0, 0, 1, a);
}
EErrorValue NumberOnBeta(CDataHandler& h, ActionHolder* a) {
  // Beta is sheet 2 once a sheet was inserted in front.
  return h.SetNumber(0, ActionCell("B2", 2), 42, a);
}
EErrorValue NumberOnAlpha(CDataHandler& h, ActionHolder* a) {
  return h.SetNumber(0, ActionCell("C3", 1), 7, a);
}

// An action done before a full write, a second one written by a writer pass while the write is
// pending; then the write ends one way or another, and a third action follows. The stored
// journal, replayed over the stored content on a fresh engine, gives the host's document.
TEST(PendingFullWriteTest, EveryEndOfAPendingWriteLeavesAJournalThatReplaysTheHostsDocument) {
  struct Case {
    const char* name;
    // Ends the pending write; the storage a fresh engine then finds, or null for the host's.
    std::function<base::RefPtr<CMemoryBackingStorage>(StoredHost&)> end;
  };
  const Case cases[] = {
      {"committed",
       [](StoredHost& t) {
         EXPECT_TRUE(t.storage_->Commit());
         EXPECT_EQ(t.host_.handler->SaveChanges(true), NoError);
         return base::RefPtr<CMemoryBackingStorage>();
       }},
      {"discarded",
       [](StoredHost& t) {
         t.storage_->Discard();
         EXPECT_EQ(t.host_.handler->SaveChanges(false), NoError);
         return base::RefPtr<CMemoryBackingStorage>();
       }},
      {"refused as stale",
       [](StoredHost& t) {
         EXPECT_NE(LoadedDocument(t.storage_), "");  // another engine loads the content meanwhile
         EXPECT_FALSE(t.storage_->Commit());
         EXPECT_EQ(t.storage_->LastCommitStatus(), ECommitStatus::Stale);
         EXPECT_EQ(t.host_.handler->SaveChanges(false), NoError);
         return base::RefPtr<CMemoryBackingStorage>();
       }},
      {"refused by the storage",
       [](StoredHost& t) {
         t.storage_->FailCommit(true);
         EXPECT_FALSE(t.storage_->Commit());
         t.storage_->FailCommit(false);
         t.storage_->Discard();
         EXPECT_EQ(t.host_.handler->SaveChanges(false), NoError);
         return base::RefPtr<CMemoryBackingStorage>();
       }},
      {"process ends before the commit", [](StoredHost& t) { return CommittedCopy(*t.storage_); }},
      {"process ends between the storage's commit and the engine's",
       [](StoredHost& t) {
         EXPECT_TRUE(t.storage_->Commit());
         return CommittedCopy(*t.storage_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredHost t;
    t.Act(InsertFirstSheet);
    ASSERT_EQ(t.host_.handler->Save(0), NoError);
    t.Act(NumberOnBeta);
    t.WriterPass();
    base::RefPtr<CMemoryBackingStorage> found = c.end(t);
    if (!found) {
      t.Act(NumberOnAlpha);
      t.WriterPass();
      found = t.storage_;
    }
    const std::string host = DocumentState(*t.host_.handler);
    EXPECT_EQ(ReplayedDocument(found), host);
  }
}

// The process ends at every point of a save while actions go on: the stored journal is never
// out of order, and replaying it gives the host's document as of the last record written.
TEST(PendingFullWriteTest, TheProcessEndingAtAnyPointLeavesTheJournalInOrder) {
  const std::function<EErrorValue(CDataHandler&, ActionHolder*)> actions[] = {
      InsertFirstSheet,
      NumberOnBeta,
      NumberOnAlpha,
      [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 3, 1, a); },
      [](CDataHandler& h, ActionHolder* a) {
        return h.SetString(0, ActionCell("D4", 0), u"text", a);
      },
      [](CDataHandler& h, ActionHolder* a) {
        return h.InsertCells(0, 1, {1, 0, 1, -1, 2}, a);
      }};
  // Each step: an action, a writer pass, a full write, the storage's commit, the engine's.
  enum Step { kAct, kPass, kWrite, kCommit, kSave };
  const std::vector<Step> steps = {kAct,  kWrite, kAct,   kPass,   kAct,  kCommit, kSave,
                                   kPass, kAct,   kWrite, kAct,    kPass, kCommit, kAct,
                                   kSave, kPass,  kWrite, kCommit, kSave};
  for (size_t crashAt = 0; crashAt <= steps.size(); ++crashAt) {
    SCOPED_TRACE("process ends after step " + std::to_string(crashAt));
    StoredHost t;
    size_t next = 0;
    std::string written = DocumentState(*t.host_.handler);  // the document as far as stored
    bool unwritten = false;  // an action whose record no pass wrote yet
    for (size_t i = 0; i < crashAt; ++i) {
      switch (steps[i]) {
        case kAct:
          ASSERT_LT(next, std::size(actions));
          t.Act(actions[next++]);
          unwritten = true;
          break;
        case kPass:
          t.WriterPass();
          unwritten = false;
          break;
        case kWrite:  // a full write stores the records queued before it first
          ASSERT_EQ(t.host_.handler->Save(0), NoError);
          unwritten = false;
          break;
        case kCommit:
          ASSERT_TRUE(t.storage_->Commit());
          break;
        case kSave:
          ASSERT_EQ(t.host_.handler->SaveChanges(true), NoError);
          break;
      }
      if (!unwritten) written = DocumentState(*t.host_.handler);
    }
    EXPECT_EQ(ReplayedDocument(CommittedCopy(*t.storage_)), written);
  }
}

}  // namespace
}  // namespace sheet::data_handler::testing
