/*
 * Exercises the client handles against real engines rather than mocks. Most tests get handles from
 * a TestEngine's handler, write through them and read the result back through the same or fresh
 * handles. Writes are queued, so several tests take the consistent access guard after writing and
 * before reading values. Iterators are compared with a plain model of the expected cells, and
 * other tests cover action holders, refused reads and handles that outlive a deleted sheet. The
 * last test instead pastes a formula from one engine into another.
 */
#include "data_handler/client_objects.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <random>
#include <vector>

#include "data_handler/data_handler.h"
#include "data_handler/paste/paste_formula_callback.h"
#include "sheet/engine_test_support.h"
#include "storage/common/formula_data.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::LongChangeBehindHeldGuard;
using testing::TestEngine;

// EXPECT is used because gtest's fatal ASSERT macros need a function returning void. If the call
// fails, the test is marked failed but goes on with whatever handle it got.
RefPtr<ICell> CellAt(TestEngine& e, const CellAddress& address) {
  RefPtr<ICell> cell;
  EXPECT_EQ(e.handler->GetCell(0, &address, &cell), base::NoError);
  return cell;
}

// Each call adds a selection that stays in the engine after the handle is released, so tests that
// count or index selections must count these calls.
RefPtr<ISelection> NewSelection(TestEngine& e) {
  RefPtr<ISelection> selection;
  EXPECT_EQ(e.handler->CreateSelection(0, &selection), base::NoError);
  return selection;
}

// Uses the iterator up: it is done afterwards, and a second walk over it would give an empty list.
std::vector<CellAddress> Walk(ICellIterator& it) {
  std::vector<CellAddress> seen;
  for (; !it.IsDone(); it.Next()) seen.push_back(it.GetAddress());
  return seen;
}

TEST(ClientObjectsTest, CellHandleWritesAndReadsItsOwnCell) {
  TestEngine e;
  RefPtr<ICell> b2 = CellAt(e, At("B2"));
  CellAddress address;
  ASSERT_EQ(b2->GetAddress(&address), base::NoError);
  EXPECT_EQ(address, At("B2"));

  EXPECT_EQ(b2->SetInteger(0, 41, nullptr), base::NoError);
  RefPtr<ICell> c2 = CellAt(e, At("C2"));
  EXPECT_EQ(c2->SetFormula(0, u"=B2+1", nullptr), base::NoError);
  EXPECT_EQ(CellAt(e, At("D2"))->SetString(0, u"hi", nullptr), base::NoError);
  // Taken after the three writes, since a write made while this thread holds the guard waits
  // behind it. C2 then reads 41 + 1 = 42.
  auto guard = e.handler->GetConsistentAccessGuard();
  int64_t integer = 0;
  EXPECT_EQ(b2->GetInteger64(0, &integer), base::NoError);
  EXPECT_EQ(integer, 41);
  double number = 0;
  EXPECT_EQ(c2->GetNumber(0, &number), base::NoError);
  EXPECT_EQ(number, 42);
  std::u16string text;
  EXPECT_EQ(c2->GetFormula(0, &text), base::NoError);
  EXPECT_EQ(text, u"=B2+1");
  bool flag = false;
  EXPECT_EQ(c2->HasFormula(0, &flag), base::NoError);
  EXPECT_TRUE(flag);
  // E9 was never written. Asking whether it is empty succeeds with true, while asking for its
  // number is an error of its own, EmptyCell, distinct from the TypeMismatch that the text in D2
  // gives.
  EXPECT_EQ(CellAt(e, At("E9"))->IsEmpty(0, &flag), base::NoError);
  EXPECT_TRUE(flag);
  EXPECT_EQ(CellAt(e, At("E9"))->GetNumber(0, &number), base::EmptyCell);
  EXPECT_EQ(CellAt(e, At("D2"))->GetNumber(0, &number), base::TypeMismatch);
  CellContents contents;
  EXPECT_EQ(CellAt(e, At("D2"))->GetCellContents(0, &contents), base::NoError);
  EXPECT_EQ(contents.kind, 1);
  EXPECT_EQ(b2->GetAddress(nullptr), base::InvalidArgument);
}

// ActionPending here means that the write was built but not made: A1 still shows nothing after the
// call, and turns to 5 only when Do runs.
TEST(ClientObjectsTest, CellHandleWritesWithAnActionHolderWaitForDo) {
  TestEngine e;
  RefPtr<ICell> a1 = CellAt(e, At("A1"));
  ActionHolder holder;
  EXPECT_EQ(a1->SetNumber(0, 5, &holder), base::ActionPending);
  ASSERT_TRUE(holder);
  EXPECT_EQ(e.Show(At("A1")), "");
  EXPECT_EQ(holder->Do(), base::NoError);
  EXPECT_EQ(e.Show(At("A1")), "5");
}

TEST(ClientObjectsTest, CellReadsAreRefusedWhileALongChangeWaits) {
  TestEngine e;
  RefPtr<ICell> a1 = CellAt(e, At("A1"));
  RefPtr<ISelection> selection = NewSelection(e);
  // Keeps a long change waiting until Release, so the reads below meet it on each run and not by
  // chance of timing.
  LongChangeBehindHeldGuard longChange(e);
  bool empty = false;
  int32_t count = 0;
  EXPECT_EQ(a1->IsEmpty(0, &empty), base::LongChangeRunning);
  EXPECT_EQ(selection->GetRangeCount(0, &count), base::LongChangeRunning);
  RefPtr<ICellIterator> it;
  const CellRange range{0, 0, 0, 1, 1};
  // Making an iterator counts as a read and is refused too, even for a single concrete cell; the
  // out pointer stays null.
  EXPECT_EQ(e.handler->CreateRangeIterator(0, &range, &it), base::LongChangeRunning);
  EXPECT_FALSE(it);
  longChange.Release();
  // The same handle reads again once the change is let through: a refusal leaves no mark on it.
  EXPECT_EQ(a1->IsEmpty(1, &empty), base::NoError);
}

TEST(ClientObjectsTest, SelectionHandleSetsAddsAndReadsItsRanges) {
  TestEngine e;
  RefPtr<ISelection> s = NewSelection(e);
  // The fields are sheet, column, row, column count and row count, with positions from 0. So {0,
  // 0, 0, 2, 2} is A1:B2 and {0, 3, 3, 1, 1} is D4.
  const CellRange a1b2{0, 0, 0, 2, 2};
  const CellRange d4{0, 3, 3, 1, 1};
  EXPECT_EQ(s->SetRange(0, a1b2, nullptr), base::NoError);
  EXPECT_EQ(s->AddRanges(0, {d4}, nullptr), base::NoError);
  EXPECT_EQ(s->SetFlags(0, 0x31, nullptr), base::NoError);
  int32_t count = 0;
  ASSERT_EQ(s->GetRangeCount(1, &count), base::NoError);
  EXPECT_EQ(count, 2);
  CellRange range;
  CellRange second;
  EXPECT_EQ(s->GetRange(0, 0, &range), base::NoError);
  EXPECT_EQ(s->GetRange(0, 1, &second), base::NoError);
  // The memory handler keeps a selection's ranges in an order of its own.
  EXPECT_TRUE((range == a1b2 && second == d4) || (range == d4 && second == a1b2));
  // A recognizable value, put back before each bad index, shows that a failed GetRange writes
  // nothing. Index 2 is the first one past the two ranges.
  const CellRange untouched{9, 9, 9, 9, 9};
  for (int32_t bad : {-1, 2, 1000}) {
    range = untouched;
    EXPECT_EQ(s->GetRange(0, bad, &range), base::InvalidArgument) << bad;
    EXPECT_EQ(range, untouched);
  }
  int32_t flags = 0;
  EXPECT_EQ(s->GetFlags(0, &flags), base::NoError);
  EXPECT_EQ(flags, 0x31);

  RefPtr<ISelection> other = NewSelection(e);
  // The counts build on each other: other takes the two ranges of s, then H8 makes three. Setting
  // it to itself keeps three, clearing s leaves it with none, and adding other brings s to three
  // as well.
  EXPECT_EQ(other->SetSelection(0, s.get(), nullptr), base::NoError);
  EXPECT_EQ(other->AddRange(0, {0, 7, 7, 1, 1}, nullptr), base::NoError);
  // Set to itself: the selection keeps its ranges.
  EXPECT_EQ(other->SetSelection(0, other.get(), nullptr), base::NoError);
  EXPECT_EQ(other->GetRangeCount(1, &count), base::NoError);
  EXPECT_EQ(count, 3);
  // Also shows that other holds its own ranges: it was set from s, yet still supplies three after
  // s is emptied.
  EXPECT_EQ(s->Clear(0, nullptr), base::NoError);
  EXPECT_EQ(s->GetRangeCount(1, &count), base::NoError);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(s->AddSelection(0, other.get(), nullptr), base::NoError);
  EXPECT_EQ(s->GetRangeCount(1, &count), base::NoError);
  EXPECT_EQ(count, 3);
}

TEST(ClientObjectsTest, SelectionFormsAnswerNoTargetForANullSelection) {
  TestEngine e;
  RefPtr<ISelection> s = NewSelection(e);
  ActionHolder holder;
  EXPECT_EQ(s->AddSelection(0, nullptr, nullptr), base::NoTarget);
  EXPECT_EQ(s->SetSelection(0, nullptr, nullptr), base::NoTarget);
  EXPECT_EQ(s->AddSelection(0, nullptr, &holder), base::NoTarget);
  // The null selection was turned down before an action was built, so the same holder is still
  // free for the SetRange below.
  EXPECT_FALSE(holder);
  RefPtr<ISelection> clone;
  EXPECT_EQ(e.handler->CloneSelection(0, nullptr, &clone), base::NoTarget);
  RefPtr<ICellIterator> it;
  EXPECT_EQ(e.handler->CreateSelectionIterator(0, nullptr, &it), base::NoTarget);
  EXPECT_EQ(s->SetRange(0, {0, 0, 0, 1, 1}, &holder), base::ActionPending);
  EXPECT_TRUE(holder);
}

TEST(ClientObjectsTest, SelectionsAreCountedListedAndClonedApart) {
  TestEngine e;
  RefPtr<ISelection> first = NewSelection(e);
  RefPtr<ISelection> second = NewSelection(e);
  first->SetRange(0, {0, 1, 1, 2, 2}, nullptr);
  first->SetFlags(0, 7, nullptr);
  int32_t count = 0;
  ASSERT_EQ(e.handler->GetSelectionCount(1, &count), base::NoError);
  EXPECT_EQ(count, 2);
  RefPtr<ISelection> listed;
  // GetSelection takes a position counted from 0, so with two selections 1 is the second, and -1
  // and 2 are out of range.
  ASSERT_EQ(e.handler->GetSelection(0, 1, &listed), base::NoError);
  EXPECT_EQ(SelectionIdOf(listed.get()), SelectionIdOf(second.get()));
  for (int32_t bad : {-1, 2}) {
    RefPtr<ISelection> none;
    EXPECT_EQ(e.handler->GetSelection(0, bad, &none), base::InvalidArgument);
    EXPECT_FALSE(none);
  }

  RefPtr<ISelection> clone;
  ASSERT_EQ(e.handler->CloneSelection(0, first.get(), &clone), base::NoError);
  // The clone is a selection of its own with a new id; ranges and flags are copied from the source
  // at that moment.
  EXPECT_NE(SelectionIdOf(clone.get()), SelectionIdOf(first.get()));
  CellRange range;
  int32_t flags = 0;
  EXPECT_EQ(clone->GetRange(1, 0, &range), base::NoError);
  EXPECT_EQ(range, (CellRange{0, 1, 1, 2, 2}));
  EXPECT_EQ(clone->GetFlags(0, &flags), base::NoError);
  EXPECT_EQ(flags, 7);
  // Changing the clone leaves the source as it was.
  clone->SetRange(0, {0, 5, 5, 1, 1}, nullptr);
  EXPECT_EQ(first->GetRange(1, 0, &range), base::NoError);
  EXPECT_EQ(range, (CellRange{0, 1, 1, 2, 2}));
}

TEST(ClientObjectsTest, ReleasingASelectionHandleKeepsTheSelection) {
  TestEngine e;
  int32_t id = 0;
  {
    RefPtr<ISelection> s = NewSelection(e);
    s->SetRange(0, {0, 0, 0, 1, 3}, nullptr);
    id = SelectionIdOf(s.get());
    // The local pointer is the only owner, so leaving the block destroys the handle and the lookup
    // below has to make a new one.
    EXPECT_EQ(s->GetRefCount(), 1);
  }
  RefPtr<ISelection> again;
  // Ids count from 1 and positions from 0, hence id - 1; this engine holds just the one selection.
  ASSERT_EQ(e.handler->GetSelection(1, id - 1, &again), base::NoError);
  int32_t count = 0;
  EXPECT_EQ(again->GetRangeCount(0, &count), base::NoError);
  EXPECT_EQ(count, 1);
}

// The cells a walk over the ranges should visit: each range cut to the sheet's allocated
// extent (open counts run to it), column by column; an empty cut still gives its first cell.
std::vector<CellAddress> Expected(const std::vector<CellRange>& ranges, int32_t columns,
                                  int32_t rows) {
  std::vector<CellAddress> cells;
  for (const CellRange& r : ranges) {
    // Both ends are inclusive, and a count of -1 means open. With an extent of 8 columns, column 3
    // and count 3 end at min(6, 8) - 1 = 5.
    const int32_t lastColumn =
        r.columnCount == -1 ? columns - 1 : std::min(r.column + r.columnCount, columns) - 1;
    const int32_t lastRow = r.rowCount == -1 ? rows - 1 : std::min(r.row + r.rowCount, rows) - 1;
    // The range starts past the extent. With 8 columns, a start at column 900 ends at min(902, 8)
    // - 1 = 7, which is less than 900, so just the starting cell is expected.
    if (lastColumn < r.column || lastRow < r.row) {
      cells.push_back({r.sheet, r.column, r.row});
      continue;
    }
    for (int32_t c = r.column; c <= lastColumn; ++c)
      for (int32_t row = r.row; row <= lastRow; ++row) cells.push_back({r.sheet, c, row});
  }
  return cells;
}

TEST(ClientObjectsTest, IteratorsWalkDenseAndSparseAreasAsAPlainModelSays) {
  TestEngine e(true, 2);
  // Sheet 0 dense in A1:C4; sheet 1 has two far-apart cells.
  for (int32_t c = 0; c < 3; ++c)
    for (int32_t r = 0; r < 4; ++r) e.Number({0, c, r}, c * 10 + r);
  e.Number({1, 0, 0}, 1);
  e.Number({1, 4, 2500}, 2);
  auto guard = e.handler->GetConsistentAccessGuard();
  auto memory = e.handler->GetMemoryHandler();
  struct Case {
    std::vector<CellRange> ranges;
  };
  // The third case surrounds the far cell at column 4, row 2500: columns 3 to 5 and rows 2498 to
  // 2501 before any cut. The fourth leaves the column count open and the fifth the row count. The
  // second has two ranges and so goes through a selection.
  const Case cases[] = {
      {{{0, 0, 0, 3, 4}}},
      {{{0, 1, 1, 2, 2}, {0, 0, 3, 1, 1}}},
      {{{1, 3, 2498, 3, 4}}},
      {{{1, 0, 0, -1, 2}}},
      {{{1, 2, 0, 1, -1}}},
      {{{0, 900, 900, 2, 2}}},  // beyond the allocated extent: its first cell once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges.size());
    // One size serves the whole case, so the ranges of a case must lie on the same sheet.
    const storage::SheetSize size = memory->GetSheetSize(c.ranges[0].sheet);
    std::vector<CellRange> walked = c.ranges;
    RefPtr<ICellIterator> it;
    if (c.ranges.size() == 1) {
      ASSERT_EQ(e.handler->CreateRangeIterator(0, &c.ranges[0], &it), base::NoError);
    } else {
      RefPtr<ISelection> s = NewSelection(e);
      s->SetRanges(0, c.ranges, nullptr);
      // The write waits behind this thread's guard: read the selection once it is applied.
      guard.reset();
      guard = e.handler->GetConsistentAccessGuard();
      ASSERT_EQ(e.handler->CreateSelectionIterator(0, s.get(), &it), base::NoError);
      // The walk takes the ranges in the selection's own order.
      for (size_t i = 0; i < walked.size(); ++i) {
        ASSERT_EQ(s->GetRange(0, static_cast<int32_t>(i), &walked[i]), base::NoError);
      }
    }
    const std::vector<CellAddress> expected = Expected(walked, size.columns, size.rows);
    EXPECT_EQ(Walk(*it), expected);
    EXPECT_TRUE(it->IsDone());
    // Past the end, GetCell answers null rather than a handle for some last address.
    EXPECT_FALSE(it->GetCell());
  }
}

TEST(ClientObjectsTest, IteratorCellsReadTheValuesUnderTheWalk) {
  TestEngine e;
  std::map<std::pair<int32_t, int32_t>, double> model;
  // The fixed seed gives the same cells on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 40; ++i) {
    const int32_t c = static_cast<int32_t>(random() % 5);
    const int32_t r = static_cast<int32_t>(random() % 30);
    // Positions may repeat; the later value replaces the earlier one in the model and the engine
    // alike, so the two stay in step.
    model[{c, r}] = i;
    e.Number({0, c, r}, i);
  }
  auto guard = e.handler->GetConsistentAccessGuard();
  const CellRange range{0, 0, 0, 5, 30};
  RefPtr<ICellIterator> it;
  ASSERT_EQ(e.handler->CreateRangeIterator(0, &range, &it), base::NoError);
  int32_t visited = 0;
  for (; !it->IsDone(); it->Next(), ++visited) {
    RefPtr<ICell> cell = it->GetCell();
    ASSERT_TRUE(cell);
    CellAddress address;
    cell->GetAddress(&address);
    EXPECT_EQ(address, it->GetAddress());
    // The cells hold 0 to 39, so -1 cannot pass for a value that was read.
    double value = -1;
    const EErrorValue s = cell->GetNumber(0, &value);
    const auto found = model.find({address.column, address.row});
    if (found == model.end()) {
      EXPECT_EQ(s, base::EmptyCell);
    } else {
      EXPECT_EQ(s, base::NoError);
      EXPECT_EQ(value, found->second);
    }
  }
  // 5 columns times 30 rows: the walk stops at empty cells too, not just at those that were
  // written.
  EXPECT_EQ(visited, 150);
}

TEST(ClientObjectsTest, HandlesOutliveEditsAndDeletedSheets) {
  TestEngine e(true, 3);
  e.Number({2, 1, 1}, 5);
  RefPtr<ICell> cell = CellAt(e, {2, 1, 1});
  RefPtr<ISelection> selection = NewSelection(e);
  selection->SetRange(0, {2, 0, 0, 3, 3}, nullptr);
  RefPtr<ICellIterator> it;
  {
    const CellRange range{2, 0, 0, -1, -1};
    // The open counts are resolved when the iterator is made, so the value in sheet 2 has to be in
    // place first to count toward the extent.
    e.handler->WaitForQueuedChanges();
    ASSERT_EQ(e.handler->CreateRangeIterator(1, &range, &it), base::NoError);
  }
  // Moves the walk off its start, so the sheet is deleted in the middle of a walk.
  it->Next();
  e.handler->DeleteSheets(0, 1, 2, nullptr);
  // Same column and row as the old cell but on sheet 0. A handle that lost track of its sheet
  // would read 6 below instead of EmptyCell.
  e.Number({0, 1, 1}, 6);
  auto guard = e.handler->GetConsistentAccessGuard();
  // The handles name what is there now; the deleted sheet reads as empty.
  double value = 0;
  EXPECT_EQ(cell->GetNumber(0, &value), base::EmptyCell);
  int32_t count = -1;
  EXPECT_EQ(selection->GetRangeCount(0, &count), base::NoError);
  int32_t walked = 0;
  for (; !it->IsDone(); it->Next()) {
    RefPtr<ICell> c = it->GetCell();
    ASSERT_TRUE(c);
    bool empty = false;
    EXPECT_EQ(c->IsEmpty(0, &empty), base::NoError);
    EXPECT_TRUE(empty);
    ++walked;
  }
  // Without this, a walk that ended at once would skip the loop and its checks and still pass.
  EXPECT_GT(walked, 0);
  // The handles point to the engine's handler without owning it, so they are let go while the
  // engine still exists.
  guard.reset();
  cell.reset();
  selection.reset();
  it.reset();
}

TEST(ClientObjectsTest, PasteFormulaCallbackWithoutAndWithAChangeManager) {
  TestEngine source;
  source.Formula(At("C1"), u"=A1*2");
  source.handler->WaitForQueuedChanges();
  // The formula gets its id when the queued change is applied, hence the wait above; 0 would mean
  // that C1 holds no formula.
  const int32_t id = source.handler->GetMemoryHandler()->Values().FormulaIdOf(At("C1"));
  ASSERT_NE(id, 0);
  auto memory = source.handler->GetMemoryHandler();
  // Looks up the stored text by formula id in the source's memory and gives an empty string for an
  // unknown id.
  CPasteFormulaCallback callback([&](int32_t formulaId) -> std::u16string {
    auto entry = memory->Formulas().GetFormulaEntry(formulaId);
    return entry ? entry->GetText() : u"";
  });
  // A non-empty start shows that, with no change manager set, GetFormulaText empties the string
  // rather than leaving it alone.
  std::u16string text = u"stale";
  callback.GetFormulaText(text, At("C1"), id);
  EXPECT_EQ(text, u"");

  // The target applies requests on the calling thread, as its worker would while pasting.
  TestEngine target(false);
  target.Number(At("B5"), 21);
  callback.PasteFormula(At("D5"), id);  // no change manager: nothing happens
  EXPECT_EQ(target.Show(At("D5")), "");

  callback.SetChangeManager(source.handler->GetChangeManager().get());
  // The text is written as seen from the given cell. The formula in C1 refers two columns to the
  // left in its own row, so from C2 it reads =A2*2.
  callback.GetFormulaText(text, At("C2"), id);
  EXPECT_EQ(text, u"=A2*2");

  // Into another engine: the stored text, read from the target cell, compiled and linked there.
  callback.SetChangeManager(&target.Manager());
  // From D5, two columns to the left is B5, so the pasted formula is =B5*2 and gives 21 * 2 = 42.
  callback.PasteFormula(At("D5"), id);
  callback.PasteFormula(At("D6"), id + 100);  // no formula with that id: nothing
  EXPECT_EQ(target.Show(At("D5")), "42");
  EXPECT_EQ(target.Show(At("D6")), "");
  // Changing B5 to 1 turns D5 into 2, which shows that the pasted formula is linked to its input
  // and was not stored as a plain result.
  target.Number(At("B5"), 1);
  EXPECT_EQ(target.Show(At("D5")), "2");
}

}  // namespace
}  // namespace sheet::data_handler
