// Stored cell blocks as a host meets them: a loaded document whose blocks are not read yet answers
// and changes exactly as the same document live; the first reads of a block from several threads
// read it once; a damaged block fails every use and leaves the rest of the document usable.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/xovm.h"
#include "sheet/block_damages.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/cells/cell_record.h"

namespace sheet::data_handler::testing {
namespace {

using base::NoError;
using storage::CMemoryBackingStorage;
using storage::EStorageStream;

class StoredBlocksTest : public ::testing::Test {
 protected:
  // An engine over the storage, with no sheets yet.
  std::unique_ptr<TestEngine> Engine() {
    auto engine = std::make_unique<TestEngine>(true, 0);
    Memory(*engine).Storage().SetStorage(storage_);
    return engine;
  }
  static storage::CMemoryHandler& Memory(TestEngine& engine) {
    return *engine.handler->GetMemoryHandler();
  }
  // The host's save: a full write, the storage's commit, the engine's save.
  void SaveInFull(TestEngine& engine) {
    ASSERT_EQ(engine.handler->Save(0), NoError);
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(engine.handler->SaveChanges(true), NoError);
  }
  std::unique_ptr<TestEngine> Reloaded() {
    std::unique_ptr<TestEngine> engine = Engine();
    EXPECT_EQ(engine->handler->Load(), NoError);
    return engine;
  }
  // Cells in three row bands and four columns, a text, and (`formulas`) formulas reading cells
  // of the first band that move.
  std::unique_ptr<TestEngine> StoredDocument(bool formulas = true) {
    std::unique_ptr<TestEngine> engine = Engine();
    engine->handler->InsertSheets(0, 0, 2, nullptr);
    engine->Number({0, 0, 0}, 1);
    engine->Number({0, 0, 12}, 12);
    engine->Number({0, 2, 5}, 5);
    engine->Text({0, 3, 1200}, u"text");
    engine->Number({0, 1, 1500}, 1500);
    engine->Number({0, 0, 2590}, 2590);
    if (formulas) {
      engine->Formula({0, 4, 3}, u"=A13*2");
      engine->Formula({0, 4, 4}, u"=SUM(A1:A20)");
    }
    engine->Number({1, 0, 7}, 7);
    SaveInFull(*engine);
    return engine;
  }

  RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
};

// Every cell of the columns and rows the document uses, as the host reads it. The store is asked
// first which cells hold anything (many fewer host calls, which the sanitizers make slow); a cell
// it cannot read shows as such.
std::string Cells(TestEngine& engine) {
  constexpr int32_t kRows = 2600;
  auto guard = engine.handler->GetConsistentAccessGuard();
  storage::CMemoryHandler& memory = *engine.handler->GetMemoryHandler();
  std::ostringstream out;
  std::vector<storage::CellRecord> column(kRows);
  for (int32_t s = 0; s < 2; ++s)
    for (int32_t c = 0; c < 6; ++c) {
      bool whole = false;
      try {
        whole = memory.CellStore().Blocks().ReadColumnRecords({s, c, 0}, kRows, column.data());
      } catch (const base::XOVM&) {
        // a block of the column cannot be read: cell by cell below
      }
      for (int32_t r = 0; r < kRows; ++r) {
        const CellAddress cell{s, c, r};
        try {
          if ((whole ? column[r] : memory.Values().ReadRecord(cell)).IsEmpty()) continue;
        } catch (const base::XOVM&) {
          out << s << ':' << c << ':' << r << " unreadable\n";
          continue;
        }
        const std::string shown = engine.ShowHeld(cell);
        if (!shown.empty()) out << s << ':' << c << ':' << r << ' ' << shown << '\n';
      }
    }
  return out.str();
}

std::string Status(EErrorValue s) { return s == NoError ? "ok" : "status " + std::to_string(s); }

// Each step runs on the live document and on its twin loaded from storage with no block read:
// their answers, their cells, and the twin's cells after a save and a reload agree.
TEST_F(StoredBlocksTest, ALoadedDocumentAnswersAndChangesAsTheLiveOne) {
  using Step = std::function<std::string(CDataHandler&)>;
  const auto action = [](std::function<EErrorValue(CDataHandler&, ActionHolder*)> make,
                         bool undoAndRedo) {
    return [make, undoAndRedo](CDataHandler& h) {
      ActionHolder held;
      std::string out = Status(make(h, &held));
      if (held) out += ' ' + Status(held->Do());
      if (held && undoAndRedo) out += ' ' + Status(held->Undo()) + ' ' + Status(held->Do());
      return out;
    };
  };
  const std::vector<std::pair<const char*, Step>> steps = {
      {"last used row",
       [](CDataHandler& h) {
         int32_t row = -1;
         return Status(h.GetLastUsedRow(&row, 0, 0, -1)) + ' ' + std::to_string(row);
       }},
      {"last used row of column C",
       [](CDataHandler& h) {
         int32_t row = -1;
         return Status(h.GetLastUsedRow(&row, 0, 2, 2)) + ' ' + std::to_string(row);
       }},
      {"last used column",
       [](CDataHandler& h) {
         int32_t column = -1;
         return Status(h.GetLastUsedColumn(&column, 0, 0, -1)) + ' ' + std::to_string(column);
       }},
      {"delete rows by an action", action(
                                       [](CDataHandler& h, ActionHolder* a) {
                                         return h.DeleteCells(0, 1, {0, 0, 10, -1, 5}, a);
                                       },
                                       false)},
      {"delete rows by an action, undo and redo",
       action(
           [](CDataHandler& h, ActionHolder* a) {
             return h.DeleteCells(0, 1, {0, 0, 10, -1, 300}, a);
           },
           true)},
      {"delete rows to the end by an action",
       action(
           [](CDataHandler& h, ActionHolder* a) {
             return h.DeleteCells(0, 1, {0, 0, 1100, -1, -1}, a);
           },
           false)},
      {"delete columns by an action", action(
                                          [](CDataHandler& h, ActionHolder* a) {
                                            return h.DeleteCells(0, 0, {0, 1, 0, 1, -1}, a);
                                          },
                                          false)},
      {"delete rows",
       [](CDataHandler& h) {
         return Status(h.DeleteCells(0, 1, {0, 0, 2, -1, 1300}, nullptr));
       }},
      {"insert rows by an action", action(
                                       [](CDataHandler& h, ActionHolder* a) {
                                         return h.InsertCells(0, 1, {0, 0, 1400, -1, 121}, a);
                                       },
                                       true)},
      {"insert columns",
       [](CDataHandler& h) {
         return Status(h.InsertCells(0, 0, {0, 1, 0, 2, -1}, nullptr));
       }},
      {"shift cells up", action(
                             [](CDataHandler& h, ActionHolder* a) {
                               return h.DeleteCells(0, 1, {0, 0, 3, 2, 4}, a);
                             },
                             false)},
      {"clear cells", action(
                          [](CDataHandler& h, ActionHolder* a) {
                            return h.ClearCells(0, {0, 0, 1190, 4, 20}, a);
                          },
                          true)},
      {"delete the first sheet",
       [](CDataHandler& h) { return Status(h.DeleteSheets(0, 0, 1, nullptr)); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> live = StoredDocument();
    std::unique_ptr<TestEngine> loaded = Reloaded();
    const int64_t reads = storage_->ReadCount();
    const std::string liveAnswer = step(*live->handler);
    const std::string loadedAnswer = step(*loaded->handler);
    EXPECT_EQ(loadedAnswer, liveAnswer);
    const std::string expected = Cells(*live);
    EXPECT_EQ(Cells(*loaded), expected);
    EXPECT_GT(storage_->ReadCount(), reads);  // the twin's blocks were read on its first use
    SaveInFull(*loaded);
    EXPECT_EQ(Cells(*Reloaded()), expected);
  }
}

// Several threads read the same blocks of a freshly loaded document at once, through the memory
// handler's lock-free reads while the host holds the worker off: each block is read from the
// storage once and every thread sees its cells. (Run under the thread sanitizer.)
TEST_F(StoredBlocksTest, TheFirstReadsOfABlockFromSeveralThreadsReadItOnce) {
  StoredDocument(false);
  constexpr int kThreads = 4;
  for (int round = 0; round < 16; ++round) {
    std::unique_ptr<TestEngine> loaded = Reloaded();
    auto guard = loaded->handler->GetConsistentAccessGuard();
    storage::CMemoryHandler& memory = Memory(*loaded);
    const int64_t reads = storage_->ReadCount();
    std::barrier start(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Half the threads start at the other end: first reads of different blocks meet too.
        const std::vector<CellAddress> cells =
            t % 2 == 0
                ? std::vector<CellAddress>{{0, 0, 0}, {0, 0, 12}, {0, 0, 2590}, {0, 1, 1500}}
                : std::vector<CellAddress>{{0, 1, 1500}, {0, 0, 2590}, {0, 0, 12}, {0, 0, 0}};
        for (const CellAddress& cell : cells)
          seen[t] += std::to_string(cell.row) + '=' + std::to_string(memory.GetNumber(cell)) + ' ';
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      for (const char* expected :
           {"0=1.000000", "12=12.000000", "2590=2590.000000", "1500=1500.000000"})
        EXPECT_NE(seen[t].find(expected), std::string::npos) << "thread " << t << ": " << seen[t];
    }
    EXPECT_EQ(storage_->ReadCount() - reads, 3);  // A1..A1000, A2001..A3000, B1001..B2000
  }
}

// ---------------------------------------------------------------------------- damaged blocks

// The second record of the damaged block is D1202.
const std::vector<BlockDamage> kDamages = BlockDamages(1);

class DamagedBlockTest : public StoredBlocksTest {
 protected:
  // A stored document whose last written block (column D, rows 1001-2000) is damaged.
  void StoreDamaged(const BlockDamage& damage) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> engine = Engine();
    engine->handler->InsertSheets(0, 0, 1, nullptr);
    engine->Number({0, 0, 0}, 1);
    engine->Number({0, 0, 1001}, 1001);
    engine->Formula({0, 2, 1100}, u"=A1002+1");
    engine->Text({0, 3, 1200}, u"text");
    engine->Number({0, 3, 1201}, 1201);
    SaveInFull(*engine);
    const storage::CCellBlock* block =
        Memory(*engine).CellStore().GetSheetData(0)->rowBands[1]->cellBlocks[3].get();
    ASSERT_NE(block, nullptr);
    damage.apply(storage_->MutableCommitted(EStorageStream::Cells),
                 static_cast<size_t>(block->StoredOffset()));
  }
  static std::string Number(TestEngine& engine, const CellAddress& cell) {
    double value = 0;
    const EErrorValue s = engine.handler->GetNumber(1, &cell, &value);
    return s == NoError ? std::to_string(value) : Status(s);
  }
};

// Every use of a damaged block tells the host, every time; a change that needs it changes
// nothing; the rest of the document reads, changes and saves. (Run under the sanitizers.)
TEST_F(DamagedBlockTest, EveryUseFailsAndTheRestStaysUsable) {
  for (const BlockDamage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    StoreDamaged(damage);
    std::unique_ptr<TestEngine> loaded = Reloaded();
    NoticeLog notices;
    loaded->handler->SetChangeCallback(notices.Callback());
    const CellAddress damaged{0, 3, 1201};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Number(*loaded, damaged), Status(base::InvalidArgument));
    std::u16string text;
    const CellAddress damagedText{0, 3, 1200};
    EXPECT_EQ(loaded->handler->GetText(1, &damagedText, &text), base::InvalidArgument);
    int32_t row = 0;
    EXPECT_EQ(loaded->handler->GetLastUsedRow(&row, 0, 0, -1), base::InvalidArgument);
    EXPECT_EQ(loaded->handler->GetLastUsedRow(&row, 0, 0, 0), NoError);
    EXPECT_EQ(row, 1001);
    EXPECT_EQ(Number(*loaded, {0, 0, 1001}), "1001.000000");
    const std::string before = Cells(*loaded);

    // Inserting rows in its band fails before anything moves.
    ActionHolder insert;
    ASSERT_EQ(loaded->handler->InsertCells(0, 1, {0, 0, 1050, -1, 5}, &insert),
              base::ActionPending);
    EXPECT_EQ(insert->Do(), NoError);
    EXPECT_EQ(Cells(*loaded), before);
    EXPECT_EQ(insert->Undo(), base::ActionPending);  // nothing to undo
    // A write into it fails; writes elsewhere work.
    loaded->Number(damaged, 5);
    loaded->Number({0, 1, 3}, 3);
    EXPECT_EQ(Number(*loaded, damaged), Status(base::InvalidArgument));
    EXPECT_EQ(Number(*loaded, {0, 1, 3}), "3.000000");
    int failures = 0;
    for (EChangeCode code : notices.TakeCodes()) failures += code == ChangeFailed;
    EXPECT_EQ(failures, 2);

    // The document saves with the block as it is stored, still damaged, and reloads so (a
    // stream cut short too: nothing whole is stored there, and it is kept as no bytes).
    const std::string cells = Cells(*loaded);
    SaveInFull(*loaded);
    SaveInFull(*loaded);
    EXPECT_EQ(Cells(*Reloaded()), cells);
    EXPECT_EQ(Number(*Reloaded(), damaged), Status(base::InvalidArgument));
  }
}

// A sheet holding a damaged block can be deleted: the way out of the damage.
TEST_F(DamagedBlockTest, TheSheetOfADamagedBlockCanBeDeleted) {
  for (const BlockDamage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    StoreDamaged(damage);
    std::unique_ptr<TestEngine> loaded = Reloaded();
    loaded->handler->InsertSheets(0, 1, 1, nullptr);
    loaded->Number({1, 0, 0}, 8);
    EXPECT_EQ(Number(*loaded, {0, 3, 1201}), Status(base::InvalidArgument));
    EXPECT_EQ(loaded->handler->DeleteSheets(0, 0, 1, nullptr), NoError);
    int32_t sheets = 0;
    EXPECT_EQ(loaded->handler->GetSheetCount(1, &sheets), NoError);
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(Number(*loaded, {0, 0, 0}), "8.000000");
    SaveInFull(*loaded);
    EXPECT_EQ(Number(*Reloaded(), {0, 0, 0}), "8.000000");
  }
}

// A formula that reads a damaged block (and is read itself) is rewritten by a sheet deletion or
// move: the change is made whole (a lost cell holds no formula a cycle could pass through) and
// says nothing failed.
TEST_F(DamagedBlockTest, SheetChangesRewriteFormulasThatReadADamagedBlock) {
  struct SheetChange {
    const char* name;
    std::function<EErrorValue(CDataHandler&, ActionHolder*)> make;
    int32_t sheetsGained;
    CellAddress reader;       // where the formula stands after it
    const char16_t* formula;  // its text after it
  };
  const SheetChange changes[] = {
      {"delete_a_sheet_in_front",
       [](CDataHandler& h, ActionHolder* a) { return h.DeleteSheets(0, 0, 1, a); },
       -1,
       {1, 0, 0},
       u"=$0!D1202+$0!D5+$2!A1"},
      {"move_the_sheet_it_stands_on",
       [](CDataHandler& h, ActionHolder* a) { return h.MoveSheets(0, 2, 1, 0, a); },
       0,
       {0, 0, 0},
       u"=$2!D1202+$2!D5+$3!A1"},
  };
  for (const BlockDamage& damage : kDamages) {
    StoreDamaged(damage);
    for (const SheetChange& change : changes) {
      for (const bool asAction : {false, true}) {
        SCOPED_TRACE(std::string(damage.name) + " " + change.name + (asAction ? " action" : ""));
        std::unique_ptr<TestEngine> loaded = Reloaded();
        CDataHandler& h = *loaded->handler;
        h.InsertSheets(0, 0, 1, nullptr);
        h.InsertSheets(0, 2, 2, nullptr);  // Front, Lost, Mid, Other
        h.SetSheetName(0, 1, u"Lost", nullptr);
        h.SetSheetName(0, 2, u"Mid", nullptr);
        h.SetSheetName(0, 3, u"Other", nullptr);
        loaded->Number({3, 0, 0}, 4);
        loaded->Formula({1, 3, 4}, u"=1+1");  // a formula cell in the damaged block's column
        loaded->Formula({2, 0, 0}, u"=Lost!D1202+Lost!D5+Other!A1");
        // Read by a chain long enough that the cycle check walks the formula's references.
        loaded->Formula({3, 1, 0}, u"=Mid!A1*2");
        for (int32_t row = 1; row < 12; ++row) {
          const std::string above = "=B" + std::to_string(row) + "+1";
          loaded->Formula({3, 1, row}, std::u16string(above.begin(), above.end()));
        }
        h.WaitForQueuedChanges();
        int32_t before = 0;
        ASSERT_EQ(h.GetSheetCount(1, &before), NoError);
        NoticeLog notices;
        h.SetChangeCallback(notices.Callback());
        ActionHolder action;
        if (asAction) {
          ASSERT_EQ(change.make(h, &action), base::ActionPending);
          ASSERT_EQ(action->Do(), NoError);
        } else {
          ASSERT_EQ(change.make(h, nullptr), NoError);
        }
        h.WaitForQueuedChanges();
        for (EChangeCode code : notices.TakeCodes()) EXPECT_NE(code, ChangeFailed);
        int32_t sheets = 0;
        EXPECT_EQ(h.GetSheetCount(1, &sheets), NoError);
        EXPECT_EQ(sheets, before + change.sheetsGained);
        std::u16string formula;
        EXPECT_EQ(h.GetFormula(1, &change.reader, &formula), NoError);
        EXPECT_EQ(formula, change.formula);
      }
    }
  }
}

// A storage switch reads every block not read yet: a damaged one goes along damaged (every
// use of it still fails), and the document saves in its new storage.
TEST_F(DamagedBlockTest, AStorageSwitchTakesADamagedBlockAlongDamaged) {
  for (const BlockDamage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    StoreDamaged(damage);
    std::unique_ptr<TestEngine> loaded = Reloaded();
    NoticeLog notices;
    loaded->handler->SetChangeCallback(notices.Callback());
    auto other = base::MakeRef<CMemoryBackingStorage>();
    EXPECT_EQ(Memory(*loaded).Storage().SetStorage(other), NoError);
    EXPECT_EQ(Memory(*loaded).Storage().GetStorage(), other);
    storage_ = other;
    loaded->Number({0, 3, 1201}, 5);
    EXPECT_EQ(Number(*loaded, {0, 3, 1201}), Status(base::InvalidArgument));
    EXPECT_EQ(notices.TakeCodes(), std::vector<EChangeCode>{ChangeFailed});
    loaded->Number({0, 1, 3}, 3);
    EXPECT_EQ(Number(*loaded, {0, 0, 1001}), "1001.000000");
    SaveInFull(*loaded);
    std::unique_ptr<TestEngine> again = Reloaded();
    EXPECT_EQ(Number(*again, {0, 0, 1001}), "1001.000000");
    EXPECT_EQ(Number(*again, {0, 1, 3}), "3.000000");
    EXPECT_EQ(Number(*again, {0, 3, 1201}), Status(base::InvalidArgument));
  }
}

// A damaged block no one read: a full write keeps it as it is stored, damaged, and the reload
// finds it so.
TEST_F(DamagedBlockTest, AFullWriteKeepsAnUnreadDamagedBlockDamaged) {
  for (const BlockDamage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    StoreDamaged(damage);
    std::unique_ptr<TestEngine> loaded = Reloaded();
    SaveInFull(*loaded);
    SaveInFull(*loaded);
    std::unique_ptr<TestEngine> again = Reloaded();
    EXPECT_EQ(Number(*again, {0, 0, 1001}), "1001.000000");
    EXPECT_EQ(Number(*again, {0, 3, 1201}), Status(base::InvalidArgument));
  }
}

}  // namespace
}  // namespace sheet::data_handler::testing
