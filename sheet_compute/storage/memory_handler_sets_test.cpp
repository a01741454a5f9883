// The memory handler's slots for sets, attributes, cell objects and walks, used through
// IMemoryHandler as the data handler and the formula engine use them.
#include <gtest/gtest.h>

#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

class MemoryHandlerSetsTest : public ::testing::Test {
 protected:
  MemoryHandlerSetsTest() { handler_->Init(&heap_, &heap_); }

  // The order of these three matters: the heap must outlive the handler that allocates from it,
  // and the reference can bind only once the handler exists.
  CountingHeap heap_;
  RefPtr<CMemoryHandler> handler_ = base::MakeRef<CMemoryHandler>();
  IMemoryHandler& mh_ = *handler_;
};

TEST_F(MemoryHandlerSetsTest, BackReferencesLeadToTheFormulaCells) {
  // B1 and B2 read A1: A1's attribute set leads to both, relative to A1.
  const CellAddress a1{0, 0, 0};
  mh_.SetFormula({0, 1, 0}, u"=A1");
  mh_.SetFormula({0, 1, 1}, u"=A1");
  // The offsets count from A1: one column right in the same row is B1, one column right and one
  // row down is B2.
  mh_.AddAttribute(a1, CellReference({1, 1, false}, {0, 0, false}, 0, false));
  mh_.AddAttribute(a1, CellReference({1, 1, false}, {1, 1, false}, 0, false));
  RefPtr<IRangeSet> dependents = mh_.GetAttributes(a1);
  ASSERT_TRUE(dependents);
  EXPECT_EQ(dependents->GetCount(), 1);  // merged into one item of two rows
  // The iterator needs the base cell again, because the stored offsets name no cell by themselves.
  RefPtr<IRangeSetIterator> it = dependents->CreateIterator(a1);
  std::vector<CellAddress> cells;
  for (; !it->IsDone(); it->Next()) cells.push_back(it->GetAddress());
  EXPECT_EQ(cells, (std::vector<CellAddress>{{0, 1, 0}, {0, 1, 1}}));
  ASSERT_TRUE(mh_.GetCellData(a1)->HasAttributes());
}

TEST_F(MemoryHandlerSetsTest, SlotsReachTheTablesAndWalks) {
  // The only value on the sheet, so rows 0 to 3 of column 0 are the used range that the open
  // counts below resolve to.
  mh_.SetNumber({0, 0, 3}, 2.0, KindNumber, false);
  const int32_t selection = mh_.CreateSelection();
  mh_.GetSelection(selection)->AddRange({0, 0, 0, 1, 4});
  EXPECT_EQ(mh_.GetSelectionRanges(selection), (RangeList{{0, 0, 0, 1, 4}}));
  EXPECT_EQ(mh_.GetSelectionCount(), 1);

  mh_.AddAttributeToRanges({{0, 0, 3, 1, 1}}, u"CellFormat", u"0.0");
  EXPECT_EQ(mh_.GetCellFormat({0, 0, 3}), u"0.0");
  // The format covers row 3 alone; the row above falls back to the default.
  EXPECT_EQ(mh_.GetCellFormat({0, 0, 2}), u"General");

  RefPtr<ICellDataIterator> cells = mh_.CreateCellDataIterator({0, 0, 0, 1, -1});
  int count = 0;
  for (; !cells->IsDone(); cells->Next()) ++count;
  EXPECT_EQ(count, 4);
  EXPECT_EQ(mh_.ResolveRange({0, 0, 0, -1, -1}, true, true), (CellRange{0, 0, 0, 1, 4}));
  // From row 1 to the last used row 3 makes three rows.
  EXPECT_EQ(mh_.ResolveRanges({{0, 0, 1, 1, -1}}), (RangeList{{0, 0, 1, 1, 3}}));
  RefPtr<IAreaSetIterator> area = mh_.CreateAreaSetIterator({{0, 0, 2, 1, 2}});
  EXPECT_EQ(area->GetAddress(), (CellAddress{0, 0, 2}));
  EXPECT_FALSE(mh_.CreateCellBlockIterator({{0, 0, 0, 1, 1}})->IsDone());
  EXPECT_TRUE(mh_.ParseRangeSet(u"A1:B2", {0, 0, 0}, false));
}

TEST_F(MemoryHandlerSetsTest, ResetDropsSetsWithTheOtherStores) {
  mh_.AddAttribute({0, 0, 0}, CellReference({1, 1, false}, {0, 0, false}, 0, false));
  mh_.CreateSelection();
  // An attribute with an empty range list must go in the reset too, although no cell area leads to
  // it.
  mh_.AddAttributeToRanges({}, u"Title", u"x");
  handler_->ResetStores();
  EXPECT_EQ(mh_.GetSelectionCount(), 0);
  EXPECT_TRUE(mh_.CreateAttributeIterator()->IsDone());
  // Looks at the table itself, since a cell of an emptied store would report no set even if the
  // set had stayed behind.
  EXPECT_EQ(handler_->Sets().RangeSets().GetRangeSetTableSize(), 0);
  EXPECT_EQ(handler_->Strings().GetStringTableSize(), 0);
}

}  // namespace
}  // namespace sheet::storage
