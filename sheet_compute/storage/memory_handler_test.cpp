/*
 * Exercises the memory handler's cell values, texts, formulas, flags and sheets together with the
 * shared tables behind them. Tests write through the handler, then compare the raw records from
 * Values() with the entries in Strings(), Formulas() and AreaSets(), because a cell holds only ids
 * and an entry has to live exactly as long as some cell uses it. The counting heap shows that an
 * unused handler allocates nothing and that reset and destruction leave no block behind. A
 * separate test at the end covers the formatters a factory supplies.
 */
#include "storage/memory_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "base/xovm.h"
#include "sheet/fake_cell_formatters.h"
#include "storage/common/counting_heap.h"
#include "storage/common/formula_data.h"

namespace sheet::storage {
namespace {

// What GetNumber answers for a cell without a number, such as an empty, uncalculated or error
// cell; kNoInteger is the same for GetInteger.
constexpr double kNoNumber = std::numeric_limits<double>::max();
constexpr int64_t kNoInteger = std::numeric_limits<int64_t>::max();

class MemoryHandlerTest : public ::testing::Test {
 protected:
  MemoryHandlerTest() { mh_->Init(&heap_, &heap_); }

  // A missing entry and an entry without cells both give an empty list, so tests that expect an
  // entry to be gone ask the formula table directly.
  RangeList CellsOf(int32_t formulaId) {
    RefPtr<CFormulaData> entry = mh_->Formulas().GetFormulaEntry(formulaId);
    if (!entry) return {};
    RefPtr<IAreaSet> cells = entry->GetCells();
    return cells ? cells->GetRanges() : RangeList{};
  }

  // Declared before the handler so that it is destroyed after it; the handler gives its blocks
  // back to this heap.
  CountingHeap heap_;
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
  const CellAddress a1{0, 0, 0}, b1{0, 1, 0}, a2{0, 0, 1};
};

TEST_F(MemoryHandlerTest, NewHandlerIsEmpty) {
  EXPECT_FALSE(mh_->IsModified());
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  EXPECT_EQ(mh_->GetSheetCount(), 0);
  for (int32_t mask : {0x1, 0x80, -1}) EXPECT_FALSE(mh_->TestDocumentFlag(mask));
  EXPECT_EQ(mh_->GetNumber(a1), kNoNumber);
  EXPECT_EQ(mh_->GetInteger(a1), kNoInteger);
  EXPECT_EQ(mh_->GetText(a1), u"");
  EXPECT_EQ(mh_->GetValueType(a1), 0u);
  // The reads above must not create a sheet or a block as a side effect.
  EXPECT_EQ(heap_.Allocations(), 0u);
}

TEST_F(MemoryHandlerTest, DocumentAndModifiedFlags) {
  // The mask may name several bits: 0x5 sets 0x1 and 0x4, and clearing 0x1 leaves 0x4 standing.
  mh_->SetDocumentFlag(0x5, true);
  mh_->SetDocumentFlag(0x1, false);
  EXPECT_TRUE(mh_->TestDocumentFlag(0x4));
  EXPECT_FALSE(mh_->TestDocumentFlag(0x1));

  mh_->SetNumber(a1, 2.5, KindNumber, false);
  EXPECT_TRUE(mh_->IsModified());
  // The flag has to be cleared between the two writes, or the second check would only see the
  // first write's mark.
  mh_->SetModified(false);
  EXPECT_FALSE(mh_->IsModified());
  mh_->SetText(a2, u"x", false, false);
  EXPECT_TRUE(mh_->IsModified());
}

TEST_F(MemoryHandlerTest, NumbersIntegersAndKinds) {
  mh_->SetNumber(a1, 1.25, KindNumber, false);
  mh_->SetNumber(b1, 45000.5, KindDate5, false);
  mh_->SetInteger(a2, -7, false);
  EXPECT_EQ(mh_->GetNumber(a1), 1.25);
  EXPECT_EQ(mh_->GetValueType(b1), uint32_t{KindDate5});
  EXPECT_EQ(mh_->GetInteger(a2), -7);
  EXPECT_EQ(mh_->GetValueType(a2), uint32_t{KindInteger});
  EXPECT_TRUE(mh_->HasValue(a2));
  mh_->SetNumber(a1, 3.0, 11, false);  // not a number kind: stored as a plain number
  EXPECT_EQ(mh_->GetValueType(a1), uint32_t{KindNumber});
  mh_->ClearValue(a1, false, nullptr);
  EXPECT_FALSE(mh_->HasValue(a1));
  // HasValue alone could miss leftovers; the whole record has to be empty again.
  EXPECT_TRUE(mh_->Values().ReadRecord(a1).IsEmpty());
}

TEST_F(MemoryHandlerTest, SharedTextsAreInternedAndFreedWithTheirLastCell) {
  mh_->SetText(a1, u"abc", false, false);
  mh_->SetText(b1, u"abc", false, true);
  EXPECT_EQ(mh_->Values().ReadRecord(a1).StringId(), mh_->Values().ReadRecord(b1).StringId());
  EXPECT_EQ(mh_->GetValueType(a1), uint32_t{KindText});
  EXPECT_TRUE(mh_->GetStringData(a1));
  // Two cells share the text, so clearing one leaves it in the table. Overwriting the other with a
  // number then releases the last reference and the text goes.
  mh_->ClearValue(a1, false, nullptr);
  EXPECT_EQ(mh_->GetText(b1), u"abc");
  mh_->SetNumber(b1, 1, KindNumber, false);
  EXPECT_EQ(mh_->Strings().FindStringId(u"abc"), -1);
  EXPECT_FALSE(mh_->GetStringData(b1));
}

TEST_F(MemoryHandlerTest, EmptyTextClearsButKeepsFormulaUnlessUnlinked) {
  mh_->SetFormula(a1, u"=1+1");
  const int32_t f = mh_->Values().ReadFormulaId(a1);
  mh_->SetNumber(a1, 2, KindNumber, false);  // a result keeps the formula
  // The second-last argument decides over the formula: false removes only the value, true also
  // unlinks the formula.
  mh_->SetText(a1, u"", false, false);
  EXPECT_EQ(mh_->GetValueType(a1), 0u);
  EXPECT_EQ(mh_->Values().ReadRecord(a1).Flags(), 0u);
  EXPECT_EQ(mh_->Values().ReadFormulaId(a1), f);
  mh_->SetText(a1, u"", true, false);
  EXPECT_EQ(mh_->Values().ReadFormulaId(a1), 0);
  EXPECT_FALSE(mh_->Formulas().GetFormulaEntry(f));
  // A formula's text is kept in the string table as well, so it must go along with the entry.
  EXPECT_EQ(mh_->Strings().FindStringId(u"=1+1"), -1);
}

TEST_F(MemoryHandlerTest, FormulaEntriesAreSharedAndDieWithTheirLastCell) {
  mh_->SetFormula(a1, u"=SUM(x)");
  mh_->SetFormula(b1, u"=SUM(x)");
  const int32_t f = mh_->Values().ReadFormulaId(a1);
  ASSERT_NE(f, 0);
  EXPECT_EQ(mh_->Values().ReadFormulaId(b1), f);
  EXPECT_EQ(mh_->Values().FormulaIdOf(a1), f);
  EXPECT_EQ(mh_->Values().FormulaIdOf(a2), 0);  // never written
  EXPECT_TRUE(RangeListCovers(CellsOf(f), {CellRange::OfCell(a1), CellRange::OfCell(b1)}));
  EXPECT_EQ(mh_->GetFormula(a1)->GetText(), u"=SUM(x)");

  // The lookup itself holds a reference while the count is read; both readings include it, so they
  // can be compared.
  const int32_t refs = mh_->Formulas().GetFormulaEntry(f)->GetRefCount();
  mh_->SetFormula(a1, u"=SUM(x)");  // the same text again: nothing changes
  EXPECT_EQ(mh_->Values().ReadFormulaId(a1), f);
  EXPECT_EQ(mh_->Formulas().GetFormulaEntry(f)->GetRefCount(), refs);

  // A new formula has no result yet: the cell reports no value and asks for calculation.
  EXPECT_FALSE(mh_->HasValue(a1));
  EXPECT_TRUE(mh_->NeedsCalculation(a1));
  EXPECT_EQ(mh_->GetValueType(a1), 0u);
  EXPECT_EQ(mh_->GetNumber(a1), kNoNumber);

  // Writing with true unlinks a1, while the entry lives on for b1; the write to b1 then removes
  // the last user.
  mh_->SetNumber(a1, 5, KindNumber, true);
  EXPECT_EQ(mh_->Values().ReadFormulaId(a1), 0);
  EXPECT_EQ(mh_->Values().FormulaIdOf(a1), 0);
  EXPECT_EQ(CellsOf(f), RangeList{CellRange::OfCell(b1)});
  mh_->SetInteger(b1, 5, true);
  EXPECT_FALSE(mh_->Formulas().GetFormulaEntry(f));
  EXPECT_EQ(mh_->Strings().FindStringId(u"=SUM(x)"), -1);
  // The cell lists that entries kept are area sets too; none may remain once the entry is gone.
  for (int32_t id = 1; id <= mh_->AreaSets().GetAreaSetTableSize(); ++id)
    EXPECT_FALSE(mh_->AreaSets().GetAreaSet(id));
}

TEST_F(MemoryHandlerTest, ReplacingAFormulaMovesTheCellBetweenEntries) {
  mh_->SetFormula(a1, u"=1");
  mh_->SetFormula(b1, u"=1");
  const int32_t first = mh_->Values().ReadFormulaId(a1);
  mh_->SetFormula(a1, u"=2");
  const int32_t second = mh_->Values().ReadFormulaId(a1);
  EXPECT_NE(first, second);
  EXPECT_EQ(CellsOf(first), RangeList{CellRange::OfCell(b1)});
  EXPECT_EQ(CellsOf(second), RangeList{CellRange::OfCell(a1)});
  // The last cell leaves "=1", so its id becomes a hole, which the next new formula fills.
  mh_->SetFormula(b1, u"=2");
  EXPECT_FALSE(mh_->Formulas().GetFormulaEntry(first));
  // A new entry takes the first hole.
  mh_->SetFormula(a2, u"=3");
  EXPECT_EQ(mh_->Values().ReadFormulaId(a2), first);
}

TEST_F(MemoryHandlerTest, SetFormulaAnswersTheIdThatAReadFinds) {
  // The change manager takes the answer instead of reading the record again: every kind of
  // cell a formula lands on must give the id a read would.
  mh_->SetNumber(b1, 2.5, 0, true);
  mh_->SetText(a2, u"text", true, true);
  struct Step {
    CellAddress cell;
    std::u16string_view text;
  };
  const Step steps[] = {
      {a1, u"=1"},  // empty cell, new entry
      {a1, u"=1"},  // the same text again: the same entry
      {b1, u"=1"},  // a number cell, sharing the entry
      {a2, u"=2"},  // a text cell, new entry
      {a1, u"=2"},  // moves to another cell's entry, the old one keeps b1
      {b1, u"=3"},  // the last cell of "=1" leaves it: its id is free again
      {a1, u"=4"},  // takes the freed id
  };
  for (const Step& step : steps) {
    // The caller supplies the hash of the text, and it must be the one TextHash gives for that
    // same text.
    const int32_t answered =
        mh_->Values().SetFormula(step.cell, step.text, CStringHeap::TextHash(step.text));
    EXPECT_NE(answered, 0);
    EXPECT_EQ(answered, mh_->Values().FormulaIdOf(step.cell))
        << "at " << step.cell.column << "," << step.cell.row;
  }
}

// The observer learns both the formula id and the cell, which it could no longer get from the
// record once the link is cut.
TEST_F(MemoryHandlerTest, UnlinkObserverIsTold) {
  struct Observer : IFormulaUnlinkObserver {
    void UnlinkFormula(int32_t id, const CellAddress& at) override { calls.emplace_back(id, at); }
    std::vector<std::pair<int32_t, CellAddress>> calls;
  } observer;
  mh_->SetFormula(a2, u"=A1");
  const int32_t f = mh_->Values().ReadFormulaId(a2);
  mh_->ClearValue(a2, true, &observer);
  ASSERT_EQ(observer.calls.size(), 1u);
  EXPECT_EQ(observer.calls[0].first, f);
  EXPECT_EQ(observer.calls[0].second, a2);
}

TEST_F(MemoryHandlerTest, ErrorValues) {
  // An error with a display text is stored as a text cell, yet the number and integer reads must
  // still answer that there is none.
  mh_->SetError(a1, base::ErrorDivZero);
  EXPECT_EQ(mh_->GetValueType(a1), uint32_t{KindText});
  EXPECT_EQ(mh_->Values().ReadRecord(a1).Flags(), 5u);
  EXPECT_EQ(mh_->GetText(a1), u"#DIV/0!");
  EXPECT_EQ(mh_->GetErrorCode(a1), base::ErrorDivZero);
  EXPECT_TRUE(mh_->IsError(a1));
  EXPECT_EQ(mh_->GetNumber(a1), kNoNumber);
  EXPECT_EQ(mh_->GetInteger(a1), kNoInteger);
  mh_->SetError(b1, base::InvalidArgument);  // no error text: only the error flag
  EXPECT_EQ(mh_->Values().ReadRecord(b1).Flags(), uint32_t{kFlagError});
  EXPECT_EQ(mh_->GetText(b1), u"");
}

TEST_F(MemoryHandlerTest, MarkForCalculationAddsTheFlag) {
  mh_->SetNumber(a1, 1, KindNumber, false);
  mh_->MarkForCalculation(a1);
  // The new flag joins the one already there, so the old value stays readable until it is
  // recalculated.
  EXPECT_EQ(mh_->Values().ReadRecord(a1).Flags(), kFlagHasValue | kFlagNeedsCalculation);
}

TEST_F(MemoryHandlerTest, JournalRecords) {
  // The returned record holds just the four bytes of its type. It marks the document as modified
  // but is not kept: the count stays 0 and index 0 finds nothing.
  RefPtr<IActionData> record = mh_->AddActionData(0x1234);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetSize(), 4);
  int32_t type = 0;
  record->CopyTo(&type);
  EXPECT_EQ(type, 0x1234);
  EXPECT_EQ(mh_->GetActionDataCount(), 0);
  EXPECT_TRUE(mh_->IsModified());
  EXPECT_FALSE(mh_->GetActionData(0));
  EXPECT_FALSE(mh_->GetActionData(-1));
}

TEST_F(MemoryHandlerTest, RowProperties) {
  EXPECT_EQ(mh_->DefineRowProperty(0, 0, 0, 4), base::NoError);
  // Declaring the same property again with the same size is accepted.
  EXPECT_EQ(mh_->DefineRowProperty(0, 0, 0, 4), base::NoError);
  int32_t out = 0;
  // A declared property that was never set in this row answers EmptyCell, unlike an undeclared
  // one, which answers ErrorNA below.
  EXPECT_EQ(mh_->GetRowProperty(0, {0, 0, 12}, &out), base::EmptyCell);
  const int32_t value = 77;
  EXPECT_EQ(mh_->SetRowProperty(0, {0, 0, 12}, &value), base::NoError);
  EXPECT_EQ(mh_->GetRowProperty(0, {0, 0, 12}, &out), base::NoError);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(mh_->GetRowProperty(0, {0, 0, 12}, nullptr), base::InvalidArgument);
  // The address's column picks the property and its row the row, so column 3 names one that was
  // never declared.
  EXPECT_EQ(mh_->SetRowProperty(0, {0, 3, 12}, &value), base::ErrorNA);  // undeclared kind
}

TEST_F(MemoryHandlerTest, DeletingASheetReleasesItsTextsAndFormulas) {
  mh_->SetSheetName(1, u"Second");
  mh_->SetText({1, 0, 3}, u"gone", false, false);
  // Far below the text in row 3, so the release has to reach records well apart on the sheet.
  mh_->SetFormula({1, 2, 1500}, u"=gone");
  mh_->SetText(a1, u"kept", false, false);
  mh_->DeleteSheets(1, 1);
  EXPECT_EQ(mh_->GetSheetCount(), 1);
  EXPECT_EQ(mh_->Strings().FindStringId(u"gone"), -1);
  EXPECT_EQ(mh_->Strings().FindStringId(u"=gone"), -1);
  EXPECT_EQ(mh_->GetText(a1), u"kept");
  EXPECT_EQ(mh_->GetSheetIndex(u"SECOND"), -1);
}

TEST_F(MemoryHandlerTest, AreaSetsInternAsSetsBothWays) {
  const CellRange ra{0, 0, 0, 1, 1}, rb{0, 1, 1, 1, 1};
  const int32_t x = mh_->AreaSets().FindOrCreateAreaSet({rb, ra}, false);
  // The same two ranges in the other order give the same id: the list counts as a set.
  EXPECT_EQ(mh_->AreaSets().FindOrCreateAreaSet({ra, rb}, false), x);
  // A list with a duplicate never matches a different set of the same size.
  const int32_t dup = mh_->AreaSets().FindOrCreateAreaSet({ra, ra}, false);
  EXPECT_NE(dup, x);
  // Each range of {ra, ra} also occurs in this list of equal length, so comparing in one direction
  // only would take the two for equal.
  EXPECT_NE(mh_->AreaSets().FindOrCreateAreaSet({ra, CellRange{0, 5, 5, 1, 1}}, false), dup);
  // Union keeps the id when covered, makes a new one otherwise.
  EXPECT_EQ(mh_->AreaSets().UnionAreaSet(x, {ra}, false), x);
  // Column 2 lies outside both ranges of x, so the union is a different set and needs its own id.
  const int32_t grown = mh_->AreaSets().UnionAreaSet(x, {CellRange{0, 2, 0, 1, 1}}, false);
  EXPECT_NE(grown, x);
  // Taking away the only range leaves nothing, and an empty result is id 0 rather than a stored
  // set.
  EXPECT_EQ(mh_->AreaSets().SubtractAreaSet(mh_->AreaSets().FindOrCreateAreaSet({ra}, false), {ra},
                                            false),
            0);
}

TEST_F(MemoryHandlerTest, ResetAndDestructionFreeEverything) {
  // Fifty rows use only 26 different texts and 7 formulas, so the reset has to release entries
  // shared by many cells.
  for (int r = 0; r < 50; ++r) {
    mh_->SetText({0, 0, r}, u"t" + std::u16string(1, u'a' + r % 26), false, false);
    mh_->SetFormula({0, 1, r}, u"=f" + std::u16string(1, u'a' + r % 7));
  }
  mh_->ResetStores();
  EXPECT_EQ(mh_->GetSheetCount(), 0);
  EXPECT_EQ(mh_->GetText({0, 0, 3}), u"");
  EXPECT_EQ(heap_.LiveBlocks(), 0u);
  // The handler must stay usable after a reset, and the new block must be freed when the handler
  // goes.
  mh_->SetText(a1, u"again", false, false);
  EXPECT_EQ(mh_->GetText(a1), u"again");
  mh_.reset();
  EXPECT_EQ(heap_.LiveBlocks(), 0u);
}

TEST_F(MemoryHandlerTest, SheetLookupServesA1Parsing) {
  mh_->SetSheetName(0, u"Data");
  CellReference ref;
  // The name is stored as "Data" and written as "data" in the reference, so the lookup has to
  // ignore case.
  ASSERT_TRUE(ref.ParseA1(mh_->SheetLookup(), u"data!B2", {0, 0, 0}));
  EXPECT_TRUE(ref.sheetAbsolute);
  EXPECT_EQ(ref.sheet, 0);
}

}  // namespace
}  // namespace sheet::storage

namespace sheet::storage {
namespace {

TEST(MemoryHandlerFormatters, FactoryMakesOneOfEachAndTheHandlerHoldsThem) {
  int made = 0;
  RefPtr<CFakeNumberFormatter> number = base::MakeRef<CFakeNumberFormatter>();
  RefPtr<CFakeDateFormatter> date = base::MakeRef<CFakeDateFormatter>();
  {
    // The constructor calls the factory once and keeps the result, so no formatter is made later
    // on demand.
    auto mh = base::MakeRef<CMemoryHandler>([&] {
      ++made;
      return CellFormatters{number, date};
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(mh->Formatters().numberFormatter.get(), number.get());
    // One reference is held by the local pointer and one by the handler; after the inner scope
    // only the local one is left.
    EXPECT_EQ(number->GetRefCount(), 2);
  }
  EXPECT_EQ(number->GetRefCount(), 1);
  EXPECT_EQ(date->GetRefCount(), 1);
}

}  // namespace
}  // namespace sheet::storage
