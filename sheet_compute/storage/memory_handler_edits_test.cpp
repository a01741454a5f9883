#include <gtest/gtest.h>

#include <string>

#include "base/xovm.h"
#include "storage/counting_heap.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

class MemoryHandlerEditsTest : public ::testing::Test {
 protected:
  MemoryHandlerEditsTest() { mh_->Init(&heap_, &heap_); }

  RangeList AreaOf(std::u16string_view name) {
    for (int32_t i = 0; i < mh_->Sets().GetAttributeCount(); ++i) {
      RefPtr<CAttributeData> a = mh_->Sets().GetAttributeRecord(i);
      if (a && a->GetName() == name) {
        RefPtr<CAreaSetData> area = mh_->GetAreaSet(a->AreaSetId());
        return area ? area->GetRanges() : RangeList{};
      }
    }
    return {};
  }
  std::u16string Message(const base::XOVM& e) {
    const auto m = e.GetMessage();
    return std::u16string(m.c_str(), m.Length());
  }

  CountingHeap heap_;
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
};

TEST_F(MemoryHandlerEditsTest, InsertedRowsGrowAndMoveAttributeAreas) {
  mh_->SetNumber({0, 0, 1}, 1, KindNumber, true);
  mh_->AddAttributeDataToRanges({{0, 0, 4, 2, 3}}, u"Over", 1, "x");
  mh_->AddAttributeDataToRanges({{0, 0, 10, 2, 2}}, u"Below", 1, "y");
  mh_->AddAttributeDataToRanges({{1, 0, 10, 2, 2}}, u"Elsewhere", 1, "z");
  mh_->InsertRowsOrColumns(1, {0, 0, 5, -1, 3});
  EXPECT_EQ(AreaOf(u"Over"), (RangeList{{0, 0, 4, 2, 6}}));
  EXPECT_EQ(AreaOf(u"Below"), (RangeList{{0, 0, 13, 2, 2}}));
  EXPECT_EQ(AreaOf(u"Elsewhere"), (RangeList{{1, 0, 10, 2, 2}}));
}

TEST_F(MemoryHandlerEditsTest, RejectedArgumentsThrowAndChangeNothing) {
  struct Case {
    bool insert;
    int32_t mode;
    CellRange range;
    std::u16string message;
  };
  const Case cases[] = {
      {true, 0, {0, 0, 5, -1, 3}, u"Insert rows called with incorrect parameters"},
      {true, 1, {0, 1, 5, -1, 3}, u"Insert rows called with incorrect parameters"},
      {true, 1, {0, 0, 5, -1, -1}, u"Insert rows called with incorrect parameters"},
      {true, 1, {0, 2, 0, 1, -1}, u"Insert columns called with incorrect parameters"},
      {true, 0, {0, 2, 1, 1, -1}, u"Insert columns called with incorrect parameters"},
      {false, 0, {0, 0, 5, -1, 3}, u"Delete rows called with incorrect parameters"},
      {false, 1, {0, 1, 5, -1, 3}, u"Delete rows called with incorrect parameters"},
  };
  for (int32_t r = 0; r < 10; ++r) mh_->SetInteger({0, 2, r}, r, true);
  for (const Case& c : cases) {
    try {
      c.insert ? mh_->InsertRowsOrColumns(c.mode, c.range)
               : mh_->DeleteRowsOrColumns(c.mode, c.range);
      ADD_FAILURE() << "no throw";
    } catch (const base::XOVM& e) {
      EXPECT_EQ(Message(e), c.message);
      EXPECT_EQ(e.GetCode(), 0xA0048210u);
    }
    for (int32_t r = 0; r < 10; ++r) EXPECT_EQ(mh_->GetInteger({0, 2, r}), r);
  }
}

TEST_F(MemoryHandlerEditsTest, DeletionsResolveAgainstTheLastUsedRow) {
  struct Case {
    int32_t mode;
    CellRange range;
    int32_t row20After;  // row that holds the value of row 20 afterwards, -1: deleted
  };
  const Case cases[] = {
      {1, {0, 0, 30, -1, 5}, 20},   // below the used rows: nothing
      {1, {0, 0, 15, -1, 11}, -1},  // rows 15 to 20 only
      {1, {0, 0, 10, -1, 3}, 17},
  };
  for (const Case& c : cases) {
    mh_ = base::MakeRef<CMemoryHandler>();
    mh_->Init(&heap_, &heap_);
    mh_->SetInteger({0, 0, 20}, 20, true);
    mh_->SetInteger({0, 0, 3}, 3, true);
    mh_->DeleteRowsOrColumns(c.mode, c.range);
    EXPECT_EQ(mh_->GetInteger({0, 0, 3}), 3);
    EXPECT_EQ(mh_->GetLastUsedRow(0, 0, -1), c.row20After == -1 ? 3 : c.row20After);
    if (c.row20After >= 0) {
      EXPECT_EQ(mh_->GetInteger({0, 0, c.row20After}), 20);
    }
  }
}

TEST_F(MemoryHandlerEditsTest, DeletingWholeColumnsMovesCellsLeftInTheUsedRows) {
  for (int32_t c = 0; c < 6; ++c) mh_->SetInteger({0, c, 9}, c, true);
  const SheetSize before = mh_->GetSheetSize(0);
  mh_->DeleteRowsOrColumns(0, {0, 2, 0, 2, -1});
  const int64_t expected[] = {0, 1, 4, 5};
  for (int32_t c = 0; c < 4; ++c) EXPECT_EQ(mh_->GetInteger({0, c, 9}), expected[c]);
  EXPECT_FALSE(mh_->HasValue({0, 4, 9}));
  EXPECT_EQ(mh_->GetSheetSize(0).columns, before.columns);
}

TEST_F(MemoryHandlerEditsTest, DeletedTextsAndFormulasLoseTheirReferences) {
  mh_->SetText({0, 0, 4}, u"gone", true, true);
  mh_->SetFormula({0, 1, 4}, u"=1");
  const int32_t formulaId = mh_->FormulaIdOf({0, 1, 4});
  mh_->DeleteRowsOrColumns(1, {0, 0, 4, -1, 1});
  EXPECT_EQ(mh_->FindStringId(u"gone"), -1);
  EXPECT_FALSE(mh_->GetFormulaEntry(formulaId));
}

TEST_F(MemoryHandlerEditsTest, ClearRangeStaysInsideTheSheet) {
  mh_->SetInteger({0, 1, 1}, 7, true);
  mh_->SetText({0, 0, 0}, u"t", true, true);
  mh_->ClearRange({0, 0, 0, -1, -1}, true, nullptr);
  EXPECT_FALSE(mh_->HasValue({0, 1, 1}));
  EXPECT_EQ(mh_->FindStringId(u"t"), -1);
}

}  // namespace
}  // namespace sheet::storage
