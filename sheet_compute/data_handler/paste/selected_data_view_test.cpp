/*
 * Exercises a read-only view of a selected cell range against a live engine. The tests write
 * cells, create a view through the handler, then change, delete or destroy what it was made from
 * and compare the view's answers with the values of the moment it was made. Cell values come from
 * that snapshot, while formula text and number formats are asked of the engine as long as it
 * exists. Other tests watch block addresses to see when the view's pins force a copy, and count
 * heap calls, threaded reads and waits behind a long change.
 */
#include "data_handler/paste/selected_data_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_handler/changes/apply_changes.h"
#include "data_handler/data_handler.h"
#include "data_handler/engine_assembly.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using platform::HRESULT;
using testing::At;
using testing::LongChangeBehindHeldGuard;
using testing::TestEngine;

// A failed creation is recorded without ending the test, so a caller that depends on the view gets
// whatever the call left in the pointer.
RefPtr<IOVMSpreadsheetData> MakeView(TestEngine& e, const CellRange& range, bool formulas) {
  RefPtr<IOVMSpreadsheetData> view;
  EXPECT_EQ(e.handler->CreateSelectedDataObject(0, &range, &view, formulas), base::NoError);
  return view;
}

// Checks the status as well as the text. Tests of refused cells pass the expected error and ignore
// the returned string.
std::u16string Shown(IOVMSpreadsheetData& view, const CellAddress& cell,
                     HRESULT expected = platform::S_OK) {
  base::OVMString text;
  EXPECT_EQ(view.GetDisplayText(0, cell, &text), expected);
  return text.ToWString();
}

TEST(SelectedDataViewTest, ShowsTheValuesOfItsMomentWhileTheLiveStoreMoves) {
  TestEngine e;
  e.Number(At("A1"), 1.5);
  e.Text(At("B1"), u"old");
  e.Number(At("A2"), 7);
  // A range is sheet, first column, first row, column count, row count, so this one covers A1:B2.
  RefPtr<IOVMSpreadsheetData> view = MakeView(e, {0, 0, 0, 2, 2}, false);
  e.Number(At("A1"), 99);
  e.Text(At("B1"), u"new");
  e.Text(At("A2"), u"");
  EXPECT_EQ(Shown(*view, At("A1")), u"1.5");
  EXPECT_EQ(Shown(*view, At("B1")), u"old");
  EXPECT_EQ(Shown(*view, At("A2")), u"7");
  EXPECT_EQ(Shown(*view, At("B2")), u"");  // in a block, without a value
  EXPECT_EQ(e.Show(At("A1")), "99");
  EXPECT_EQ(e.Show(At("B1")), "new");
}

TEST(SelectedDataViewTest, FormulasAndFormatsComeFromTheLiveEngine) {
  TestEngine e;
  e.Number(At("A1"), 2);
  e.Formula(At("B1"), u"=A1*3");
  e.Number(At("C1"), 0.25);
  RefPtr<IOVMSpreadsheetData> formulas = MakeView(e, {0, 0, 0, 3, 1}, true);
  RefPtr<IOVMSpreadsheetData> values = MakeView(e, {0, 0, 0, 3, 1}, false);
  // The formula flag matters only for cells that hold a formula: B1 gives its text in one view and
  // 2*3 in the other, while plain A1 reads the same as its value.
  EXPECT_EQ(Shown(*formulas, At("B1")), u"=A1*3");
  EXPECT_EQ(Shown(*values, At("B1")), u"6");
  EXPECT_EQ(Shown(*formulas, At("A1")), u"2");
  // The format reaches C1 after both views exist, so seeing it through a view shows that formats
  // are not frozen with the values.
  ApplyAddAttribute(*e.handler, nullptr, 0, {{0, 2, 0, 1, 1}}, 0, u"CellFormat",
                    base::MakeRef<storage::CAttributeValue>(u"0%"));
  // The formula goes away after the view was made: the snapshot's value shows.
  e.Number(At("B1"), 5);
  e.handler->WaitForQueuedChanges();
  EXPECT_EQ(Shown(*formulas, At("B1")), u"6");
  auto guard = e.handler->GetConsistentAccessGuard();
  std::u16string live;
  const CellAddress c1cell = At("C1");
  e.handler->GetFormattedText(0, &c1cell, &live);
  EXPECT_EQ(Shown(*values, At("C1")), live);
  // Without this check the comparison above would also pass if the format had never been applied
  // and both sides read 0.25.
  EXPECT_NE(live, u"0.25");
}

TEST(SelectedDataViewTest, InterfaceAnswersAndRefusals) {
  TestEngine e;
  e.Number(At("B2"), 1);
  RefPtr<IOVMSpreadsheetData> view = MakeView(e, {0, 1, 1, 2, 2}, true);
  CellRange range;
  EXPECT_EQ(view->GetRange(&range), platform::S_OK);
  EXPECT_EQ(range, (CellRange{0, 1, 1, 2, 2}));
  EXPECT_EQ(view->GetRange(nullptr), kInvalidArgumentResult);
  platform::VARIANT_BOOL show = 0;
  EXPECT_EQ(view->GetShowFormulas(&show), platform::S_OK);
  EXPECT_EQ(show, platform::VARIANT_TRUE);
  IPasteSource* backup = nullptr;
  EXPECT_EQ(view->GetDataBackup(&backup), platform::S_OK);
  ASSERT_NE(backup, nullptr);
  // D4 is column 3, row 3. The target takes its corner from there and its two by two size from the
  // view's range.
  EXPECT_EQ(backup->TargetRanges(At("D4")), (RangeList{{0, 3, 3, 2, 2}}));
  EXPECT_EQ(view->GetDataBackup(nullptr), kInvalidArgumentResult);
  // The range covers columns 1 to 2 and rows 1 to 2, so A1 lies before its first column and row
  // 5000 beyond its last row.
  Shown(*view, At("A1"), kInvalidArgumentResult);      // outside the range
  Shown(*view, {0, 2, 5000}, kInvalidArgumentResult);  // outside the range
  EXPECT_EQ(view->GetDisplayText(0, At("B2"), nullptr), kInvalidArgumentResult);

  // Starts as a non-null value so that the null check below proves the refused query cleared it.
  void* out = reinterpret_cast<void*>(1);
  const platform::IID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(view->QueryInterface(other, &out), platform::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  for (const platform::IID& iid : {platform::IID_IUnknown, IID_IOVMSpreadsheetData}) {
    ASSERT_EQ(view->QueryInterface(iid, &out), platform::S_OK);
    EXPECT_EQ(out, static_cast<void*>(view.get()));
    // A successful query adds a reference for the caller. Giving it back must leave just the one
    // held by the smart pointer.
    EXPECT_EQ(view->Release(), 1u);
  }
  EXPECT_EQ(view->AddRef(), 2u);
  EXPECT_EQ(view->Release(), 1u);
}

TEST(SelectedDataViewTest, CellsWithoutABlockAreRefused) {
  TestEngine e;
  e.Number(At("A1"), 1);
  RefPtr<IOVMSpreadsheetData> view = MakeView(e, {0, 0, 0, 1, 3000}, false);
  // Row 2500 is inside the range, but the only value is in A1 and no block exists that far down.
  // An empty cell within an existing block gives empty text instead, as B2 does in the first test.
  Shown(*view, {0, 0, 2500}, kInvalidArgumentResult);
}

TEST(SelectedDataViewTest, TheLastReleaseUnpinsTheBlocks) {
  TestEngine e;
  e.Number(At("A1"), 1);
  auto memory = e.handler->GetMemoryHandler();
  // Returns a bare address for comparison only. Neither the guard nor a reference is kept, and the
  // pointer is not dereferenced.
  const auto blockOf = [&] {
    auto guard = e.handler->GetConsistentAccessGuard();
    return memory->CellStore().GetBlockForCell(At("A1")).get();
  };
  RefPtr<IOVMSpreadsheetData> view = MakeView(e, {0, 0, 0, 1, 1}, false);
  const auto* pinned = blockOf();
  e.Number(At("A1"), 2);
  const auto* copied = blockOf();
  EXPECT_NE(copied, pinned);  // the pinned block was copied before the write
  // This is the sole reference to the view, so the pins go here and the next write has no reason
  // to copy the block again.
  view.reset();
  e.Number(At("A1"), 3);
  EXPECT_EQ(blockOf(), copied);  // written in place
  EXPECT_EQ(e.Show(At("A1")), "3");
}

TEST(SelectedDataViewTest, TheLastReleaseUnpinsTheRowPropertyBlocks) {
  TestEngine e;
  e.Number(At("A1"), 1);
  ASSERT_EQ(e.handler->DefineRowProperty(1, 0, 0, 4), base::NoError);
  const auto set = [&](int32_t value) {
    ASSERT_EQ(e.handler->SetRowProperty(0, {0, 0, 0}, &value), base::NoError);
  };
  set(1);
  auto memory = e.handler->GetMemoryHandler();
  const auto blockOf = [&] {
    auto guard = e.handler->GetConsistentAccessGuard();
    return memory->CellStore().GetRowPropertyBlock({0, 0, 0}).get();
  };
  // The property was set to 1 beforehand so that a row property block exists for the view to pin.
  RefPtr<IOVMSpreadsheetData> view = MakeView(e, {0, 0, 0, 1, 1}, false);
  const auto* pinned = blockOf();
  // A null address here would let the inequality check below pass without any block having been
  // copied.
  ASSERT_NE(pinned, nullptr);
  set(2);
  const auto* copied = blockOf();
  EXPECT_NE(copied, pinned);
  view.reset();
  set(3);
  EXPECT_EQ(blockOf(), copied);
  int32_t value = 0;
  EXPECT_EQ(e.handler->GetRowProperty(1, {0, 0, 0}, &value), base::NoError);
  EXPECT_EQ(value, 3);
}

// The view may outlive the engine: it answers from its snapshot, with the formats the engine
// left, and a formula shown has no text any more.
TEST(SelectedDataViewTest, OutlivesItsEngine) {
  TestEngine e;
  e.Number(At("A1"), 0.5);
  e.Text(At("A2"), u"kept");
  e.Formula(At("A3"), u"=A1*2");
  ApplyAddAttribute(*e.handler, nullptr, 0, {{0, 0, 0, 1, 1}}, 0, u"CellFormat",
                    base::MakeRef<storage::CAttributeValue>(u"0%"));
  e.handler->WaitForQueuedChanges();
  RefPtr<IOVMSpreadsheetData> values = MakeView(e, {0, 0, 0, 1, 3}, false);
  RefPtr<IOVMSpreadsheetData> formulas = MakeView(e, {0, 0, 0, 1, 3}, true);
  EXPECT_EQ(Shown(*formulas, At("A3")), u"=A1*2");
  e.Number(At("A1"), 7);
  e.handler.reset();
  // 0.5 under the percent format reads 50%; the later 7 would have read 700%. A3 holds 0.5*2 and
  // has no format, so it reads 1.
  EXPECT_EQ(Shown(*values, At("A1")), u"50%");
  EXPECT_EQ(Shown(*values, At("A2")), u"kept");
  EXPECT_EQ(Shown(*values, At("A3")), u"1");
  EXPECT_EQ(Shown(*formulas, At("A3")), u"");
  // Both views are released after the engine on purpose: their pins go back into tables that the
  // backup keeps alive through its own reference to the memory handler.
  formulas.reset();
  values.reset();
}

// A heap lent to an engine that notes every call made after its owner retired it (as if it
// were gone).
class RetiringHeap final : public base::ISpreadsheetHeap {
 public:
  // Calls are still forwarded after retirement, so a late one shows up in the count instead of
  // crashing the test.
  base::HRESULT Allocate(std::size_t size, base::HeapHandle* out) override {
    Check();
    return inner_.Allocate(size, out);
  }
  void Free(base::HeapHandle handle) override {
    Check();
    inner_.Free(handle);
  }
  void* Query(const base::HeapHandle* handle) override {
    Check();
    return inner_.Query(handle);
  }
  void Notify(base::HeapHandle handle) override {
    Check();
    inner_.Notify(handle);
  }
  void Retire() { retired_ = true; }
  int CallsAfterRetirement() const { return late_; }

 private:
  void Check() {
    if (retired_) ++late_;
  }
  base::CSpreadsheetHeapImpl inner_{base::ProcessHeap()};
  // Atomic, like the counter, because the engine may use its heaps from its worker thread.
  std::atomic<bool> retired_{false};
  std::atomic<int> late_{0};
};

// The heaps go with the engine; a view made of it reads, pastes and goes without them.
TEST(SelectedDataViewTest, NeedsNoneOfTheEnginesHeapsOnceTheEngineIsReleased) {
  // Declared before the handler so that they outlive it, since the engine only borrows them.
  RetiringHeap heapA, heapB;
  RefPtr<CDataHandler> handler = CreateSheetEngine(heapA, heapB);
  handler->InsertSheets(0, 0, 1, nullptr);
  const CellAddress a1 = At("A1"), a2 = At("A2");
  handler->SetNumber(0, &a1, 0.5, nullptr);
  handler->SetString(0, &a2, u"kept", nullptr);
  handler->WaitForQueuedChanges();
  RefPtr<IOVMSpreadsheetData> view;
  const CellRange range{0, 0, 0, 1, 2};
  ASSERT_EQ(handler->CreateSelectedDataObject(1, &range, &view, false), base::NoError);
  // The engine must be gone before the heaps retire, or its own teardown would be counted as late
  // calls.
  handler.reset();
  heapA.Retire();
  heapB.Retire();
  EXPECT_EQ(Shown(*view, a1), u"0.5");
  EXPECT_EQ(Shown(*view, a2), u"kept");
  TestEngine other;
  EXPECT_EQ(other.handler->PasteDataObject(0, At("C1"), view.get(), nullptr), base::NoError);
  // Pasting A1:A2 at C1 fills C1:C2, so the text from A2 lands in C2.
  EXPECT_EQ(other.Show(At("C2")), "kept");
  // Released before the count is read, so that the view's destruction is covered too.
  view.reset();
  EXPECT_EQ(heapA.CallsAfterRetirement() + heapB.CallsAfterRetirement(), 0);
}

TEST(SelectedDataViewTest, AgreesWithAPlainModelAfterRandomEditsAndADeletedSheet) {
  TestEngine e(true, 2);
  // A fixed seed repeats the same edits on every run.
  std::mt19937 random(11);
  const CellRange range{1, 0, 0, 6, 40};
  for (int i = 0; i < 120; ++i) {
    const CellAddress cell{1, static_cast<int32_t>(random() % 6),
                           static_cast<int32_t>(random() % 40)};
    if (random() % 3 == 0) {
      e.Text(cell, u"t" + std::u16string(1, static_cast<char16_t>(u'a' + random() % 26)));
    } else {
      // Eighths are exact in binary floating point: 999 gives 124.875, with no rounding to blur
      // the text comparison.
      e.Number(cell, static_cast<double>(random() % 1000) / 8);
    }
  }
  std::map<std::pair<int32_t, int32_t>, std::u16string> model;
  {
    // One guard spans the whole walk, so all 240 cells of the model belong to the same moment.
    auto guard = e.handler->GetConsistentAccessGuard();
    for (int32_t c = 0; c < 6; ++c) {
      for (int32_t r = 0; r < 40; ++r) {
        const CellAddress cell{1, c, r};
        e.handler->GetFormattedText(0, &cell, &model[{c, r}]);
      }
    }
  }
  RefPtr<IOVMSpreadsheetData> view = MakeView(e, range, false);
  for (int i = 0; i < 200; ++i) {
    // The first loop writes no negative number, so a -1 leaking from the live store cannot match
    // the model.
    e.Number({1, static_cast<int32_t>(random() % 6), static_cast<int32_t>(random() % 40)}, -1);
  }
  e.handler->WaitForQueuedChanges();
  for (const auto& [at, text] : model) {
    EXPECT_EQ(Shown(*view, {1, at.first, at.second}), text);
  }
  e.handler->DeleteSheets(0, 1, 1, nullptr);
  e.handler->WaitForQueuedChanges();
  for (const auto& [at, text] : model) {
    // The view is still asked by the old sheet index, although that sheet has been deleted from
    // the engine.
    EXPECT_EQ(Shown(*view, {1, at.first, at.second}), text);
  }
}

TEST(SelectedDataViewTest, ReadersOnOtherThreadsSeeTheSnapshotWhileTheWorkerWrites) {
  TestEngine e;
  for (int32_t r = 0; r < 50; ++r) e.Number({0, 0, r}, r);
  RefPtr<IOVMSpreadsheetData> view = MakeView(e, {0, 0, 0, 1, 50}, true);
  std::vector<std::u16string> expected;
  for (int32_t r = 0; r < 50; ++r) {
    const std::string digits = std::to_string(r);
    expected.emplace_back(digits.begin(), digits.end());
  }
  std::atomic<bool> stop{false};
  // The reader only counts mismatches; the main thread asserts on the total after joining.
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (int32_t r = 0; r < 50; ++r) {
        base::OVMString text;
        if (view->GetDisplayText(0, {0, 0, r}, &text) != platform::S_OK ||
            text.ToWString() != expected[static_cast<size_t>(r)]) {
          ++wrong;
        }
      }
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Writes 1000 to 1019, which never equal the expected 0 to 49, so any live value the reader
    // sees counts as wrong.
    for (int32_t r = 0; r < 50; ++r) e.Number({0, 0, r}, 1000 + round);
    e.handler->WaitForQueuedChanges();
  }
  // The reader loops until this is set, so it has to come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SelectedDataViewTest, CreationWaitsForAQueuedLongChange) {
  TestEngine e;
  e.Number(At("A1"), 4);
  LongChangeBehindHeldGuard longChange(e);
  // Creation runs on another thread because it may block until the long change is released, and
  // this thread has to stay free to do that.
  auto made = std::async(std::launch::async, [&] {
    RefPtr<IOVMSpreadsheetData> view;
    const CellRange range{0, 0, 0, 1, 1};
    const EErrorValue s = e.handler->CreateSelectedDataObject(0, &range, &view, false);
    return std::make_pair(s, view);
  });
  longChange.Release();
  auto [status, view] = made.get();
  EXPECT_EQ(status, base::NoError);
  ASSERT_TRUE(view);
  // Made once the sheet insertion behind the other thread's guard was applied.
  EXPECT_EQ(Shown(*view, At("A1")), u"4");
  int32_t sheets = 0;
  EXPECT_EQ(e.handler->GetSheetCount(0, &sheets), base::NoError);
  // Two sheets show that the queued insertion has been applied.
  EXPECT_EQ(sheets, 2);
}

}  // namespace
}  // namespace sheet::data_handler
