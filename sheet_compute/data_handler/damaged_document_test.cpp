// A damaged document as a host meets it: one stored cell block damaged at rest (a record naming
// what does not exist, a stored size that is wrong, a stored size running past the end of its
// stream). The damage refuses only the changes that must read the damaged cells; every other
// edit is applied. The document saves in place and moves to a new storage with the block carried
// damaged; a read that fails for a while refuses the save or the switch until it reads whole;
// a clear of the damaged cells makes the document whole again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sheet/block_damages.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/cells/cell_store.h"

namespace sheet::data_handler::testing::damaged_document {

using base::NoError;
using storage::CMemoryBackingStorage;
using storage::EStorageStream;

std::string Said(EErrorValue s) { return s == NoError ? "ok" : "status " + std::to_string(s); }

const std::string kLost = Said(base::InvalidArgument);  // what a read of a damaged cell answers
const std::string kEmpty = Said(base::EmptyCell);

class DamagedDocumentTest : public ::testing::Test {
 protected:
  // Sheets Front (A1 = 7), Data (A5 = 5) and Sums (A1 = 1, D5 = 9, D1202 `=Data!A5+1` alone in
  // its block: column D, rows 1001-2000), written in full; then the block of D1202 damaged.
  void StoreDamaged(const BlockDamage& damage) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> engine = Engine(storage_);
    CDataHandler& h = *engine->handler;
    h.InsertSheets(0, 0, 3, nullptr);
    h.SetSheetName(0, 0, u"Front", nullptr);
    h.SetSheetName(0, 1, u"Data", nullptr);
    h.SetSheetName(0, 2, u"Sums", nullptr);
    engine->Number({0, 0, 0}, 7);
    engine->Number({1, 0, 4}, 5);
    engine->Number({2, 0, 0}, 1);
    engine->Number({2, 3, 4}, 9);  // Sums!D5: a readable cell of the damaged block's column
    engine->Formula({2, 3, 1201}, u"=Data!A5+1");
    ASSERT_EQ(engine->Show({2, 3, 1201}), "6");
    ASSERT_EQ(SaveInFull(*engine, *storage_), "saved ok");
    const storage::CCellBlock* block = engine->handler->GetMemoryHandler()
                                           ->CellStore()
                                           .GetSheetData(2)
                                           ->rowBands[1]
                                           ->cellBlocks[3]
                                           .get();
    ASSERT_NE(block, nullptr);
    damage.apply(storage_->MutableCommitted(EStorageStream::Cells),
                 static_cast<size_t>(block->StoredOffset()));
  }
  // Sheet S: A1 = 1 and A12 = 12, and B<first + 1>:B<first + 10> = 1..10, written in full; then
  // the block of column B, rows 1-1000 (the last block written), damaged.
  void StoreColumnB(const BlockDamage& damage, int32_t first) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> engine = Engine(storage_);
    engine->handler->InsertSheets(0, 0, 1, nullptr);
    engine->handler->SetSheetName(0, 0, u"S", nullptr);
    engine->Number({0, 0, 0}, 1);
    engine->Number({0, 0, 11}, 12);
    for (int32_t i = 0; i < 10; ++i) engine->Number({0, 1, first + i}, i + 1);
    ASSERT_EQ(SaveInFull(*engine, *storage_), "saved ok");
    const storage::CCellBlock* block = engine->handler->GetMemoryHandler()
                                           ->CellStore()
                                           .GetSheetData(0)
                                           ->rowBands[0]
                                           ->cellBlocks[1]
                                           .get();
    ASSERT_NE(block, nullptr);
    damage.apply(storage_->MutableCommitted(EStorageStream::Cells),
                 static_cast<size_t>(block->StoredOffset()));
  }
  static std::unique_ptr<TestEngine> Engine(const RefPtr<CMemoryBackingStorage>& storage) {
    auto engine = std::make_unique<TestEngine>(true, 0);
    engine->handler->GetMemoryHandler()->Storage().SetStorage(storage);
    return engine;
  }
  static std::unique_ptr<TestEngine> Loaded(const RefPtr<CMemoryBackingStorage>& storage) {
    std::unique_ptr<TestEngine> engine = Engine(storage);
    EXPECT_EQ(engine->handler->Load(), NoError);
    return engine;
  }
  // The host's save: a full write, the storage's commit, the engine's save; what each answered.
  static std::string SaveInFull(TestEngine& engine, CMemoryBackingStorage& storage) {
    const EErrorValue written = engine.handler->Save(0);
    if (written != NoError) {
      storage.Discard();
      engine.handler->SaveChanges(false);
      return "write " + Said(written);
    }
    if (!storage.Commit()) return "commit refused";
    return "saved " + Said(engine.handler->SaveChanges(true));
  }
  static std::string Number(TestEngine& engine, const CellAddress& cell) {
    double value = 0;
    const EErrorValue s = engine.handler->GetNumber(1, &cell, &value);
    return s == NoError ? std::to_string(static_cast<int64_t>(value)) : Said(s);
  }
  static int32_t SheetOf(TestEngine& engine, const std::u16string& name) {
    int32_t sheet = -1;
    engine.handler->GetSheetIndex(1, name, &sheet);
    return sheet;
  }
  // The cells that matter, wherever their sheets went: Front!A1:A2, Data!A5, Sums!A1, D1202.
  static std::string Shown(TestEngine& engine) {
    const int32_t front = SheetOf(engine, u"Front"), data = SheetOf(engine, u"Data"),
                  sums = SheetOf(engine, u"Sums");
    int32_t sheets = 0;
    engine.handler->GetSheetCount(1, &sheets);
    return std::to_string(sheets) + " sheets; Front " + Number(engine, {front, 0, 0}) + "," +
           Number(engine, {front, 0, 1}) + "; Data!A5 " + Number(engine, {data, 0, 4}) +
           "; Sums!A1 " + Number(engine, {sums, 0, 0}) + "; Sums!D1202 " +
           Number(engine, {sums, 3, 1201});
  }
  static bool Failed(NoticeLog& notices) {
    const std::vector<EChangeCode> codes = notices.TakeCodes();
    return std::find(codes.begin(), codes.end(), ChangeFailed) != codes.end();
  }

  RefPtr<CMemoryBackingStorage> storage_;
};

// Wrong record, wrong size (two ways), size past the end of the stream.
const std::vector<BlockDamage> kDamages = BlockDamages(0);

const std::string kAsStored =
    "3 sheets; Front 7," + kEmpty + "; Data!A5 5; Sums!A1 1; Sums!D1202 " + kLost;

// Makes a change plainly, or as an action (kept in `action`) done at once, and waits until the
// worker has applied it.
void MadeAndWaitedFor(CDataHandler& h,
                      const std::function<EErrorValue(CDataHandler&, ActionHolder*)>& make,
                      bool asAction, ActionHolder& action) {
  if (asAction) {
    ASSERT_EQ(make(h, &action), base::ActionPending);
    EXPECT_EQ(action->Do(), NoError);
  } else {
    EXPECT_EQ(make(h, nullptr), NoError);
  }
  h.WaitForQueuedChanges();
}

// An edit that reads no cell of the damaged block is applied, plain or as an action that is
// done, undone and done again; it is saved and reloaded with the block still damaged. Edits
// that must move or rewrite the damaged formula cell are refused and change nothing.
TEST_F(DamagedDocumentTest, OnlyEditsThatReadTheDamagedCellsAreRefused) {
  using Make = std::function<EErrorValue(CDataHandler&, ActionHolder*)>;
  struct Edit {
    const char* name;
    Make make;
    std::string after;  // "" : refused, the document stays as stored
  };
  const std::string lost = "; Sums!D1202 " + kLost;
  const std::vector<Edit> edits = {
      {"row inserted at the top of Front",
       [](CDataHandler& h, ActionHolder* a) {
         return h.InsertCells(0, 1, {0, 0, 0, -1, 1}, a);
       },
       "3 sheets; Front " + kEmpty + ",7; Data!A5 5; Sums!A1 1" + lost},
      {"sheet inserted at the end",
       [](CDataHandler& h, ActionHolder* a) { return h.InsertSheets(0, 3, 1, a); },
       "4 sheets; Front 7," + kEmpty + "; Data!A5 5; Sums!A1 1" + lost},
      {"column A of Front deleted",
       [](CDataHandler& h, ActionHolder* a) {
         return h.DeleteCells(0, 0, {0, 0, 0, 1, -1}, a);
       },
       "3 sheets; Front " + kEmpty + "," + kEmpty + "; Data!A5 5; Sums!A1 1" + lost},
      {"rows of Data below the formula's input deleted",
       [](CDataHandler& h, ActionHolder* a) {
         return h.DeleteCells(0, 1, {1, 0, 5, -1, 2}, a);
       },
       kAsStored},
      {"Front moved last",
       [](CDataHandler& h, ActionHolder* a) { return h.MoveSheets(0, 0, 1, 2, a); }, ""},
      {"rows of Data above the formula's input inserted",
       [](CDataHandler& h, ActionHolder* a) {
         return h.InsertCells(0, 1, {1, 0, 0, -1, 2}, a);
       },
       ""},
      {"sheet inserted in front of Sums",
       [](CDataHandler& h, ActionHolder* a) { return h.InsertSheets(0, 2, 1, a); }, ""},
  };
  for (const BlockDamage& damage : kDamages) {
    StoreDamaged(damage);
    for (const Edit& edit : edits) {
      for (const bool asAction : {false, true}) {
        SCOPED_TRACE(std::string(damage.name) + ": " + edit.name + (asAction ? " (action)" : ""));
        std::unique_ptr<TestEngine> loaded = Loaded(storage_);
        CDataHandler& h = *loaded->handler;
        ASSERT_EQ(Shown(*loaded), kAsStored);
        NoticeLog notices;
        h.SetChangeCallback(notices.Callback());
        ActionHolder action;
        MadeAndWaitedFor(h, edit.make, asAction, action);
        if (::testing::Test::HasFatalFailure()) return;
        const bool applies = !edit.after.empty();
        EXPECT_EQ(Failed(notices), !applies);
        EXPECT_EQ(Shown(*loaded), applies ? edit.after : kAsStored);
        if (!applies) continue;
        if (asAction) {
          EXPECT_EQ(action->Undo(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          EXPECT_EQ(Shown(*loaded), kAsStored);
          EXPECT_EQ(action->Do(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          EXPECT_EQ(Shown(*loaded), edit.after);
        }
        EXPECT_EQ(SaveInFull(*loaded, *storage_), "saved ok");
        EXPECT_EQ(Shown(*Loaded(storage_)), edit.after);
        StoreDamaged(damage);  // the next edit starts from the stored document again
      }
    }
  }
}

// The document saves in place, and moves to a new storage (read before or not): the readable
// cells reach it, and the damaged block goes along damaged, through further saves and switches.
// A read that fails for a while refuses the save or the switch, and a later try succeeds; the
// damaged block's own bytes reading short (as a size past the end of its stream does on every
// try, whatever the storage reports) refuses nothing.
TEST_F(DamagedDocumentTest, ADamagedDocumentSavesInPlaceAndToANewStorage) {
  struct Case {
    const char* name;
    bool readFirst;   // the damaged cell was read (and found damaged) before
    bool shortReads;  // reads come back short at the first try
    bool switchStorage;
    bool readAll = false;  // every readable cell was read before: only the damage is unread
  };
  const std::vector<Case> cases = {
      {"saved in place", false, false, false},
      {"saved in place after a failed read", false, true, false},
      {"saved in place with only the damaged bytes reading short", false, true, false, true},
      {"switched unread", false, false, true},
      {"switched after the damage was met", true, false, true},
      {"switched after a failed read", true, true, true},
      {"switched with only the damaged bytes reading short", false, true, true, true},
  };
  const std::string refused = Said(base::InvalidArgument);
  for (const BlockDamage& damage : kDamages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(damage.name) + ": " + c.name);
      StoreDamaged(damage);
      std::unique_ptr<TestEngine> loaded = Loaded(storage_);
      if (c.readFirst) {
        EXPECT_EQ(Number(*loaded, {2, 3, 1201}), kLost);
      }
      if (c.readAll) {
        EXPECT_EQ(Shown(*loaded), kAsStored);
        EXPECT_EQ(Number(*loaded, {2, 3, 4}), "9");
      }
      RefPtr<CMemoryBackingStorage> target = storage_;
      if (c.switchStorage) {
        target = base::MakeRef<CMemoryBackingStorage>();
        storage::CContentStorage& storage = loaded->handler->GetMemoryHandler()->Storage();
        if (c.shortReads) {
          storage_->ShortenReads(1);
          EXPECT_EQ(storage.SetStorage(target), c.readAll ? NoError : base::InvalidArgument);
          EXPECT_EQ(storage.GetStorage(), c.readAll ? target : storage_);
          storage_->ShortenReads(0);
        }
        EXPECT_EQ(storage.SetStorage(target), NoError);
        EXPECT_EQ(storage.GetStorage(), target);
      } else if (c.shortReads) {
        storage_->ShortenReads(1);
        EXPECT_EQ(SaveInFull(*loaded, *storage_), c.readAll ? "saved ok" : "write " + refused);
        storage_->ShortenReads(0);
      }
      loaded->Number({0, 1, 0}, 3);  // Front!B1, after the switch
      EXPECT_EQ(Number(*loaded, {2, 3, 1201}), kLost);
      EXPECT_EQ(SaveInFull(*loaded, *target), "saved ok");
      EXPECT_EQ(SaveInFull(*loaded, *target), "saved ok");
      std::unique_ptr<TestEngine> again = Loaded(target);
      EXPECT_EQ(Shown(*again), kAsStored);
      EXPECT_EQ(Number(*again, {0, 1, 0}), "3");
      // Once more to a storage of its own, from the reloaded copy.
      auto third = base::MakeRef<CMemoryBackingStorage>();
      EXPECT_EQ(again->handler->GetMemoryHandler()->Storage().SetStorage(third), NoError);
      EXPECT_EQ(SaveInFull(*again, *third), "saved ok");
      EXPECT_EQ(Shown(*Loaded(third)), kAsStored);
    }
  }
}

// A clear of the damaged block's cells is applied (they are lost already), plain or as an action:
// the cells read empty, the formula the block held is gone from its entry (an edit of its input
// no longer needs it), the column can be deleted, and the document saves whole. The undo of the
// clear gives back every other cell it took; the damaged cells stay empty (nothing of them could
// be kept). A clear of part of the block (D1202 alone) takes that part only: the rest of the
// block stays damaged until the column is deleted.
TEST_F(DamagedDocumentTest, AClearOfTheDamagedCellsMakesTheDocumentWhole) {
  struct Clear {
    const char* name;
    CellRange range;
    bool applies;
  };
  const std::vector<Clear> clears = {
      {"the block's rows of column D", {2, 3, 1000, 1, 1000}, true},
      {"column D", {2, 3, 0, 1, -1}, true},
      {"D1202 alone", {2, 3, 1201, 1, 1}, true},
  };
  const std::string whole = "3 sheets; Front 7," + kEmpty + "; Data!A5 5; Sums!A1 1; Sums!D1202 ";
  for (const BlockDamage& damage : kDamages) {
    for (const Clear& clear : clears) {
      for (const bool asAction : {false, true}) {
        SCOPED_TRACE(std::string(damage.name) + ": " + clear.name + (asAction ? " (action)" : ""));
        StoreDamaged(damage);
        std::unique_ptr<TestEngine> loaded = Loaded(storage_);
        CDataHandler& h = *loaded->handler;
        NoticeLog notices;
        h.SetChangeCallback(notices.Callback());
        const CellRange& range = clear.range;
        ActionHolder action;
        if (asAction) {
          ASSERT_EQ(h.ClearCells(0, range, &action), base::ActionPending);
          EXPECT_EQ(action->Do(), NoError);
        } else {
          EXPECT_EQ(h.ClearCells(0, range, nullptr), NoError);
        }
        h.WaitForQueuedChanges();
        EXPECT_EQ(Failed(notices), !clear.applies);
        EXPECT_EQ(Shown(*loaded), whole + (clear.applies ? kEmpty : kLost));
        if (!clear.applies) continue;
        EXPECT_EQ(Number(*loaded, {2, 3, 4}), range.rowCount == -1 ? kEmpty : "9");
        if (asAction) {
          EXPECT_EQ(action->Undo(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          EXPECT_EQ(Shown(*loaded), whole + kEmpty);
          EXPECT_EQ(Number(*loaded, {2, 3, 4}), "9");
          EXPECT_EQ(action->Do(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          EXPECT_EQ(Shown(*loaded), whole + kEmpty);
        }
        // Rows inserted above the formula's input rewrite no lost formula now.
        EXPECT_EQ(h.InsertCells(0, 1, {1, 0, 0, -1, 2}, nullptr), NoError);
        EXPECT_EQ(h.DeleteCells(0, 0, {2, 3, 0, 1, -1}, nullptr), NoError);
        h.WaitForQueuedChanges();
        EXPECT_FALSE(Failed(notices));
        EXPECT_EQ(Number(*loaded, {1, 0, 6}), "5");
        EXPECT_EQ(SaveInFull(*loaded, *storage_), "saved ok");
        std::unique_ptr<TestEngine> again = Loaded(storage_);
        EXPECT_EQ(Number(*again, {1, 0, 6}), "5");
        EXPECT_EQ(Number(*again, {2, 3, 1201}), kEmpty);
        EXPECT_EQ(Number(*again, {2, 0, 0}), "1");
        int32_t row = 0;
        EXPECT_EQ(again->handler->GetLastUsedRow(&row, 2, 0, -1), NoError);
        EXPECT_EQ(row, 0);
      }
    }
  }
}

// A clear or a deletion of lines that removes every place of the damaged block (its place in the
// bands: column D, rows 1001-2000 of Sums), alone or in pieces, is applied, plain or as an action
// that is undone and done again: the damaged cells are taken as lost, every other cell moves or
// comes back as for a whole document, and the document saves whole. A clear that leaves places
// of the block takes the places it covers and leaves the others damaged; a deletion that leaves
// one is refused and changes nothing; so is one whose other reads fail for the moment, which a
// later try applies.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kEveryDamageForEachChange = false;
#else
constexpr bool kEveryDamageForEachChange = true;
#endif

TEST_F(DamagedDocumentTest, AClearOrDeletionOfEveryPlaceOfTheDamagedBlockIsApplied) {
  using Make = std::function<EErrorValue(CDataHandler&, ActionHolder*)>;
  const auto deletion = [](int32_t mode, CellRange range) -> Make {
    return [mode, range](CDataHandler& h, ActionHolder* a) {
      return h.DeleteCells(0, mode, range, a);
    };
  };
  const auto clearInPieces = [](std::vector<CellRange> pieces) -> Make {
    return [pieces](CDataHandler& h, ActionHolder* a) {
      RefPtr<ISelection> selection;
      EXPECT_EQ(h.CreateSelection(0, &selection), NoError);
      EXPECT_EQ(selection->SetRanges(0, pieces, nullptr), NoError);
      h.WaitForQueuedChanges();
      return h.ClearCellsInSelection(0, SelectionIdOf(selection.get()), a);
    };
  };
  struct Change {
    const char* name;
    Make make;
    std::string d5;              // what Sums!D5 (9) reads once applied; "" : refused
    bool readsTheSheet = true;   // a deletion reads every other block of Sums first
    std::string d1202 = kEmpty;  // what Sums!D1202 reads once applied
  };
  const std::vector<Change> changes = {
      {"column D deleted", deletion(kShiftRight, {2, 3, 0, 1, -1}), kEmpty},
      {"columns C:E deleted", deletion(kShiftRight, {2, 2, 0, 3, -1}), kEmpty},
      {"rows 1001-2000 deleted", deletion(kShiftDown, {2, 0, 1000, -1, 1000}), "9"},
      {"rows 901-2100 deleted", deletion(kShiftDown, {2, 0, 900, -1, 1200}), "9"},
      {"D1001:D2000 deleted left", deletion(kShiftRight, {2, 3, 1000, 1, 1000}), "9"},
      {"D1001:D1500 and D1501:D2000 cleared",
       clearInPieces({{2, 3, 1000, 1, 500}, {2, 3, 1500, 1, 500}}), "9", false},
      {"C1001:D1600 and D1401:E2000 cleared",
       clearInPieces({{2, 2, 1000, 2, 600}, {2, 3, 1400, 2, 600}}), "9", false},
      // The rest of the block moves up, still damaged, over D1202.
      {"rows 1001-1500 deleted", deletion(kShiftDown, {2, 0, 1000, -1, 500}), "9", true, kLost},
      {"D1001:D1500 and D1601:D2000 cleared",
       clearInPieces({{2, 3, 1000, 1, 500}, {2, 3, 1600, 1, 400}}), "9", false},
  };
  const std::string whole = "3 sheets; Front 7," + kEmpty + "; Data!A5 5; Sums!A1 1; Sums!D1202 ";
  for (size_t d = 0; d < kDamages.size(); ++d) {
    const BlockDamage& damage = kDamages[d];
    for (size_t c = 0; c < changes.size(); ++c) {
      const Change& change = changes[c];
      // The sanitizers run each load many times slower: there every change meets one damage, in
      // turn, so that every change and every damage is still met.
      if (!kEveryDamageForEachChange && c % kDamages.size() != d) continue;
      for (const bool asAction : {false, true}) {
        SCOPED_TRACE(std::string(damage.name) + ": " + change.name + (asAction ? " (action)" : ""));
        StoreDamaged(damage);
        std::unique_ptr<TestEngine> loaded = Loaded(storage_);
        CDataHandler& h = *loaded->handler;
        NoticeLog notices;
        h.SetChangeCallback(notices.Callback());
        const bool applies = !change.d5.empty();
        ActionHolder action;
        const auto make = [&] {
          if (!asAction) {
            EXPECT_EQ(change.make(h, nullptr), NoError);
            return;
          }
          action = ActionHolder();
          const EErrorValue made = change.make(h, &action);
          EXPECT_EQ(made, base::ActionPending) << "the action is not made";
          if (made == base::ActionPending) {
            EXPECT_EQ(action->Do(), NoError);
          } else {
            action = ActionHolder();
          }
        };
        if (applies && change.readsTheSheet) {
          // Reads failing for the moment refuse it, and nothing changes.
          storage_->ShortenReads(1);
          make();
          h.WaitForQueuedChanges();
          storage_->ShortenReads(0);
          EXPECT_TRUE(Failed(notices)) << "applied while reads fail";
          EXPECT_EQ(Shown(*loaded), kAsStored);
        }
        make();
        h.WaitForQueuedChanges();
        EXPECT_EQ(Failed(notices), !applies);
        EXPECT_EQ(Shown(*loaded), whole + (applies ? change.d1202 : kLost));
        EXPECT_EQ(Number(*loaded, {2, 3, 4}), applies ? change.d5 : "9");
        if (!applies) continue;
        const std::string after = Shown(*loaded);
        if (asAction && action) {
          EXPECT_EQ(action->Undo(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          EXPECT_EQ(Shown(*loaded), whole + kEmpty);
          EXPECT_EQ(Number(*loaded, {2, 3, 4}), "9");
          EXPECT_EQ(action->Do(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          EXPECT_EQ(Shown(*loaded), after);
        }
        // Rows inserted above the formula's input rewrite no lost formula now.
        EXPECT_EQ(h.InsertCells(0, 1, {1, 0, 0, -1, 2}, nullptr), NoError);
        h.WaitForQueuedChanges();
        EXPECT_FALSE(Failed(notices));
        EXPECT_EQ(Number(*loaded, {1, 0, 6}), "5");
        EXPECT_EQ(SaveInFull(*loaded, *storage_), "saved ok");
        std::unique_ptr<TestEngine> again = Loaded(storage_);
        EXPECT_EQ(Number(*again, {1, 0, 6}), "5");
        EXPECT_EQ(Number(*again, {2, 3, 1201}), change.d1202);
        EXPECT_EQ(Number(*again, {2, 3, 4}), change.d5);
        EXPECT_EQ(Number(*again, {2, 0, 0}), "1");
      }
    }
  }
}

// A clear or a deletion of rows that takes only part of the damaged block's place (column B,
// rows 1-1000 of S, a block holding B<first + 1>:B<first + 10>) is applied, plain or as an
// action: the band is split at the area's edges, the part inside is taken as lost and reads empty
// and writable, the parts outside stay damaged (read as lost, before and after saving in place
// or to a new storage and reloading), and the readable block of the same band (A1 = 1,
// A12 = 12) keeps its records. A deletion moves the rest of the block up, still damaged. The
// undo gives back every readable cell; the damaged cells taken out stay empty.
TEST_F(DamagedDocumentTest, APartOfTheDamagedBlockIsClearedOrDeleted) {
  using Make = std::function<EErrorValue(CDataHandler&, ActionHolder*)>;
  const auto clear = [](std::vector<CellRange> pieces) -> Make {
    return [pieces](CDataHandler& h, ActionHolder* a) {
      if (pieces.size() == 1) return h.ClearCells(0, pieces.front(), a);
      RefPtr<ISelection> selection;
      EXPECT_EQ(h.CreateSelection(0, &selection), NoError);
      EXPECT_EQ(selection->SetRanges(0, pieces, nullptr), NoError);
      h.WaitForQueuedChanges();
      return h.ClearCellsInSelection(0, SelectionIdOf(selection.get()), a);
    };
  };
  const auto rowsDeleted = [](int32_t row, int32_t count) -> Make {
    return [row, count](CDataHandler& h, ActionHolder* a) {
      return h.DeleteCells(0, kShiftDown, {0, 0, row, -1, count}, a);
    };
  };
  using Cells = std::vector<std::pair<CellAddress, std::string>>;
  const std::string x = "lost", e = kEmpty;
  struct Change {
    const char* name;
    int32_t first;  // the block's first row holding a value
    Make make;
    Cells after;        // once applied; "lost" reads as lost
    Cells undone;       // once the action is undone
    CellAddress write;  // a cell written once applied: it takes the value
  };
  // The cells of the block's own band that are not named read as before.
  const std::vector<Change> changes = {
      {"B1:B10 cleared",
       0,
       clear({{0, 1, 0, 1, 10}}),
       {{{0, 1, 0}, e},
        {{0, 1, 9}, e},
        {{0, 1, 10}, x},
        {{0, 1, 999}, x},
        {{0, 1, 1000}, e},
        {{0, 0, 0}, "1"},
        {{0, 0, 11}, "12"}},
       {{{0, 1, 0}, e}, {{0, 1, 9}, e}, {{0, 1, 10}, x}, {{0, 0, 0}, "1"}, {{0, 0, 11}, "12"}},
       {0, 1, 0}},
      {"B1:B5 and B6:B10 cleared",
       0,
       clear({{0, 1, 0, 1, 5}, {0, 1, 5, 1, 5}}),
       {{{0, 1, 0}, e}, {{0, 1, 5}, e}, {{0, 1, 9}, e}, {{0, 1, 10}, x}, {{0, 0, 11}, "12"}},
       {{{0, 1, 4}, e}, {{0, 1, 9}, e}, {{0, 1, 10}, x}, {{0, 0, 0}, "1"}},
       {0, 1, 9}},
      {"B1:B5 cleared",
       0,
       clear({{0, 1, 0, 1, 5}}),
       {{{0, 1, 0}, e}, {{0, 1, 4}, e}, {{0, 1, 5}, x}, {{0, 1, 10}, x}, {{0, 0, 0}, "1"}},
       {{{0, 1, 4}, e}, {{0, 1, 5}, x}, {{0, 0, 0}, "1"}},
       {0, 1, 4}},
      {"rows 1-10 deleted",
       0,
       rowsDeleted(0, 10),
       {{{0, 1, 0}, x}, {{0, 1, 989}, x}, {{0, 1, 990}, e}, {{0, 0, 0}, e}, {{0, 0, 1}, "12"}},
       {{{0, 1, 0}, e},
        {{0, 1, 9}, e},
        {{0, 1, 10}, x},
        {{0, 1, 999}, x},
        {{0, 0, 0}, "1"},
        {{0, 0, 11}, "12"}},
       {0, 1, 990}},
      {"B500:B510 cleared",
       499,
       clear({{0, 1, 499, 1, 11}}),
       {{{0, 1, 0}, x},
        {{0, 1, 498}, x},
        {{0, 1, 499}, e},
        {{0, 1, 509}, e},
        {{0, 1, 510}, x},
        {{0, 0, 0}, "1"},
        {{0, 0, 11}, "12"}},
       {{{0, 1, 498}, x}, {{0, 1, 499}, e}, {{0, 1, 509}, e}, {{0, 1, 510}, x}},
       {0, 1, 505}},
      {"rows 500-510 deleted",
       499,
       rowsDeleted(499, 11),
       {{{0, 1, 498}, x},
        {{0, 1, 499}, x},
        {{0, 1, 988}, x},
        {{0, 1, 989}, e},
        {{0, 0, 0}, "1"},
        {{0, 0, 11}, "12"}},
       {{{0, 1, 498}, x},
        {{0, 1, 499}, e},
        {{0, 1, 509}, e},
        {{0, 1, 510}, x},
        {{0, 1, 999}, x},
        {{0, 0, 11}, "12"}},
       {0, 0, 600}},
  };
  const auto expect = [](TestEngine& engine, const Cells& cells, const std::string& when) {
    for (const auto& [cell, shown] : cells) {
      EXPECT_EQ(Number(engine, cell), shown == "lost" ? kLost : shown)
          << when << ": " << char('A' + cell.column) << cell.row + 1;
    }
  };
  for (size_t d = 0; d < kDamages.size(); ++d) {
    for (size_t c = 0; c < changes.size(); ++c) {
      if (!kEveryDamageForEachChange && c % kDamages.size() != d) continue;
      const Change& change = changes[c];
      for (const bool asAction : {false, true}) {
        SCOPED_TRACE(std::string(kDamages[d].name) + ": " + change.name +
                     (asAction ? " (action)" : ""));
        StoreColumnB(kDamages[d], change.first);
        std::unique_ptr<TestEngine> loaded = Loaded(storage_);
        CDataHandler& h = *loaded->handler;
        NoticeLog notices;
        h.SetChangeCallback(notices.Callback());
        ActionHolder action;
        MadeAndWaitedFor(h, change.make, asAction, action);
        if (::testing::Test::HasFatalFailure()) return;
        const bool refused = Failed(notices);
        EXPECT_FALSE(refused) << "refused";
        if (refused) continue;
        expect(*loaded, change.after, "applied");
        if (asAction) {
          EXPECT_EQ(action->Undo(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          expect(*loaded, change.undone, "undone");
          EXPECT_EQ(action->Do(), NoError);
          h.WaitForQueuedChanges();
          EXPECT_FALSE(Failed(notices));
          expect(*loaded, change.after, "done again");
        }
        loaded->Number(change.write, 5);
        h.WaitForQueuedChanges();
        EXPECT_FALSE(Failed(notices)) << "the part taken out is not writable";
        Cells saved = change.after;
        std::erase_if(saved, [&](const auto& cell) { return cell.first == change.write; });
        saved.push_back({change.write, "5"});
        expect(*loaded, saved, "written");
        EXPECT_EQ(SaveInFull(*loaded, *storage_), "saved ok");
        std::unique_ptr<TestEngine> again = Loaded(storage_);
        expect(*again, saved, "saved in place");
        auto moved = base::MakeRef<CMemoryBackingStorage>();
        EXPECT_EQ(again->handler->GetMemoryHandler()->Storage().SetStorage(moved), NoError);
        EXPECT_EQ(SaveInFull(*again, *moved), "saved ok");
        expect(*Loaded(moved), saved, "saved to a new storage");
      }
    }
  }
}

}  // namespace sheet::data_handler::testing::damaged_document
