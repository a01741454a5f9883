/*
 * Runs structural edits on a real memory handler and reads the outcome back from the cells, the
 * intern tables and the named attributes' areas. The fixture gives each test a new handler on a
 * counting heap; cells are filled through the handler, the edit goes through Edits(), and
 * Values(), Strings(), Formulas() and Sets() show what is left. Ids are read before an edit that
 * drops their cell, because afterwards the cell no longer leads to the table entry. The last two
 * tests copy and move a pinned cell block, checking who owns the ids in the written records.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/xovm.h"
#include "storage/common/counting_heap.h"
#include "storage/common/formula_data.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

class MemoryHandlerEditsTest : public ::testing::Test {
 protected:
  MemoryHandlerEditsTest() { mh_->Init(&heap_, &heap_); }

  // Searches the attribute table by name and follows the record's area set id to the ranges. Empty
  // slots in the table are skipped, and an unknown name gives an empty list, the same answer as an
  // attribute without an area.
  RangeList AreaOf(std::u16string_view name) {
    for (int32_t i = 0; i < mh_->Sets().Attributes().GetAttributeCount(); ++i) {
      RefPtr<CAttributeData> a = mh_->Sets().Attributes().GetAttributeRecord(i);
      if (a && a->GetName() == name) {
        RefPtr<CAreaSetData> area = mh_->AreaSets().GetAreaSet(a->AreaSetId());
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
  // Three rows go in at row 5 of sheet 0: "Over" spans the insertion point and grows from 3 to 6
  // rows, "Below" moves from row 10 to 13, and the area on sheet 1 must not react.
  mh_->Edits().InsertRowsOrColumns(1, {0, 0, 5, -1, 3});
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
  // Each row holds its own number, so a shift by even one row would show in the check after each
  // case.
  for (int32_t r = 0; r < 10; ++r) mh_->SetInteger({0, 2, r}, r, true);
  for (const Case& c : cases) {
    try {
      c.insert ? mh_->Edits().InsertRowsOrColumns(c.mode, c.range)
               : mh_->Edits().DeleteRowsOrColumns(c.mode, c.range);
      // Reached only when the edit returns normally; without it a call that fails to throw would
      // pass unnoticed.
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
    // A new handler for each case, since the deletion of the previous one has already moved or
    // dropped row 20.
    mh_ = base::MakeRef<CMemoryHandler>();
    mh_->Init(&heap_, &heap_);
    mh_->SetInteger({0, 0, 20}, 20, true);
    mh_->SetInteger({0, 0, 3}, 3, true);
    mh_->Edits().DeleteRowsOrColumns(c.mode, c.range);
    EXPECT_EQ(mh_->GetInteger({0, 0, 3}), 3);
    // When row 20 is deleted, the value in row 3 is the last one left. In the third case rows 10
    // to 12 go, so 20 becomes 17.
    EXPECT_EQ(mh_->GetLastUsedRow(0, 0, -1), c.row20After == -1 ? 3 : c.row20After);
    if (c.row20After >= 0) {
      EXPECT_EQ(mh_->GetInteger({0, 0, c.row20After}), 20);
    }
  }
}

TEST_F(MemoryHandlerEditsTest, DeletingWholeColumnsMovesCellsLeftInTheUsedRows) {
  for (int32_t c = 0; c < 6; ++c) mh_->SetInteger({0, c, 9}, c, true);
  const SheetSize before = mh_->GetSheetSize(0);
  // The open row count resolves to rows 0 to 9. Columns 2 and 3 are dropped and the values 4 and 5
  // take their place, while the sheet keeps its column count.
  mh_->Edits().DeleteRowsOrColumns(0, {0, 2, 0, 2, -1});
  const int64_t expected[] = {0, 1, 4, 5};
  for (int32_t c = 0; c < 4; ++c) EXPECT_EQ(mh_->GetInteger({0, c, 9}), expected[c]);
  EXPECT_FALSE(mh_->HasValue({0, 4, 9}));
  EXPECT_EQ(mh_->GetSheetSize(0).columns, before.columns);
}

TEST_F(MemoryHandlerEditsTest, DeletedTextsAndFormulasLoseTheirReferences) {
  mh_->SetText({0, 0, 4}, u"gone", true, true);
  mh_->SetFormula({0, 1, 4}, u"=1");
  const int32_t formulaId = mh_->Values().FormulaIdOf({0, 1, 4});
  // Row 4 holds the only user of the text and of the formula, so both table entries must disappear
  // with it.
  mh_->Edits().DeleteRowsOrColumns(1, {0, 0, 4, -1, 1});
  EXPECT_EQ(mh_->Strings().FindStringId(u"gone"), -1);
  EXPECT_FALSE(mh_->Formulas().GetFormulaEntry(formulaId));
}

// The records a deletion drops give back their per-cell attribute sets: a set held only by
// dropped cells goes, a set shared with a cell that stays keeps one reference per holder left.
TEST_F(MemoryHandlerEditsTest, DeletedRecordsReleaseTheirAttributeSets) {
  // Each range covers both cells of sheet 0 that carry a set, at column 0, row 4 and column 1, row
  // 5, so the same checks hold for each way of deleting.
  struct Case {
    const char* what;
    int32_t mode;
    CellRange deleted;  // sheet 0 only; a sheet count of -1 below deletes sheet 0 instead
  };
  const Case cases[] = {
      {"whole rows", 1, {0, 0, 4, -1, 2}},
      {"cells shifted up", 1, {0, 0, 4, 2, 2}},
      {"cells shifted left", 0, {0, 0, 4, 2, 2}},
      {"whole columns", 0, {0, 0, 0, 2, -1}},
      {"the sheet", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefPtr<CMemoryHandler> mh = base::MakeRef<CMemoryHandler>();
    mh->Init(&heap_, &heap_);
    // The surviving holder sits on sheet 1, out of reach of the edits and still there when sheet 0
    // is deleted.
    mh->InsertSheets(0, 2);
    const CellReference only({}, {}, 7, true);
    const CellReference shared({}, {}, 8, true);
    mh->AddAttribute({0, 0, 4}, only);   // an attribute set and nothing else in the record
    mh->SetInteger({0, 1, 5}, 3, true);  // a value with a set
    mh->AddAttribute({0, 1, 5}, shared);
    mh->AddAttribute({1, 0, 0}, shared);  // stays
    // Read before the deletion: removing sheet 0 renumbers the sheets, and the cell addresses
    // would then name other cells.
    const int32_t onlyId = mh->GetAttributeSetId({0, 0, 4});
    const int32_t sharedId = mh->GetAttributeSetId({1, 0, 0});
    ASSERT_NE(onlyId, 0);
    ASSERT_EQ(mh->GetAttributeSetId({0, 1, 5}), sharedId);
    if (c.mode < 0) {
      mh->DeleteSheets(0, 1);
    } else {
      mh->Edits().DeleteRowsOrColumns(c.mode, c.deleted);
    }
    EXPECT_FALSE(mh->Sets().RangeSets().GetRangeSet(onlyId));
    RefPtr<CRangeSetData> left = mh->Sets().RangeSets().GetRangeSet(sharedId);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->GetRefCount(), 2);  // the cell that stays, and this lookup
  }
}

TEST_F(MemoryHandlerEditsTest, ClearRangeStaysInsideTheSheet) {
  mh_->SetInteger({0, 1, 1}, 7, true);
  mh_->SetText({0, 0, 0}, u"t", true, true);
  // Both counts are open, so the sheet's size has to end the walk.
  mh_->Edits().ClearRange({0, 0, 0, -1, -1}, true, nullptr);
  EXPECT_FALSE(mh_->HasValue({0, 1, 1}));
  EXPECT_EQ(mh_->Strings().FindStringId(u"t"), -1);
}

}  // namespace
}  // namespace sheet::storage

namespace sheet::storage {
namespace {

// Notes the calls without creating a formula, so the target cell shows what CopyCells alone leaves
// in it.
class RecordingPaste final : public IPasteFormulaCallback {
 public:
  void PasteFormula(const CellAddress& target, int32_t id) override {
    pasted.emplace_back(target, id);
  }
  std::vector<std::pair<CellAddress, int32_t>> pasted;
};

// A copy into another handler carries none of the source's ids: texts get this handler's
// string ids, formulas go through the callback, per-cell attribute sets are dropped.
TEST_F(MemoryHandlerEditsTest, CopiesFromAnotherHandlerCarryNoSourceIds) {
  auto source = base::MakeRef<CMemoryHandler>();
  source->Init(&heap_, &heap_);
  source->SetText({0, 0, 0}, u"other", true, true);  // takes a string id the target lacks
  source->SetText({0, 0, 1}, u"copied", true, true);
  source->SetFormula({0, 0, 2}, u"=1");
  source->SetNumber({0, 0, 3}, 2.5, KindNumber, true);
  // Writes the id straight into the record, with no set made for it; the copy must leave 0 there.
  source->Values().WriteAttributeSetId({0, 0, 3}, 7);
  mh_->SetText({0, 5, 5}, u"target's own", true, true);
  const int32_t formulaId = source->Values().FormulaIdOf({0, 0, 2});
  // The lock stays in scope across the copy, because the block is passed on as a plain pointer.
  RefPtr<CReadOnlyLock<CCellBlock>> pin = source->CellStore().CreateCellBlockLock({0, 0, 0});
  RecordingPaste paste;
  // The block starts at source row 0 but the copy at row 1, hence the row offset of -1. Source
  // rows 1 to 3 land on rows 4 to 6 of column 2.
  mh_->Edits().CopyCells([&](int32_t id) { return source->Strings().ReadString(id); }, &paste,
                         {0, 2, 4}, {1, 3}, {0, 0, -1}, {0, 0, 0, 1, 1000}, {0, 0, 1, 1, 3},
                         pin->GetBlock());
  EXPECT_EQ(mh_->GetText({0, 2, 4}), u"copied");
  EXPECT_EQ(mh_->Values().ReadRecord({0, 2, 4}).StringId(), mh_->Strings().FindStringId(u"copied"));
  EXPECT_EQ(mh_->GetText({0, 5, 5}), u"target's own");
  EXPECT_EQ(mh_->Values().ReadFormulaId({0, 2, 5}), 0);
  ASSERT_EQ(paste.pasted.size(), 1u);
  EXPECT_EQ(paste.pasted[0].first, (CellAddress{0, 2, 5}));
  EXPECT_EQ(paste.pasted[0].second, formulaId);
  EXPECT_EQ(mh_->GetNumber({0, 2, 6}), 2.5);
  EXPECT_EQ(mh_->Values().ReadAttributeSetId({0, 2, 6}), 0);
  EXPECT_FALSE(mh_->HasValue({0, 2, 3}));  // row 0 of the source was not copied
  EXPECT_FALSE(mh_->HasValue({0, 2, 7}));
}

// Moved records take their own references: the texts and formulas outlive the source cells.
TEST_F(MemoryHandlerEditsTest, MovedCellsHoldTheirOwnReferences) {
  mh_->SetText({0, 0, 0}, u"kept", true, true);
  mh_->SetFormula({0, 0, 1}, u"=2");
  const int32_t formulaId = mh_->Values().FormulaIdOf({0, 0, 1});
  RefPtr<CReadOnlyLock<CCellBlock>> pin = mh_->CellStore().CreateCellBlockLock({0, 0, 0});
  mh_->Edits().MoveCells({0, 3, 10}, {1, 2}, {0, 0, 0}, {0, 0, 0, 1, 1000}, pin->GetBlock());
  // Clearing the sources gives up their references; text and formula survive only if the move took
  // its own for rows 10 and 11.
  mh_->ClearValue({0, 0, 0}, true, nullptr);
  mh_->ClearValue({0, 0, 1}, true, nullptr);
  EXPECT_EQ(mh_->GetText({0, 3, 10}), u"kept");
  EXPECT_EQ(mh_->Strings().FindStringId(u"kept"), mh_->Values().ReadRecord({0, 3, 10}).StringId());
  RefPtr<CFormulaData> entry = mh_->Formulas().GetFormulaEntry(formulaId);
  ASSERT_TRUE(entry);
  // The count alone would not prove the link: the entry must also list the new cell at column 3,
  // row 11.
  EXPECT_TRUE(entry->GetCells()->ContainsRange({0, 3, 11, 1, 1}));
}

}  // namespace
}  // namespace sheet::storage
