// A full write left pending while the host goes on: actions before and after it, writer passes
// in between, and the write then committed, discarded, refused as stale or cut short by the
// process ending. Whatever becomes of it, the stored journal holds the actions in the order they
// were done, and replaying it on a fresh engine gives the host's document; edits made while the
// write was pending are kept by the next save.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sheet/action_test_support.h"
#include "sheet/committed_copy.h"
#include "sheet/engine_test_support.h"
#include "sheet/seed_list.h"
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

// A document loaded and not read yet, a cell block added in front of the stored ones (so that
// the full write puts every stored block at another position), a full write, and an edit of
// the stored cells applied around the host's commit: between the storage's commit and the
// engine's, or queued before the storage's and applied whenever the worker gets to it. The edit
// reads the stored blocks: it must find their own records, and the next save must keep them.
TEST(PendingFullWriteTest, EditsAroundTheCommitReadTheStoredCells) {
  using Edit = std::function<EErrorValue(CDataHandler&, ActionHolder*)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  const Case cases[] = {
      {"a number",
       [](CDataHandler& h, ActionHolder* a) { return h.SetNumber(0, ActionCell("B5", 1), 77, a); }},
      {"rows deleted",
       [](CDataHandler& h, ActionHolder* a) {
         return h.DeleteCells(0, 1, {1, 0, 2, -1, 3}, a);
       }},
      {"rows inserted",
       [](CDataHandler& h, ActionHolder* a) {
         return h.InsertCells(0, 1, {1, 0, 2, -1, 3}, a);
       }},
      {"cells cleared",
       [](CDataHandler& h, ActionHolder* a) {
         return h.ClearCells(0, {1, 0, 0, 1, 4}, a);
       }},
      {"a block deleted, cells moving left",
       [](CDataHandler& h, ActionHolder* a) {
         return h.DeleteCells(0, 0, {1, 0, 2, 1, 3}, a);
       }},
  };
  enum When { kBetweenTheCommits, kQueuedBefore };
  auto stored = base::MakeRef<CMemoryBackingStorage>();
  {
    TestEngine writer(true, 2);
    MemoryOf(writer).Storage().SetStorage(stored);
    for (int32_t r = 0; r < 10; ++r) {
      writer.Number({0, 0, r}, 100 + r);
      writer.Number({1, 0, r}, r);
      writer.Number({1, 1, r}, 10 + r);
    }
    writer.Text({1, 2, 1500}, u"far");
    SaveHostInFull(writer, *stored);
  }
  const auto loaded = [](TestEngine& e, base::RefPtr<CMemoryBackingStorage> storage) {
    MemoryOf(e).Storage().SetStorage(storage);
    ASSERT_EQ(e.handler->Load(), NoError);
    e.Number(At("B1", 0), 9);  // a new block, written ahead of the stored ones
  };
  const auto apply = [](TestEngine& e, const Edit& edit, bool asAction) {
    ActionHolder action;
    if (!asAction) return edit(*e.handler, nullptr);
    const EErrorValue built = edit(*e.handler, &action);
    return built == base::ActionPending ? action->Do() : built;
  };
  for (const Case& c : cases) {
    for (const bool asAction : {false, true}) {
      for (const When when : {kBetweenTheCommits, kQueuedBefore}) {
        SCOPED_TRACE(std::string(c.name) + (asAction ? " by an action" : " plainly") +
                     ", applied " +
                     (when == kBetweenTheCommits ? "between the storage's commit and the engine's"
                                                 : "whenever the worker gets to it"));
        std::string expected;
        {
          TestEngine model(true, 0);
          loaded(model, CommittedCopy(*stored));
          ASSERT_EQ(apply(model, c.edit, asAction), NoError);
          expected = DocumentState(*model.handler);
        }
        const base::RefPtr<CMemoryBackingStorage> storage = CommittedCopy(*stored);
        TestEngine host(true, 0);
        loaded(host, storage);
        ASSERT_EQ(host.handler->Save(0), NoError);
        if (when == kQueuedBefore) {
          ASSERT_EQ(apply(host, c.edit, asAction), NoError);
        }
        ASSERT_TRUE(storage->Commit());
        if (when == kBetweenTheCommits) {
          ASSERT_EQ(apply(host, c.edit, asAction), NoError);
        }
        ASSERT_EQ(host.handler->SaveChanges(true), NoError);
        EXPECT_EQ(DocumentState(*host.handler), expected);
        SaveHostInFull(host, *storage);
        EXPECT_EQ(LoadedDocument(storage), expected);
      }
    }
  }
}

// ------------------------------------------------------------------ edits while a write pends

// A host session around pending full writes: plain writes, actions (some undone) and structural
// edits, made while a full write is pending, with writer passes (or the writer thread) in
// between; the write is committed or dropped, the host saves in full again, and a fresh engine
// loads the host's document. Seeds 1 to 4 of 8 rounds (fewer under the sanitizers);
// PENDING_WRITE_SEEDS=first:count and PENDING_WRITE_ROUNDS explore others.
class PendingWriteSession {
 public:
  PendingWriteSession(uint32_t seed, bool writerThread) : rng_(seed) {
    MemoryOf(host_).Storage().SetStorage(storage_);
    if (writerThread) MemoryOf(host_).Storage().StartWriterThread(std::chrono::milliseconds(1));
  }
  ~PendingWriteSession() {
    MemoryOf(host_).Storage().StopWriterThread();
    undo_.clear();
  }

  void Run(int32_t rounds) {
    for (int32_t round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
      Edits(Pick(4));
      Log("full write");
      ASSERT_EQ(H().Save(0), NoError) << trace_;
      Edits(1 + Pick(6));
      const int32_t end = Pick(4);
      if (end == 0) {
        Log("discard");
        storage_->Discard();
        ASSERT_EQ(H().SaveChanges(false), NoError) << trace_;
      } else {
        Log("commit");
        ASSERT_TRUE(storage_->Commit()) << trace_;
        if (Pick(2) == 0) Edits(1 + Pick(2));  // between the storage's commit and the engine's
        ASSERT_EQ(H().SaveChanges(true), NoError) << trace_;
      }
      Edits(Pick(3));
      Log("save");
      SaveHostInFull(host_, *storage_);
      const std::string expected = DocumentState(H());
      ASSERT_EQ(LoadedDocument(storage_), expected) << trace_;
      if (Pick(3) == 0) {
        Log("host reloads");
        undo_.clear();
        ASSERT_EQ(H().Load(), NoError) << trace_;
        ASSERT_EQ(DocumentState(H()), expected) << trace_;
      }
    }
  }

 private:
  CDataHandler& H() { return *host_.handler; }
  int32_t Pick(int32_t n) { return static_cast<int32_t>(rng_() % static_cast<uint32_t>(n)); }
  void Log(const std::string& line) { trace_ += line + "\n"; }
  int32_t Sheets() {
    int32_t sheets = 0;
    H().GetSheetCount(1, &sheets);  // waits for the changes queued before
    return sheets;
  }

  void Edits(int32_t count) {
    for (int32_t i = 0; i < count && !::testing::Test::HasFailure(); ++i) {
      const int32_t roll = Pick(10);
      if (roll < 4) {
        Value(Pick(2) == 0);
      } else if (roll < 7) {
        Structure(Pick(2) == 0);
      } else if (roll < 8 && !undo_.empty()) {
        Log("undo");
        ASSERT_EQ(undo_.back()->Undo(), NoError) << trace_;
        undo_.pop_back();
      } else {
        Log("writer pass");
        MemoryOf(host_).Storage().WriterPass();
      }
    }
  }

  // Runs a write plainly or as an action done at once.
  void Make(bool asAction, const std::string& what,
            const std::function<EErrorValue(ActionHolder*)>& write) {
    Log((asAction ? "action " : "plain ") + what);
    if (!asAction) {
      ASSERT_EQ(write(nullptr), NoError) << trace_;
      return;
    }
    ActionHolder action;
    ASSERT_EQ(write(&action), base::ActionPending) << trace_;
    ASSERT_EQ(action->Do(), NoError) << trace_;
    undo_.push_back(action);
  }

  void Value(bool asAction) {
    const int32_t sheets = Sheets();  // none once undoing an inserted sheet removed the last
    if (sheets == 0) return;
    const CellAddress cell{Pick(sheets), Pick(6), Pick(12)};
    const std::string at = std::to_string(cell.sheet) + ":" + std::to_string(cell.column) + ":" +
                           std::to_string(cell.row);
    const int32_t kind = Pick(3);
    const int32_t n = Pick(1000);
    if (kind == 0) {
      Make(asAction, "number " + std::to_string(n) + " at " + at,
           [&](ActionHolder* a) { return H().SetNumber(0, &cell, n, a); });
    } else if (kind == 1) {
      const std::u16string text = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)) +
                                  std::u16string(static_cast<size_t>(n % 40), u'x');
      Make(asAction, "text at " + at,
           [&](ActionHolder* a) { return H().SetString(0, &cell, text, a); });
    } else {
      const std::u16string text = u"=A1+" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10));
      Make(asAction, "formula at " + at,
           [&](ActionHolder* a) { return H().SetFormula(0, &cell, text, a); });
    }
  }

  void Structure(bool asAction) {
    const int32_t sheets = Sheets();
    const int32_t sheet = Pick(std::max(sheets, 1));
    const int32_t at = Pick(6);
    const int32_t count = 1 + Pick(2);
    const std::string where = " " + std::to_string(sheet) + " at " + std::to_string(at) +
                              " count " + std::to_string(count);
    switch (sheets == 0 ? 4 : Pick(6)) {
      case 0:
        Make(asAction, "insert rows" + where, [&](ActionHolder* a) {
          return H().InsertCells(0, 1, {sheet, 0, at, -1, count}, a);
        });
        break;
      case 1:
        Make(asAction, "delete rows" + where, [&](ActionHolder* a) {
          return H().DeleteCells(0, 1, {sheet, 0, at, -1, count}, a);
        });
        break;
      case 2:
        Make(asAction, "insert columns" + where, [&](ActionHolder* a) {
          return H().InsertCells(0, 0, {sheet, at, 0, count, -1}, a);
        });
        break;
      case 3:
        Make(asAction, "delete block" + where, [&](ActionHolder* a) {
          return H().DeleteCells(0, 0, {sheet, at, at, count, count}, a);
        });
        break;
      case 4:
        if (sheets >= 5) return;
        Make(asAction, "insert sheet",
             [&](ActionHolder* a) { return H().InsertSheets(0, Pick(sheets + 1), 1, a); });
        break;
      default:
        if (sheets <= 1) return;
        Make(asAction, "delete sheet" + where,
             [&](ActionHolder* a) { return H().DeleteSheets(0, sheet, 1, a); });
        break;
    }
  }

  std::mt19937 rng_;
  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine host_{true, 2};
  std::vector<ActionHolder> undo_;
  std::string trace_;
};

// The sanitizers run sessions many times slower: fewer seeds and rounds there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kPendingWriteSeeds = 2;
constexpr int32_t kPendingWriteRounds = 6;
#else
constexpr uint32_t kPendingWriteSeeds = 4;
constexpr int32_t kPendingWriteRounds = 8;
#endif

std::vector<uint32_t> PendingWriteSeeds() {
  return SeedList("PENDING_WRITE_SEEDS", kPendingWriteSeeds);
}

TEST(PendingWriteSessionTest, EditsWhileAFullWritePendsAreKeptByTheNextSave) {
  const int32_t rounds = EnvCount("PENDING_WRITE_ROUNDS", kPendingWriteRounds);
  for (const bool writerThread : {false, true}) {
    for (const uint32_t seed : PendingWriteSeeds()) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (writerThread ? " with" : " without") +
                   " the writer thread (again: PENDING_WRITE_SEEDS=" + std::to_string(seed) +
                   ":1)");
      PendingWriteSession(seed, writerThread).Run(rounds);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace sheet::data_handler::testing
