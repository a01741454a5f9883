// Storage faults as a host meets them: a read that fails for a while fails only the operation in
// progress, and no save reports success while a cell of the document is left out of it; a formula
// cell of a block that cannot be read never comes back with a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xovm.h"
#include "sheet/block_damages.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/cells/cell_record.h"
#include "storage/common/formula_data.h"

namespace sheet::data_handler::testing {
namespace storage_faults {

using base::NoError;
using storage::CMemoryBackingStorage;
using storage::EStorageStream;

std::string StatusText(EErrorValue s) {
  return s == NoError ? "ok" : "status " + std::to_string(s);
}

class StorageFaultsTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestEngine> Engine(const RefPtr<CMemoryBackingStorage>& storage) {
    auto engine = std::make_unique<TestEngine>(true, 0);
    Memory(*engine).Storage().SetStorage(storage);
    return engine;
  }
  static storage::CMemoryHandler& Memory(TestEngine& engine) {
    return *engine.handler->GetMemoryHandler();
  }
  // The host's save: a full write, the storage's commit, the engine's save; each answer.
  static std::string SaveInFull(TestEngine& engine, CMemoryBackingStorage& storage) {
    const EErrorValue written = engine.handler->Save(0);
    if (written != NoError) {
      storage.Discard();
      engine.handler->SaveChanges(false);
      return "write " + StatusText(written);
    }
    if (!storage.Commit()) return "commit refused";
    return "saved " + StatusText(engine.handler->SaveChanges(true));
  }
  std::unique_ptr<TestEngine> Reloaded(const RefPtr<CMemoryBackingStorage>& storage) {
    std::unique_ptr<TestEngine> engine = Engine(storage);
    EXPECT_EQ(engine->handler->Load(), NoError);
    return engine;
  }
  static std::string Number(TestEngine& engine, const CellAddress& cell) {
    double value = 0;
    const EErrorValue s = engine.handler->GetNumber(1, &cell, &value);
    return s == NoError ? std::to_string(value) : StatusText(s);
  }

  RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
};

// ------------------------------------------------------------------ a read that fails for a while

// D1202 = 1201 and A1 = 1 written in full and committed, then loaded into a new engine (its
// blocks not read yet). Reads come back one byte short while `during` runs, whole afterwards;
// the stored bytes are never damaged. Whatever failed, nothing is lost: D1202 reads 1201 once
// reads are whole, and keeps it through a save and a reload.
TEST_F(StorageFaultsTest, AReadThatFailsForAWhileLosesNothing) {
  const CellAddress kept{0, 3, 1201};
  struct Case {
    const char* name;
    // Runs with reads cut short; answers what the host saw.
    std::function<std::string(CMemoryBackingStorage& storage, TestEngine&)> during;
    std::string seen;
  };
  const std::string refused = StatusText(base::InvalidArgument);
  const std::vector<Case> cases = {
      {"a read", [&](CMemoryBackingStorage&, TestEngine& e) { return Number(e, kept); }, refused},
      {"a full write",
       [](CMemoryBackingStorage& storage, TestEngine& e) { return SaveInFull(e, storage); },
       "write " + refused},
      {"a storage switch",
       [](CMemoryBackingStorage& storage, TestEngine& e) {
         // Refused, and not switched: the next save still goes to the storage the document is in.
         auto other = base::MakeRef<CMemoryBackingStorage>();
         std::string out = StatusText(Memory(e).Storage().SetStorage(other));
         out += Memory(e).Storage().GetStorage().get() == &storage ? " kept" : " switched";
         return out;
       },
       refused + " kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    {
      std::unique_ptr<TestEngine> engine = Engine(storage_);
      engine->handler->InsertSheets(0, 0, 1, nullptr);
      engine->Number({0, 3, 1201}, 1201);
      engine->Number({0, 0, 0}, 1);
      ASSERT_EQ(SaveInFull(*engine, *storage_), "saved ok");
    }
    std::unique_ptr<TestEngine> loaded = Reloaded(storage_);
    storage_->ShortenReads(1);
    EXPECT_EQ(c.during(*storage_, *loaded), c.seen);
    storage_->ShortenReads(0);
    EXPECT_EQ(Number(*loaded, kept), "1201.000000");
    EXPECT_EQ(Number(*loaded, {0, 0, 0}), "1.000000");
    EXPECT_EQ(SaveInFull(*loaded, *storage_), "saved ok");
    EXPECT_EQ(Number(*Reloaded(storage_), kept), "1201.000000");
    // A switch once reads are whole takes every cell along.
    auto other = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> again = Reloaded(storage_);
    EXPECT_EQ(Memory(*again).Storage().SetStorage(other), NoError);
    EXPECT_EQ(SaveInFull(*again, *other), "saved ok");
    EXPECT_EQ(Number(*Reloaded(other), kept), "1201.000000");
  }
}

// ------------------------------------------------------ formulas placed while a read fails

// Stored and loaded again, its blocks not read: B1 = 3, F1 `=$C$1202+1`, E3 `=C1202*0+5`, G5
// `=B1`, C1202 `=A1+1` and D1202 `=G5*2+E3*0` (columns C and D, rows 1001-2000: blocks of their
// own). Each edit is applied with one of the reads it makes cut short, the first, the second, and
// so on, or all of them, the recalculation held meanwhile; then reads are whole again. The edit is
// refused whole (ChangeFailed, every cell as stored) or applied whole: every cell shows what the
// edit gives when no read fails, its cycle marked, and keeps it through a write elsewhere.
class FormulaReadFaultsTest : public StorageFaultsTest {
 protected:
  void StoreDocument() {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> engine = Engine(storage_);
    engine->handler->InsertSheets(0, 0, 1, nullptr);
    engine->Number(At("B1"), 3);
    engine->Formula(At("F1"), u"=$C$1202+1");
    engine->Formula(At("E3"), u"=C1202*0+5");
    engine->Formula(At("G5"), u"=B1");
    engine->Formula(At("C1202"), u"=A1+1");
    engine->Formula(At("D1202"), u"=G5*2+E3*0");
    ASSERT_EQ(SaveInFull(*engine, *storage_), "saved ok");
  }
  // The formulas and what rows 1-6 and 1199-1206 of columns A to G show ("A1=B1+1:4", "B1:3"),
  // row by row, under one guard.
  static std::string Shown(TestEngine& engine) {
    auto guard = engine.handler->GetConsistentAccessGuard();
    std::string out;
    for (int32_t row = 0; row < 1206; row = row == 5 ? 1198 : row + 1) {
      for (int32_t column = 0; column < 7; ++column) {
        const CellAddress cell{0, column, row};
        std::u16string formula;
        if (engine.handler->GetFormula(0, &cell, &formula) != NoError) formula.clear();
        const std::string shown = engine.ShowHeld(cell);
        if (shown.empty() && formula.empty()) continue;
        out += Name(column, row) + std::string(formula.begin(), formula.end()) + ":" + shown + " ";
      }
    }
    return out;
  }
  static std::string Name(int32_t column, int32_t row) {
    return std::string(1, static_cast<char>('A' + column)) + std::to_string(row + 1);
  }
};

TEST_F(FormulaReadFaultsTest, AFormulaPlacedWhileAReadFailsIsRefusedOrAppliedWhole) {
  using Step = std::function<void(CDataHandler&, ActionHolder&)>;
  struct Edit {
    const char* name;
    Step prepare;  // before the reads fail: what the edit needs ready (a copy, an action)
    Step edit;
    std::string after;  // what the edit gives when no read fails
  };
  auto none = [](CDataHandler&, ActionHolder&) {};
  auto formula = [](const char* cell, const char16_t* text) {
    return [=](CDataHandler& h, ActionHolder&) {
      const CellAddress at = At(cell);
      h.SetFormula(0x80000000, &at, text, nullptr);
    };
  };
  const std::string stored =
      "B1:3 F1=$C$1202+1:2 E3=C1202*0+5:5 G5=B1:3 C1202=A1+1:1 D1202=G5*2+E3*0:6 ";
  // A1 closing the cycle with `text`.
  auto cycle = [](const std::string& text) {
    return "A1" + text +
           ":#CIRC! B1:3 F1=$C$1202+1:#VALUE! E3=C1202*0+5:#VALUE! G5=B1:3 "
           "C1202=A1+1:#CIRC! D1202=G5*2+E3*0:#VALUE! ";
  };
  const std::vector<Edit> edits = {
      {"a formula closing a cycle", none, formula("A1", u"=C1202+1"), cycle("=C1202+1")},
      {"a formula that a stored formula reads", none, formula("A1", u"=G5+1"),
       "A1=G5+1:4 B1:3 F1=$C$1202+1:6 E3=C1202*0+5:5 G5=B1:3 C1202=A1+1:5 "
       "D1202=G5*2+E3*0:6 "},
      {"a stored formula rewritten", none, formula("D1202", u"=G5*3+C1202"),
       "B1:3 F1=$C$1202+1:2 E3=C1202*0+5:5 G5=B1:3 C1202=A1+1:1 D1202=G5*3+C1202:10 "},
      {"a formula pasted onto a cycle",
       [](CDataHandler& h, ActionHolder&) {
         h.CopyCells(0, {0, 5, 0, 1, 1});
       },
       [](CDataHandler& h, ActionHolder&) { h.PasteCells(0, At("A1"), nullptr); },
       cycle("=$C$1202+1")},
      {"rows inserted above the stored formulas", none,
       [](CDataHandler& h, ActionHolder&) {
         h.InsertCells(0, 1, {0, 0, 1100, -1, 2}, nullptr);
       },
       "B1:3 F1=$C$1204+1:2 E3=C1204*0+5:5 G5=B1:3 C1204=A1+1:1 D1204=G5*2+E3*0:6 "},
      {"a formula given back by an undo",
       [](CDataHandler& h, ActionHolder& action) {
         const CellAddress at = At("E3");
         ASSERT_EQ(h.SetNumber(0, &at, 1, &action), base::ActionPending);
         ASSERT_EQ(action->Do(), NoError);
         h.WaitForQueuedChanges();
       },
       [](CDataHandler&, ActionHolder& action) { action->Undo(); }, stored},
  };
  StoreDocument();
  ASSERT_EQ(Shown(*Reloaded(storage_)), stored);
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    // `cut`: the read cut short (-1: none, `reads`: all of them). Answers whether the edit was
    // refused; `reads` receives the reads the edit made.
    auto run = [&](int64_t cut, int64_t& reads) {
      std::unique_ptr<TestEngine> loaded = Reloaded(storage_);
      CDataHandler& h = *loaded->handler;
      NoticeLog notices;
      ActionHolder action;
      e.prepare(h, action);
      h.SetChangeCallback(notices.Callback());
      h.HoldRecalculation(true);
      const int64_t before = storage_->ReadCount();
      if (cut >= 0 && cut < reads) storage_->ShortenReads(1, 1, cut);
      if (cut == reads) storage_->ShortenReads(1);
      e.edit(h, action);
      h.WaitForQueuedChanges();
      storage_->ShortenReads(0);
      reads = storage_->ReadCount() - before;
      h.HoldRecalculation(false);
      const std::vector<EChangeCode> codes = notices.TakeCodes();
      const bool refused = std::find(codes.begin(), codes.end(), ChangeFailed) != codes.end();
      const std::string expected = refused ? stored : e.after;
      EXPECT_EQ(Shown(*loaded), expected) << (refused ? "refused" : "applied");
      loaded->Number(At("H9"), 1);
      EXPECT_EQ(Shown(*loaded), expected) << "after a write elsewhere";
      return refused;
    };
    int64_t reads = 0;
    ASSERT_FALSE(run(-1, reads));
    ASSERT_GT(reads, 0);
    for (int64_t cut = 0; cut <= reads; ++cut) {
      SCOPED_TRACE(cut < reads ? "read " + std::to_string(cut + 1) + " short" : "all short");
      int64_t made = reads;
      run(cut, made);
    }
  }
}

// ------------------------------------------------------------ a formula cell of a damaged block

class DamagedFormulaBlockTest : public StorageFaultsTest {
 protected:
  // Sheets Front, Data and Sums: Data!A5 = 5, Sums!D1202 `=Data!A5+1` alone in its block (column
  // D, rows 1001-2000), Sums!A1 = 1; the block of D1202 damaged in storage.
  void StoreDamaged(const BlockDamage& damage) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> engine = Engine(storage_);
    engine->handler->InsertSheets(0, 0, 3, nullptr);
    engine->handler->SetSheetName(0, 0, u"Front", nullptr);
    engine->handler->SetSheetName(0, 1, u"Data", nullptr);
    engine->handler->SetSheetName(0, 2, u"Sums", nullptr);
    engine->Number({1, 0, 4}, 5);
    engine->Number({2, 0, 0}, 1);
    engine->Formula({2, 3, 1201}, u"=Data!A5+1");
    ASSERT_EQ(engine->Show({2, 3, 1201}), "6");
    ASSERT_EQ(SaveInFull(*engine, *storage_), "saved ok");
    const storage::CCellBlock* block =
        Memory(*engine).CellStore().GetSheetData(2)->rowBands[1]->cellBlocks[3].get();
    ASSERT_NE(block, nullptr);
    damage.apply(storage_->MutableCommitted(EStorageStream::Cells),
                 static_cast<size_t>(block->StoredOffset()));
  }

  // What the host finds: the formula's cell on whichever sheet it went to shows no value (every
  // read of it fails), the other cells read as they were, and every cell a formula entry lists
  // is in a block the document holds.
  static void ExpectNothingComesBack(TestEngine& engine) {
    int32_t sheets = 0;
    ASSERT_EQ(engine.handler->GetSheetCount(1, &sheets), NoError);
    int found = 0;
    for (int32_t s = 0; s < sheets; ++s) {
      std::u16string name;
      engine.handler->GetSheetName(1, s, &name);
      if (name == u"Data") {
        EXPECT_EQ(Number(engine, {s, 0, 4}), "5.000000");
      } else if (name == u"Sums") {
        ++found;
        EXPECT_EQ(Number(engine, {s, 0, 0}), "1.000000");
        EXPECT_EQ(Number(engine, {s, 3, 1201}), StatusText(base::InvalidArgument));
      }
      for (int32_t row : {1200, 1201, 1202})
        EXPECT_NE(Number(engine, {s, 3, row}), "6.000000") << "sheet " << s << " row " << row;
    }
    EXPECT_EQ(found, 1);
    auto guard = engine.handler->GetConsistentAccessGuard();
    storage::CMemoryHandler& memory = Memory(engine);
    for (int32_t id = 1; id <= memory.Formulas().GetFormulaTableSize(); ++id) {
      RefPtr<storage::CFormulaData> entry = memory.Formulas().GetFormulaEntry(id);
      RefPtr<storage::IAreaSet> cells = entry ? entry->GetCells() : nullptr;
      if (!cells) continue;
      for (const CellRange& r : cells->GetRanges()) {
        const CellAddress cell{r.sheet, r.column, r.row};
        try {
          EXPECT_TRUE(memory.CellStore().GetBlockForCell(cell))
              << "formula " << id << " lists " << cell.sheet << ':' << cell.row;
        } catch (const base::XOVM&) {
          // a block the document holds, that cannot be read
        }
      }
    }
  }
};

// After the load, a full write and a reload, and again after the edit: the cell stays lost, and
// no edit writes its formula back into it, in the session or after a save and reload.
TEST_F(DamagedFormulaBlockTest, AFormulaCellOfADamagedBlockStaysLost) {
  const std::vector<std::pair<const char*, std::function<void(CDataHandler&)>>> edits = {
      {"sheet moved", [](CDataHandler& h) { h.MoveSheets(0, 2, 1, 0, nullptr); }},
      {"sheet inserted in front", [](CDataHandler& h) { h.InsertSheets(0, 0, 1, nullptr); }},
      {"sheet deleted in front", [](CDataHandler& h) { h.DeleteSheets(0, 0, 1, nullptr); }},
      {"rows inserted above its input",
       [](CDataHandler& h) {
         h.InsertCells(0, 1, {1, 0, 0, -1, 3}, nullptr);
       }},
  };
  // Each edit meets two of the damages and each damage two edits (all 16 pairs pass too; the
  // sanitizers make each slow).
  const std::vector<BlockDamage> damages = BlockDamages(0);
  for (size_t d = 0; d < damages.size(); ++d) {
    const BlockDamage& damage = damages[d];
    for (size_t e = 0; e < edits.size(); ++e) {
      if ((d + edits.size() - e) % edits.size() > 1) continue;
      const auto& [name, edit] = edits[e];
      SCOPED_TRACE(std::string(damage.name) + ", " + name);
      StoreDamaged(damage);
      std::unique_ptr<TestEngine> loaded = Reloaded(storage_);
      ExpectNothingComesBack(*loaded);
      // Saved with the block kept as it is stored.
      EXPECT_EQ(SaveInFull(*loaded, *storage_), "saved ok");
      std::unique_ptr<TestEngine> again = Reloaded(storage_);
      ExpectNothingComesBack(*again);
      edit(*loaded->handler);
      ExpectNothingComesBack(*loaded);
      edit(*again->handler);
      ExpectNothingComesBack(*again);
      if (SaveInFull(*again, *storage_) == "saved ok") ExpectNothingComesBack(*Reloaded(storage_));
    }
  }
}

}  // namespace storage_faults
}  // namespace sheet::data_handler::testing
