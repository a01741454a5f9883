// Random host sessions over a document with one stored cell block damaged at rest (a record
// naming what does not exist, a wrong stored size, a size running past the end of its stream):
// edits on the other sheets, plain or as actions and undone, storage switches and saves (some
// met by reads failing a while), clears of the damaged cells (whole or in pieces), deletions of
// their column or rows, clears and deletions of rows of part of the damaged block (which take that
// part and leave the rest damaged, moved up by a deletion), and changes that must read damaged
// cells (writing one, shifting cells up across one, moving the damaged formula), refused while
// they are damaged.
//
// Sheets Front, Data and Sums; Sums!D1202 `=Data!A5+1` is alone in the damaged block (column D,
// rows 1001-2000). After every step: an edit that reads no damaged cell never fails; one that
// fails changed nothing; a damaged cell never reads with a value, and one taken out reads
// empty; undo never fails. A save that meets failing reads may be refused, and the next one is
// not; a switch the same. After every save the document loaded from the storage shows what the
// engine shows.
//
// Each session is fixed by its seed. DAMAGED_SESSION_SEEDS=first:count runs other seeds,
// DAMAGED_SESSION_STEPS other lengths, DAMAGED_SESSION_TRACE=1 prints every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sheet/block_damages.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"
#include "sheet/seed_list.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/cells/cell_store.h"

namespace sheet::data_handler::testing::damaged_session {

using base::NoError;
using storage::CMemoryBackingStorage;

constexpr CellAddress kLostCell{2, 3, 1201};  // Sums!D1202, before any sheet moves

class DamagedSession {
 public:
  DamagedSession(uint32_t seed, const BlockDamage& damage) : random_(seed), damage_(damage) {}

  void Run(int32_t steps) {
    Store();
    if (::testing::Test::HasFatalFailure()) return;
    engine_ = Loaded(storage_);
    engine_->handler->SetChangeCallback(notices_.Callback());
    for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
      switch (Pick(13)) {
        case 0:
          Write();
          break;
        case 1:
          EditFront();
          break;
        case 2:
          EditData();
          break;
        case 3:
          InsertSheetAtEnd();
          break;
        case 4:
          SwitchStorage();
          break;
        case 5:
          Save();
          break;
        case 6:
          ClearLost();
          break;
        case 7:
          DeleteLostColumn();
          break;
        case 8:
          DeleteLostRows();
          break;
        case 9:
          KeepPartOfTheLostBlock();
          break;
        case 10:
          ClearPartOfTheLostBlock();
          break;
        case 11:
          ReadTheLostCells();
          break;
        default:
          UndoLast();
          break;
      }
      CheckLostCells();
    }
    actions_.clear();
  }

 private:
  int32_t Pick(int32_t n) { return std::uniform_int_distribution<int32_t>(0, n - 1)(random_); }
  void Log(const std::string& what) {
    if (EnvCount("DAMAGED_SESSION_TRACE", 0) != 0) std::printf("  %d: %s\n", step_, what.c_str());
  }
  std::string Where() const { return "step " + std::to_string(step_) + " (" + damage_.name + ")"; }
  CDataHandler& H() { return *engine_->handler; }

  static std::unique_ptr<TestEngine> Loaded(const RefPtr<CMemoryBackingStorage>& storage) {
    auto engine = std::make_unique<TestEngine>(true, 0);
    engine->handler->GetMemoryHandler()->Storage().SetStorage(storage);
    EXPECT_EQ(engine->handler->Load(), NoError);
    return engine;
  }

  void Store() {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    TestEngine engine(true, 0);
    engine.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    engine.handler->InsertSheets(0, 0, 3, nullptr);
    engine.handler->SetSheetName(0, 0, u"Front", nullptr);
    engine.handler->SetSheetName(0, 1, u"Data", nullptr);
    engine.handler->SetSheetName(0, 2, u"Sums", nullptr);
    for (int32_t row = 0; row < 6; ++row) {
      engine.Number({0, 0, row}, 10 + row);
      engine.Number({1, 0, row}, 20 + row);
      engine.Number({2, 1, row}, 30 + row);
    }
    engine.Number({2, 3, 4}, 9);
    engine.Formula({1, 2, 0}, u"=A2*2");
    engine.Formula(kLostCell, u"=Data!A5+1");
    ASSERT_EQ(engine.Show(kLostCell), "25") << Where();
    ASSERT_EQ(SaveInFull(engine, *storage_), "saved ok") << Where();
    const storage::CCellBlock* block = engine.handler->GetMemoryHandler()
                                           ->CellStore()
                                           .GetSheetData(2)
                                           ->rowBands[1]
                                           ->cellBlocks[3]
                                           .get();
    ASSERT_NE(block, nullptr) << Where();
    damage_.apply(storage_->MutableCommitted(storage::EStorageStream::Cells),
                  static_cast<size_t>(block->StoredOffset()));
  }

  static std::string SaveInFull(TestEngine& engine, CMemoryBackingStorage& storage) {
    const EErrorValue written = engine.handler->Save(0);
    if (written != NoError) {
      storage.Discard();
      engine.handler->SaveChanges(false);
      return "write refused";
    }
    if (!storage.Commit()) return "commit refused";
    return engine.handler->SaveChanges(true) == NoError ? "saved ok" : "save refused";
  }

  int32_t SheetOf(TestEngine& engine, const std::u16string& name) {
    int32_t sheet = -1;
    engine.handler->GetSheetIndex(1, name, &sheet);
    return sheet;
  }

  // The cells looked at, by sheet name: A1:F12 of the named sheets and Sums!D1001:D1210.
  std::string View(TestEngine& engine) {
    engine.handler->WaitForQueuedChanges();
    auto guard = engine.handler->GetConsistentAccessGuard();
    int32_t sheets = 0;
    engine.handler->GetSheetCount(1, &sheets);
    std::string view = std::to_string(sheets) + " sheets";
    for (const std::u16string name : {u"Front", u"Data", u"Sums"}) {
      const int32_t sheet = SheetOf(engine, name);
      view += "\n" + std::string(name.begin(), name.end()) + "@" + std::to_string(sheet) + ":";
      if (sheet < 0) continue;
      for (int32_t row = 0; row < 12; ++row)
        for (int32_t column = 0; column < 6; ++column)
          view += engine.ShowHeld({sheet, column, row}) + ",";
      if (name == u"Sums") {
        for (int32_t row = 1000; row < 1210; row += 7)
          view += engine.ShowHeld({sheet, 3, row}) + ",";
        view += engine.ShowHeld({sheet, 3, 1201});
      }
    }
    return view;
  }

  bool Failed() {
    H().WaitForQueuedChanges();
    const std::vector<EChangeCode> codes = notices_.TakeCodes();
    return std::find(codes.begin(), codes.end(), ChangeFailed) != codes.end();
  }

  // Makes a change plain or as an action done; whether it was applied. `mayFail`: it may be
  // refused (it reads damaged cells), and then nothing changed.
  template <typename Make>
  bool Change(const std::string& what, bool mayFail, Make make) {
    const bool asAction = Pick(2) == 0;
    Log(std::string(asAction ? "" : "plain ") + what);
    const std::string before = View(*engine_);
    notices_.TakeCodes();
    if (asAction) {
      ActionHolder action;
      // An action whose open rows cannot be resolved (a damaged block in them) is not made.
      const EErrorValue made = make(&action);
      if (made != base::ActionPending) {
        EXPECT_TRUE(mayFail && made == base::InvalidArgument) << what << " at " << Where();
      } else {
        EXPECT_EQ(action->Do(), NoError) << what << " at " << Where();
        if (!Failed()) {
          actions_.push_back(std::move(action));
          return true;
        }
      }
    } else {
      EXPECT_EQ(make(nullptr), NoError) << what << " at " << Where();
      if (!Failed()) return true;
    }
    EXPECT_TRUE(mayFail) << what << " failed at " << Where();
    EXPECT_EQ(View(*engine_), before) << what << " failed and changed the document at " << Where();
    return false;
  }

  void Write() {
    const std::u16string name = Pick(2) == 0 ? u"Front" : u"Data";
    const int32_t sheet = SheetOf(*engine_, name);
    const CellAddress cell{sheet, Pick(5), Pick(10)};
    Log("write " + std::to_string(cell.sheet) + "," + std::to_string(cell.column) + "," +
        std::to_string(cell.row));
    engine_->Number(cell, 100 + Pick(100));
    EXPECT_FALSE(Failed()) << Where();
  }

  // Rows or columns of a sheet that no formula reads; never refused.
  void EditFront() {
    const int32_t sheet = SheetOf(*engine_, u"Front");
    const int32_t at = Pick(8), count = 1 + Pick(2);
    switch (Pick(4)) {
      case 0:
        Change("rows inserted on Front", false, [&](ActionHolder* a) {
          return H().InsertCells(0, kShiftDown, {sheet, 0, at, -1, count}, a);
        });
        break;
      case 1:
        Change("rows deleted on Front", false, [&](ActionHolder* a) {
          return H().DeleteCells(0, kShiftDown, {sheet, 0, at, -1, count}, a);
        });
        break;
      case 2:
        Change("columns inserted on Front", false, [&](ActionHolder* a) {
          return H().InsertCells(0, kShiftRight, {sheet, at % 4, 0, count, -1}, a);
        });
        break;
      default:
        Change("columns deleted on Front", false, [&](ActionHolder* a) {
          return H().DeleteCells(0, kShiftRight, {sheet, at % 4, 0, count, -1}, a);
        });
        break;
    }
  }

  // Rows of Data, which the damaged formula reads: refused while it may have to be rewritten.
  void EditData() {
    const int32_t sheet = SheetOf(*engine_, u"Data");
    const int32_t at = Pick(10), count = 1 + Pick(2);
    const bool insert = Pick(2) == 0;
    Change(std::string("rows ") + (insert ? "inserted" : "deleted") + " on Data", formulaLost_,
           [&](ActionHolder* a) {
             return insert ? H().InsertCells(0, kShiftDown, {sheet, 0, at, -1, count}, a)
                           : H().DeleteCells(0, kShiftDown, {sheet, 0, at, -1, count}, a);
           });
  }

  void InsertSheetAtEnd() {
    int32_t sheets = 0;
    H().GetSheetCount(1, &sheets);
    if (sheets >= 6) return;
    Change("sheet inserted at the end", false,
           [&](ActionHolder* a) { return H().InsertSheets(0, sheets, 1, a); });
  }

  // A switch that meets failing reads may be refused and then keeps the storage; the next one
  // switches. The document saved there shows what the engine shows.
  void SwitchStorage() {
    auto target = base::MakeRef<CMemoryBackingStorage>();
    const bool failing = Pick(2) == 0;
    Log(std::string("storage switch") + (failing ? " while reads fail" : ""));
    H().WaitForQueuedChanges();
    storage::CContentStorage& storage = H().GetMemoryHandler()->Storage();
    if (failing) {
      storage_->ShortenReads(1);
      EErrorValue status = NoError;
      {
        auto guard = H().GetConsistentAccessGuard();
        status = storage.SetStorage(target);
      }
      storage_->ShortenReads(0);
      if (status == NoError) {
        storage_ = target;
        Save();
        return;
      }
      EXPECT_EQ(status, base::InvalidArgument) << Where();
      EXPECT_EQ(storage.GetStorage(), storage_) << Where();
    }
    {
      auto guard = H().GetConsistentAccessGuard();
      ASSERT_EQ(storage.SetStorage(target), NoError) << Where();
    }
    storage_ = target;
    Save();
  }

  void Save() {
    H().WaitForQueuedChanges();
    if (Pick(3) == 0) {
      Log("save while reads fail");
      storage_->ShortenReads(1);
      const std::string said = SaveInFull(*engine_, *storage_);
      storage_->ShortenReads(0);
      if (said == "saved ok") return CompareWithStored();
      EXPECT_EQ(said, "write refused") << Where();
    }
    Log("save");
    ASSERT_EQ(SaveInFull(*engine_, *storage_), "saved ok") << Where();
    CompareWithStored();
  }

  void CompareWithStored() {
    std::unique_ptr<TestEngine> stored = Loaded(storage_);
    EXPECT_EQ(View(*stored), View(*engine_)) << "the stored document differs at " << Where();
  }

  // Clears the ranges of Sums (by a selection when there are more); whether it was applied.
  bool ClearOnSums(const std::string& what, bool mayFail, const std::vector<CellRange>& ranges) {
    const int32_t sheet = SheetOf(*engine_, u"Sums");
    std::vector<CellRange> onSums = ranges;
    for (CellRange& r : onSums) r.sheet = sheet;
    RefPtr<ISelection> selection;
    if (onSums.size() > 1) {
      EXPECT_EQ(H().CreateSelection(0, &selection), NoError);
      EXPECT_EQ(selection->SetRanges(0, onSums, nullptr), NoError);
      H().WaitForQueuedChanges();
    }
    return Change(what, mayFail, [&](ActionHolder* a) {
      return selection ? H().ClearCellsInSelection(0, SelectionIdOf(selection.get()), a)
                       : H().ClearCells(0, onSums.front(), a);
    });
  }

  // Every place of the damaged block (column D, rows 1001-2000), whole or in pieces.
  void ClearLost() {
    bool applied = false;
    switch (Pick(4)) {
      case 0:
        applied = ClearOnSums("column D of Sums cleared", false, {{0, 3, 0, 1, -1}});
        break;
      case 1:
        applied = ClearOnSums("Sums!D1001:D2000 cleared", false, {{0, 3, 1000, 1, 1000}});
        break;
      case 2:
        applied = ClearOnSums("Sums!D1001:D1400 and D1401:D2000 cleared", false,
                              {{0, 3, 1000, 1, 400}, {0, 3, 1400, 1, 600}});
        break;
      default:
        applied = ClearOnSums("Sums!C990:D1700 and D1500:E2100 cleared", false,
                              {{0, 2, 989, 2, 711}, {0, 3, 1499, 2, 601}});
        break;
    }
    if (applied) TakeOut(0, kLastRow);
  }

  // Deletions that take every place of the damaged block: never refused.
  void DeleteLostColumn() {
    const int32_t sheet = SheetOf(*engine_, u"Sums");
    const bool wide = Pick(2) == 0;
    if (Change(wide ? "columns C:E of Sums deleted" : "column D of Sums deleted", false,
               [&](ActionHolder* a) {
                 return H().DeleteCells(
                     0, kShiftRight,
                     wide ? CellRange{sheet, 2, 0, 3, -1} : CellRange{sheet, 3, 0, 1, -1}, a);
               }))
      TakeOut(0, kLastRow);
  }

  void DeleteLostRows() {
    const int32_t sheet = SheetOf(*engine_, u"Sums");
    const bool wide = Pick(2) == 0;
    if (Change(wide ? "rows 901-2100 of Sums deleted" : "rows 1001-2000 of Sums deleted", false,
               [&](ActionHolder* a) {
                 return H().DeleteCells(0, kShiftDown,
                                        wide ? CellRange{sheet, 0, 900, -1, 1200}
                                             : CellRange{sheet, 0, 1000, -1, 1000},
                                        a);
               }))
      DeleteRowsOfSums(wide ? 900 : 1000, wide ? 2099 : 1999);
  }

  // Clears and deletions that keep places of the damaged block: they take the places they cover
  // and leave the others damaged.
  void KeepPartOfTheLostBlock() {
    switch (Pick(3)) {
      case 0:
        if (ClearOnSums("Sums!D1202 cleared", false, {{0, 3, 1201, 1, 1}})) TakeOut(1201, 1201);
        break;
      case 1:
        if (ClearOnSums("Sums!D1001:D1400 and D1402:D2000 cleared", false,
                        {{0, 3, 1000, 1, 400}, {0, 3, 1401, 1, 599}})) {
          TakeOut(1000, 1399);
          TakeOut(1401, 1999);
        }
        break;
      default:
        DeleteSumsRows(1100, 1999);
        break;
    }
  }

  // Whole rows of Sums deleted: the parts of the damaged block they take go with them, the rest
  // moves up unread. Refused only while the damaged formula is one of the cells that move.
  void DeleteSumsRows(int32_t first, int32_t last) {
    const int32_t sheet = SheetOf(*engine_, u"Sums");
    if (Change("rows " + std::to_string(first + 1) + "-" + std::to_string(last + 1) +
                   " of Sums deleted",
               formulaLost_ && formulaRow_ > last, [&](ActionHolder* a) {
                 return H().DeleteCells(0, kShiftDown, {sheet, 0, first, -1, last - first + 1}, a);
               }))
      DeleteRowsOfSums(first, last);
  }

  // A clear of column D of Sums, or a deletion of whole rows of Sums, from a row drawn around the
  // damaged block.
  void ClearPartOfTheLostBlock() {
    if (Pick(2) == 0) {
      const int32_t first = 990 + Pick(1020);
      DeleteSumsRows(first, first + Pick(40));
      return;
    }
    const int32_t first = 990 + Pick(1020), last = first + Pick(40);
    if (ClearOnSums(
            "Sums!D" + std::to_string(first + 1) + ":D" + std::to_string(last + 1) + " cleared",
            false, {{0, 3, first, 1, last - first + 1}}))
      TakeOut(first, last);
  }

  // Changes that must read damaged cells: refused while they are damaged. A write into column D
  // of Sums, and cells of it deleted with the cells below shifted up.
  void ReadTheLostCells() {
    const int32_t sheet = SheetOf(*engine_, u"Sums");
    const int32_t row = 995 + Pick(1010);
    if (Pick(2) == 0) {
      const std::string before = View(*engine_);
      Log("write Sums!D" + std::to_string(row + 1));
      engine_->Number({sheet, 3, row}, 3);
      const bool failed = Failed();
      EXPECT_EQ(failed, Lost(row)) << "write at " << Where();
      if (failed) {
        EXPECT_EQ(View(*engine_), before) << "a refused write changed it at " << Where();
      }
      if (!failed) TakeOut(row, row);
      return;
    }
    // Every block of the sheet is read first: refused while any of it is damaged.
    Change("Sums!D" + std::to_string(row + 1) + ":D" + std::to_string(row + 3) +
               " deleted, cells shifted up",
           AnyLost(), [&](ActionHolder* a) {
             return H().DeleteCells(0, kShiftDown, {sheet, 3, row, 1, 3}, a);
           });
  }

  void UndoLast() {
    if (actions_.empty()) return;
    Log("undo");
    ActionHolder action = std::move(actions_.back());
    actions_.pop_back();
    notices_.TakeCodes();
    EXPECT_EQ(action->Undo(), NoError) << Where();
    EXPECT_FALSE(Failed()) << "undo failed at " << Where();
    undone_.push_back(std::move(action));
    FollowUndo();
  }

  // An undo puts back the bands its deletion kept as they were, damaged parts too, unless the
  // cells there were written or cleared since while the sheet kept its lines: the damaged rows
  // are read back from column D of Sums (the damaged formula's entry stays gone).
  void FollowUndo() {
    H().WaitForQueuedChanges();
    const int32_t sheet = SheetOf(*engine_, u"Sums");
    auto guard = H().GetConsistentAccessGuard();
    std::vector<std::pair<int32_t, int32_t>> found;
    for (int32_t row = 0; row < 2200; ++row) {
      if (engine_->ShowHeld({sheet, 3, row}).rfind("status ", 0) != 0) continue;
      if (!found.empty() && found.back().second == row - 1) {
        found.back().second = row;
      } else {
        found.push_back({row, row});
      }
    }
    damaged_.swap(found);
  }

  static constexpr int32_t kLastRow = 2147483647;
  bool Lost(int32_t row) const {
    for (const auto& [first, last] : damaged_)
      if (first <= row && row <= last) return true;
    return false;
  }
  bool AnyLost() const { return !damaged_.empty(); }
  // Rows of column D of Sums that a clear took: they hold nothing from now on.
  void TakeOut(int32_t first, int32_t last) {
    std::vector<std::pair<int32_t, int32_t>> left;
    for (const auto& [a, b] : damaged_) {
      if (b < first || a > last) {
        left.push_back({a, b});
        continue;
      }
      if (a < first) left.push_back({a, first - 1});
      if (b > last) left.push_back({last + 1, b});
    }
    damaged_.swap(left);
    if (formulaRow_ >= first && formulaRow_ <= last) formulaLost_ = false;
  }
  // Rows of Sums deleted: those below move up.
  void DeleteRowsOfSums(int32_t first, int32_t last) {
    TakeOut(first, last);
    const int32_t count = last - first + 1;
    for (auto& [a, b] : damaged_) {
      if (a > last) {
        a -= count;
        b -= count;
      }
    }
    if (formulaRow_ > last) formulaRow_ -= count;
  }

  // A damaged cell of column D of Sums never reads with a value; one taken out reads empty or
  // what was written there since.
  void CheckLostCells() {
    H().WaitForQueuedChanges();
    const int32_t sheet = SheetOf(*engine_, u"Sums");
    auto guard = H().GetConsistentAccessGuard();
    std::vector<int32_t> rows = {999, 1000, 1099, 1100, 1201, 1399, 1400, 1401, 1999, 2000};
    for (const auto& [a, b] : damaged_) rows.insert(rows.end(), {a - 1, a, b, b + 1});
    for (const int32_t row : rows) {
      if (row < 10) continue;
      const std::string shown = engine_->ShowHeld({sheet, 3, row});
      if (Lost(row)) {
        EXPECT_EQ(shown.rfind("status ", 0), 0u)
            << "the lost cell D" << row + 1 << " shows " << shown << " at " << Where();
      } else {
        EXPECT_TRUE(shown.rfind("status ", 0) != 0)
            << "the cell D" << row + 1 << " taken out shows " << shown << " at " << Where();
      }
    }
  }

  std::mt19937 random_;
  const BlockDamage& damage_;
  int32_t step_ = 0;
  RefPtr<CMemoryBackingStorage> storage_;
  std::unique_ptr<TestEngine> engine_;
  NoticeLog notices_;
  std::vector<ActionHolder> actions_;
  std::vector<ActionHolder> undone_;  // kept until the engine goes
  // The damaged rows of column D of Sums, and where the damaged formula stands.
  std::vector<std::pair<int32_t, int32_t>> damaged_ = {{1000, 1999}};
  int32_t formulaRow_ = 1201;
  bool formulaLost_ = true;
};

TEST(DamagedSessionTest, EditsSavesSwitchesAndClearsAroundADamagedBlock) {
  const std::vector<BlockDamage> damages = BlockDamages(0);
  const int32_t steps = EnvCount("DAMAGED_SESSION_STEPS", 30);
  for (const uint32_t seed : SeedList("DAMAGED_SESSION_SEEDS", 8)) {
    const BlockDamage& damage = damages[seed % damages.size()];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + damage.name +
                 " (DAMAGED_SESSION_SEEDS=" + std::to_string(seed) + ")");
    DamagedSession(seed, damage).Run(steps);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace sheet::data_handler::testing::damaged_session
