// Range sets, per-cell attribute sets, selections and named attributes in the memory handler's
// tables; set operations are checked against a brute-force model of cells on a small grid.
#include "storage/sets/set_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "base/xovm.h"
#include "storage/cells/cell_iterators.h"
#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

// Tests the set tables through a memory handler that the fixture builds afresh for each test.
// Range-set algebra is compared with plain sets of cells on a 12 by 12 grid, using random
// references from a fixed seed. The other tests follow ids and reference counts through sharing,
// release and reuse of holes, and check how areas are split, shifted or closed against the sheet.
// Many expectations count the lookup's own temporary reference, so holding an extra pointer in a
// test changes the numbers.
constexpr int32_t kTableGrid = 12;
using Cell = std::tuple<int32_t, int32_t, int32_t>;

// Arguments run first and last column, then first and last row, both ends included. The
// coordinates are fixed whatever base cell is used.
CellReference Abs(int32_t c0, int32_t c1, int32_t r0, int32_t r1, int32_t sheet = 0) {
  return CellReference({c0, c1, true}, {r0, r1, true}, sheet, true);
}
// Here the numbers are offsets from the base cell, so the same reference names different cells for
// different bases.
CellReference Rel(int32_t c0, int32_t c1, int32_t r0, int32_t r1) {
  return CellReference({c0, c1, false}, {r0, r1, false}, 0, false);
}

// The model's view of a set: each reference is resolved against `base` and its cells inside the
// grid are collected. Cells covered twice appear once, and those outside columns and rows 0 to 11
// are dropped.
std::set<Cell> CellsOf(const IRangeSet& set, const CellAddress& base) {
  std::set<Cell> cells;
  for (int32_t i = 0; i < set.GetCount(); ++i) {
    const CellRange r = ReferenceRange(*set.GetReference(i), base);
    for (int32_t c = 0; c < kTableGrid; ++c)
      for (int32_t w = 0; w < kTableGrid; ++w)
        if (r.columnCount > 0 && r.rowCount > 0 && r.Contains({r.sheet, c, w}))
          cells.insert({r.sheet, c, w});
  }
  return cells;
}

class SetTablesTest : public ::testing::Test {
 protected:
  SetTablesTest() { mh_->Init(&heap_, &heap_); }

  // Registration gives the id a reference of its own. It is released once the pointer is held, so
  // the set lives just as long as the returned pointer unless something else registers it.
  RefPtr<IRangeSet> Set(const ReferenceList& list) {
    const int32_t id = sets_.RangeSets().RegisterRangeSet(list);
    RefPtr<IRangeSet> set = sets_.RangeSets().GetRangeSet(id);
    sets_.RangeSets().ReleaseRangeSet(id);
    return set;
  }
  RangeList AreaOf(const IAttribute& a) {
    RefPtr<IAreaSet> area = a.GetAreaSet();
    return area ? area->GetRanges() : RangeList{};
  }
  // Empty entries of the attribute table are skipped, so the size of the result is the number of
  // live records, not the table's length.
  std::vector<RefPtr<CAttributeData>> Records() {
    std::vector<RefPtr<CAttributeData>> out;
    for (int32_t i = 0; i < sets_.Attributes().GetAttributeCount(); ++i)
      if (auto a = sets_.Attributes().GetAttributeRecord(i)) out.push_back(a);
    return out;
  }

  CountingHeap heap_;
  // Declared after the heap it is initialised with, so it is destroyed before that heap. The
  // reference to its tables below needs it to exist already.
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
  CSetTables& sets_ = mh_->Sets();
  // The fields are sheet, column, row: b1 is column 1, row 0.
  const CellAddress a1{0, 0, 0}, b1{0, 1, 0}, b2{0, 1, 1};
};

// ------------------------------------------------------------------------------ range sets

TEST_F(SetTablesTest, EqualReferenceListsShareOneId) {
  // The list is registered again below in the opposite order. Both calls return one id, and each
  // adds a reference to it.
  const int32_t id = sets_.RangeSets().RegisterRangeSet({Abs(0, 0, 0, 0), Abs(1, 1, 1, 1)});
  EXPECT_EQ(sets_.RangeSets().RegisterRangeSet({Abs(1, 1, 1, 1), Abs(0, 0, 0, 0)}), id);
  // Same size but not the same items both ways: a different set.
  const int32_t twice = sets_.RangeSets().RegisterRangeSet({Abs(0, 0, 0, 0), Abs(0, 0, 0, 0)});
  EXPECT_NE(twice, id);
  // two registrations + this lookup
  EXPECT_EQ(sets_.RangeSets().GetRangeSet(id)->GetRefCount(), 3);

  // Two registrations need two releases; the set goes with the second, which leaves the hole used
  // below.
  sets_.RangeSets().ReleaseRangeSet(id);
  sets_.RangeSets().ReleaseRangeSet(id);
  EXPECT_FALSE(sets_.RangeSets().GetRangeSet(id));
  // The hole is taken by the next new set.
  EXPECT_EQ(sets_.RangeSets().RegisterRangeSet({Abs(5, 5, 5, 5)}), id);
}

TEST_F(SetTablesTest, ParseRangeSetForms) {
  // Column 2, row 3, which is C4 in A1 notation.
  const CellAddress base{0, 2, 3};
  RefPtr<IRangeSet> empty = sets_.RangeSets().ParseRangeSet(u"", base, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsEmpty());
  // The returned pointer is the sole holder: the parser keeps no reference for itself.
  EXPECT_EQ(empty->GetRefCount(), 1);

  RefPtr<IRangeSet> two = sets_.RangeSets().ParseRangeSet(u"[0;1,0][$0;$0:1,$2]", base, true);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->GetCount(), 2);
  EXPECT_EQ(two->GetText(), u"[0;1,0][$0;$0:1,$2]");
  // The last argument selects the notation: the same bracket text that parsed with true is refused
  // with false.
  EXPECT_FALSE(sets_.RangeSets().ParseRangeSet(u"[0;1,0][$0;$0:1,$2]", base, false));
  // A malformed tail rejects the whole text; the valid first reference is not returned on its own.
  EXPECT_FALSE(sets_.RangeSets().ParseRangeSet(u"[0;1,0]x]", base, true));

  RefPtr<IRangeSet> a1 = sets_.RangeSets().ParseRangeSet(u"B3:A1", base, false);
  ASSERT_TRUE(a1);
  // The corners are put in order first, giving columns 0 to 1 and rows 0 to 2. Taking away base
  // column 2 and row 3 leaves -2 to -1 and -3 to -1.
  EXPECT_EQ(*a1->GetReference(0), Rel(-2, -1, -3, -1));
  EXPECT_EQ(a1->GetDisplayText(base), u"A1:B3");
  // One corner is relative and the other has an absolute column; such a mix is refused.
  EXPECT_FALSE(sets_.RangeSets().ParseRangeSet(u"A1:$B2", base, false));
  EXPECT_FALSE(mh_->IsModified());  // parsing never marks the document modified
}

TEST_F(SetTablesTest, RangeSetQueries) {
  RefPtr<IRangeSet> empty = Set({});
  EXPECT_EQ(empty->GetFirstAddress(a1), (CellAddress{-1, -1, -1}));
  // Two columns, each two rows high, tile A1:B2 between them. Neither covers that block alone, so
  // ContainsRange has to combine references to succeed.
  RefPtr<IRangeSet> columns = Set({Abs(0, 0, 0, 1), Abs(1, 1, 0, 1)});
  EXPECT_EQ(columns->GetReference(-1), nullptr);
  EXPECT_EQ(columns->GetReference(2), nullptr);
  EXPECT_TRUE(columns->ContainsRange({0, 0, 0, 2, 2}, a1));
  EXPECT_FALSE(Set({Abs(0, 0, 0, 1)})->ContainsRange({0, 0, 0, 2, 2}, a1));
  EXPECT_EQ(columns->GetFirstAddress(a1), a1);
  EXPECT_FALSE(columns->IsSingleCell());
  EXPECT_TRUE(Set({Rel(1, 1, 0, 0)})->IsSingleCell());
  // Base b2 is column 1, row 1; offsets of one column and no rows lead to column 2, row 1.
  EXPECT_EQ(Set({Rel(1, 1, 0, 0)})->GetFirstAddress(b2), (CellAddress{0, 2, 1}));
}

TEST_F(SetTablesTest, SetAlgebraMatchesTheModel) {
  // Allocate the grid on both sheets so that walks are not cut short.
  mh_->SetNumber({0, kTableGrid - 1, kTableGrid - 1}, 1.0, KindNumber, false);
  mh_->SetNumber({1, kTableGrid - 1, kTableGrid - 1}, 1.0, KindNumber, false);
  // The fixed seed repeats the same sequence, so a failing round number can be run again.
  std::mt19937 engine(7);
  const auto between = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(engine);
  };
  const auto randomRef = [&] {
    // Starts go up to 8 and extents add at most 3, so absolute references end at 11 at the latest
    // and stay inside the grid.
    const int32_t c = between(0, 8), r = between(0, 8);
    // About one reference in three is relative. Offsets start between -4 and 4, and bases lie
    // between 4 and 7, so cells never fall below 0. They can reach 7 + 7 = 14, past the grid,
    // where the model drops them.
    if (between(0, 2) == 0) return Rel(c - 4, c - 4 + between(0, 3), r - 4, r - 4 + between(0, 3));
    return Abs(c, c + between(0, 3), r, r + between(0, 3), between(0, 1));
  };
  const auto randomSet = [&] {
    ReferenceList list;
    // Zero to four references, so empty sets take part as well.
    for (int i = between(0, 4); i > 0; --i) list.push_back(randomRef());
    return Set(list);
  };
  for (int round = 0; round < 300; ++round) {
    const CellAddress base{between(0, 1), between(4, 7), between(4, 7)};
    RefPtr<IRangeSet> a = randomSet(), b = randomSet();
    const std::set<Cell> ca = CellsOf(*a, base), cb = CellsOf(*b, base);

    std::set<Cell> both, either = ca;
    // One pass builds both answers: a cell of b that a also has belongs to the intersection, and
    // another is added to the union, which began as a copy of a's cells.
    for (const Cell& c : cb) (ca.contains(c) ? both : either).insert(c);
    EXPECT_EQ(CellsOf(*a->Intersect(*b, base), base), both) << round;
    EXPECT_EQ(CellsOf(*a->Union(*b), base), either) << round;

    // Starts up to 9 with sizes up to 3 end at 11 at the latest, so the probe stays where the
    // model is complete.
    const CellRange probe{between(0, 1), between(0, 9), between(0, 9), between(1, 3),
                          between(1, 3)};
    bool covered = true, meets = false;
    for (int32_t c = probe.column; c <= probe.LastColumn(); ++c)
      for (int32_t r = probe.row; r <= probe.LastRow(); ++r) {
        const bool in = ca.contains({probe.sheet, c, r});
        covered = covered && in;
        meets = meets || in;
      }
    EXPECT_EQ(a->ContainsRange(probe, base), covered && !a->IsEmpty()) << round;
    EXPECT_EQ(a->IntersectsRange(probe, base), meets) << round;
    const CellAddress corner{probe.sheet, probe.column, probe.row};
    EXPECT_EQ(a->ContainsAddress(corner, base),
              ca.contains({corner.sheet, corner.column, corner.row}));

    // The walk gives every cell once (the grid is allocated; the model sees the grid only).
    RefPtr<IRangeSetIterator> it = a->CreateIterator(base);
    // A multiset keeps repeats. Comparing its size with the model's shows a cell walked twice
    // through overlapping references, which comparing plain sets would hide.
    std::multiset<Cell> walked;
    for (; !it->IsDone(); it->Next()) {
      const CellAddress c = it->GetAddress();
      // References can reach past the grid, and the walk gives those cells too, so they are
      // filtered out before the comparison.
      if (c.column >= 0 && c.row >= 0 && c.column < kTableGrid && c.row < kTableGrid)
        walked.insert({c.sheet, c.column, c.row});
    }
    EXPECT_EQ(std::set<Cell>(walked.begin(), walked.end()), ca) << round;
    EXPECT_EQ(walked.size(), ca.size()) << round;
    EXPECT_FALSE(it->Next());
  }
}

TEST_F(SetTablesTest, WalkOfAHugeReferencePassesTheCellsPastTheSheetInRuns) {
  mh_->SetNumber({0, 2, 9}, 1.0, KindNumber, false);  // C10: 3 columns, one band of 1000 rows
  RefPtr<IRangeSet> huge = sets_.RangeSets().ParseRangeSet(u"A1:ZZZ2000000000", a1, false);
  ASSERT_TRUE(huge);
  RefPtr<IRangeSetIterator> it = huge->CreateIterator(a1);
  // ZZZ is column 26 * 26 * 26 + 26 * 26 + 26 = 18278. The product is about 36.6 trillion, far
  // beyond 32 bits, hence the 64-bit factor.
  EXPECT_EQ(it->GetCount(), int64_t{18278} * 2000000000);
  // Every cell is walked: those inside the sheet's bands one by one, those past them (blank)
  // as one run below each of the three columns and one run over all the columns after them.
  auto* walk = dynamic_cast<CRangeSetIterator*>(it.get());
  ASSERT_NE(walk, nullptr);
  int64_t cells = 0;
  int64_t blanks = 0;
  std::vector<CellAddress> runStarts;
  CellAddress last{};
  while (!walk->IsDone()) {
    // A positive run is passed in one step and counted as blanks; otherwise a single cell is
    // taken. Stepping cell by cell through the blanks would take trillions of turns.
    if (const int64_t run = walk->BlankCellsAhead(); run > 0) {
      runStarts.push_back(walk->GetAddress());
      blanks += run;
      walk->Advance(run);
      continue;
    }
    last = walk->GetAddress();
    ++cells;
    walk->Next();
  }
  EXPECT_EQ(cells, 3 * 1000);
  // The walk goes down one column before the next, so the last cell visited singly is the bottom
  // of the band in column 2.
  EXPECT_EQ(last, (CellAddress{0, 2, 999}));
  // Single cells and runs must add up to the full count, so nothing is lost or visited twice where
  // they meet.
  EXPECT_EQ(cells + blanks, it->GetCount());
  // The first three runs start just below the band, at row 1000, and hold 2000000000 - 1000 cells
  // each. The fourth starts at the top of column 3 and takes the remaining 18275 columns whole.
  EXPECT_EQ(runStarts,
            (std::vector<CellAddress>{{0, 0, 1000}, {0, 1, 1000}, {0, 2, 1000}, {0, 3, 0}}));
  // A sheet without cells: nothing to walk.
  RefPtr<IRangeSetIterator> none =
      sets_.RangeSets().ParseRangeSet(u"$3!A1:B2", a1, false)->CreateIterator(a1);
  EXPECT_TRUE(none->IsDone());
  // The count comes from the reference's size, 2 by 2, and does not depend on what the sheet
  // holds.
  EXPECT_EQ(none->GetCount(), 4);
}

// ---------------------------------------------------------------- per-cell attribute sets

TEST_F(SetTablesTest, PerCellAttributeSets) {
  // One column to the right in the same row: seen from a1 this is b1.
  const CellReference toB1 = Rel(1, 1, 0, 0);
  sets_.RangeSets().AddAttribute(a1, toB1);
  const int32_t id = sets_.RangeSets().GetAttributeSetId(a1);
  ASSERT_NE(id, 0);
  sets_.RangeSets().AddAttribute(a1, toB1);
  // Adding a reference the cell already has leaves its set id unchanged.
  EXPECT_EQ(sets_.RangeSets().GetAttributeSetId(a1), id);
  sets_.RangeSets().AddAttribute(b2, toB1);
  // From b2 the reference points at another cell, but sets are compared by their stored offsets,
  // so both cells share the id.
  EXPECT_EQ(sets_.RangeSets().GetAttributeSetId(b2), id);  // same single reference: shared
  EXPECT_TRUE(sets_.RangeSets().HasAttributes(b2));
  EXPECT_FALSE(sets_.RangeSets().HasAttributes(b1));
  EXPECT_FALSE(sets_.RangeSets().GetAttributes(b1));

  // An adjacent reference merges into the existing item.
  sets_.RangeSets().AddAttribute(a1, Rel(1, 1, 1, 1));
  // Row offsets 0 and 1 join into one item spanning 0 to 1. The shared set is not edited in place:
  // a1 moves to another set and b2 keeps the old one.
  RefPtr<IRangeSet> merged = sets_.RangeSets().GetAttributes(a1);
  ASSERT_EQ(merged->GetCount(), 1);
  EXPECT_EQ(*merged->GetReference(0), Rel(1, 1, 0, 1));
  EXPECT_EQ(sets_.RangeSets().GetRangeSet(id)->GetRefCount(), 2);  // b2's and this lookup

  sets_.RangeSets().RemoveAttribute(b2, toB1);
  EXPECT_EQ(sets_.RangeSets().GetAttributeSetId(b2), 0);
  EXPECT_FALSE(sets_.RangeSets().GetRangeSet(id));  // the last holder gave it back
  sets_.RangeSets().RemoveAttribute(a1, Rel(1, 1, 1, 1));
  // Taking row offset 1 out of the merged item splits it again and leaves the original reference.
  EXPECT_EQ(*sets_.RangeSets().GetAttributes(a1)->GetReference(0), toB1);
  sets_.RangeSets().RemoveAttribute(b1, toB1);  // a cell without a set is left alone
  EXPECT_EQ(sets_.RangeSets().GetAttributeSetId(b1), 0);
}

// ----------------------------------------------------------------------------- selections

TEST_F(SetTablesTest, SelectionsAndTheirAreaSets) {
  // Empty selections are not shared: each call makes a new one and appends it.
  EXPECT_EQ(sets_.Selections().CreateSelection(), 1);
  EXPECT_EQ(sets_.Selections().CreateSelection(), 2);
  RefPtr<ISelectionData> s = sets_.Selections().GetSelection(1);
  EXPECT_TRUE(s->GetRanges().empty());
  s->AddRange({0, 0, 0, 2, 2});
  s->AddRange({0, 0, 0, 1, 1});  // covered: same area set
  // The id is noted before the next range is added, to show that a real change moves the selection
  // to another set.
  const int32_t area = sets_.Selections().GetSelectionData(1)->AreaSetId();
  s->AddRange({0, 0, 5, 1, 1});
  EXPECT_NE(sets_.Selections().GetSelectionData(1)->AreaSetId(), area);
  EXPECT_FALSE(mh_->AreaSets().GetAreaSet(area));  // the old area set went with its last holder
  EXPECT_EQ(s->GetRanges().size(), 2u);
  EXPECT_EQ(s->GetRanges()[0].row, 5);  // sorted by first row, highest first

  // Reuse: the selection over an area set is shared, and the caller's reference is not leaked.
  const int32_t shared = mh_->AreaSets().FindOrCreateAreaSet({{0, 3, 3, 1, 1}}, false);
  // The reference from FindOrCreateAreaSet passes to the new selection, so this test must not
  // release it.
  const int32_t third = sets_.Selections().CreateSelectionReuse(shared);
  EXPECT_EQ(mh_->AreaSets().FindOrCreateAreaSet({{0, 3, 3, 1, 1}}, false), shared);
  // The selection already exists, so the second area-set reference is given back and the selection
  // itself gains a holder instead.
  EXPECT_EQ(sets_.Selections().CreateSelectionReuse(shared), third);
  EXPECT_EQ(mh_->AreaSets().GetAreaSet(shared)->GetRefCount(),
            2);  // the selection's and this lookup
  // Both creations gave out a reference to the same id, so it takes two releases to end the
  // selection and, with it, the area set.
  sets_.Selections().ReleaseSelection(third);
  sets_.Selections().ReleaseSelection(third);
  EXPECT_FALSE(sets_.Selections().GetSelection(third));
  EXPECT_FALSE(mh_->AreaSets().GetAreaSet(shared));

  s->Clear();
  EXPECT_TRUE(s->GetRanges().empty());
  EXPECT_FALSE(s->AdjustForRows(0, 0, 1, -1, -1, false));  // no area set: left alone
}

TEST_F(SetTablesTest, SelectionAdjustsForRowsAndColumns) {
  const int32_t id = sets_.Selections().CreateSelection();
  RefPtr<ISelectionData> s = sets_.Selections().GetSelection(id);
  // Fields are sheet, column, row, column count, row count: rows 5 to 9 of column 0, and that
  // whole column, whose row count of -1 leaves it open.
  s->AddRanges({{0, 0, 5, 1, 5}, {0, 0, 0, 1, -1}});
  // Removing rows 3 to 6 takes rows 5 and 6 from the first range. Rows 7 to 9 move up by 4 and
  // become 3 to 5; the open column stays open.
  EXPECT_TRUE(s->AdjustForRows(0, 3, 4, -1, -1, true));
  EXPECT_EQ(s->GetRanges(), (RangeList{{0, 0, 3, 1, 3}, {0, 0, 0, 1, -1}}));
  // Columns inserted at 4 lie to the right of column 0, so nothing moves and the result is false.
  EXPECT_FALSE(s->AdjustForColumns(0, 4, 2, -1, -1, false));
  // Two columns inserted at 0 push both ranges to column 2 without changing their sizes.
  EXPECT_TRUE(s->AdjustForColumns(0, 0, 2, -1, -1, false));
  EXPECT_EQ(s->GetRanges(), (RangeList{{0, 2, 3, 1, 3}, {0, 2, 0, 1, -1}}));
}

TEST_F(SetTablesTest, SelectionIteratorSkipsHoles) {
  for (int i = 0; i < 3; ++i) sets_.Selections().CreateSelection();
  sets_.Selections().ReleaseSelection(2);
  RefPtr<ISelectionDataIterator> it = sets_.Selections().CreateSelectionIterator();
  std::vector<int32_t> ids;
  for (; !it->IsDone();) {
    ids.push_back(it->GetSelection()->GetId());
    EXPECT_TRUE(it->Next());  // true also on the step that reaches the end
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
  EXPECT_FALSE(it->GetSelection());
  EXPECT_FALSE(it->Next());
  // The count is the table's length, so the hole left by id 2 is still included.
  EXPECT_EQ(sets_.Selections().GetSelectionCount(), 3);
}

// ----------------------------------------------------------------------- named attributes

TEST_F(SetTablesTest, CellFormatOverlapsSplitTheArea) {
  EXPECT_EQ(sets_.Attributes().GetCellFormat(a1), u"General");
  sets_.Attributes().AddAttributeToRanges({{0, 0, 0, 2, 2}}, u"CellFormat", u"P");
  // Q takes B2 out of P's area, since a cell has one format at a time.
  sets_.Attributes().AddAttributeToRanges({{0, 1, 1, 1, 1}}, u"CellFormat", u"Q");
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->GetValue()->GetText(), u"P");
  // Checked by coverage, not by comparing lists, because the three remaining cells can be cut into
  // rectangles in more than one way.
  EXPECT_TRUE(RangeListCovers(AreaOf(*records[0]), {{0, 0, 0, 2, 1}, {0, 0, 1, 1, 1}}));
  // Coverage alone would also pass if P still held B2, so its absence is checked separately.
  EXPECT_FALSE(mh_->AreaSets().GetAreaSet(records[0]->AreaSetId())->ContainsAddress(b2));
  EXPECT_EQ(AreaOf(*records[1]), (RangeList{{0, 1, 1, 1, 1}}));
  EXPECT_EQ(sets_.Attributes().GetCellFormat(b2), u"Q");
  EXPECT_EQ(sets_.Attributes().GetCellFormat(a1), u"P");
  // Column 2, row 2 lies outside both areas and falls back to the default format.
  EXPECT_EQ(sets_.Attributes().GetCellFormat({0, 2, 2}), u"General");

  // P again over B2 takes the cell back and Q, left without cells, goes.
  sets_.Attributes().AddAttributeToRanges({{0, 1, 1, 1, 1}}, u"CellFormat", u"P");
  // Adding P again extends the existing record instead of making a second one with the same name
  // and value.
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(sets_.Attributes().GetCellFormat(b2), u"P");
}

TEST_F(SetTablesTest, DocumentAttributes) {
  // With no ranges the attribute belongs to the document and has no area set. A second value for
  // the same name replaces the first.
  sets_.Attributes().AddAttributeToRanges({}, u"Title", u"one");
  sets_.Attributes().AddAttributeToRanges({}, u"Title", u"two");
  sets_.Attributes().AddAttributeToRanges({}, u"Author", u"me");
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->GetName(), u"Title");
  EXPECT_EQ(records[0]->GetValue()->GetText(), u"two");
  EXPECT_FALSE(records[0]->GetAreaSet());
  EXPECT_EQ(mh_->Strings().FindStringId(u"one"), -1);  // the old value was given back

  // A range request never meets a document attribute, and the reverse.
  sets_.Attributes().RemoveAttributeFromRanges({{0, 0, 0, 1, 1}}, u"Title");
  EXPECT_EQ(Records().size(), 2u);
  sets_.Attributes().RemoveAttributeFromRanges({}, u"");
  EXPECT_TRUE(Records().empty());
  // a name never interned matches nothing
  sets_.Attributes().RemoveAttributeFromRanges({}, u"Never");
}

TEST_F(SetTablesTest, ByteValuesQueryAndReplace) {
  // The zero in the middle shows that the given size decides the length: the value must not end at
  // a zero byte.
  const unsigned char bytes[] = {1, 2, 0, 3};
  sets_.Attributes().AddAttributeDataToRanges({{0, 0, 0, 3, 3}}, u"Blob", 4, bytes);
  sets_.Attributes().AddAttributeToRanges({{0, 5, 5, 1, 1}}, u"Note", u"n");

  EXPECT_TRUE(sets_.Attributes().QueryAttribute({{1, 0, 0, 9, 9}}, u"").empty());
  // The query spans columns and rows 2 to 6. Blob covers 0 to 2 and meets it in one cell, while
  // Note at 5, 5 lies fully inside.
  auto found = sets_.Attributes().QueryAttribute({{0, 2, 2, 5, 5}}, u"");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->GetName(), u"Blob");
  // The answer holds just the overlap, not the stored 3 by 3 area.
  EXPECT_EQ(AreaOf(*found[0]), (RangeList{{0, 2, 2, 1, 1}}));
  RefPtr<CAttributeValue> value = found[0]->GetValue();
  ASSERT_FALSE(value->IsText());
  ASSERT_EQ(value->GetDataSize(), 4);
  EXPECT_EQ(std::vector<unsigned char>(value->GetData(), value->GetData() + 4),
            std::vector<unsigned char>(bytes, bytes + 4));
  EXPECT_EQ(sets_.Attributes().QueryAttribute({{0, 2, 2, 5, 5}}, u"Note").size(), 1u);

  // Replace: the queried copies come back one sheet on.
  sets_.Attributes().ReplaceAttributeOnRanges({{1, 0, 0, 9, 9}}, u"", {1, 0, 0}, found);
  auto moved = sets_.Attributes().QueryAttribute({{1, 0, 0, 9, 9}}, u"Blob");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(AreaOf(*moved[0]), (RangeList{{1, 2, 2, 1, 1}}));
  EXPECT_FALSE(moved[0]->GetValue()->IsText());

  RefPtr<IAttributeIterator> it = sets_.Attributes().CreateAttributeIterator();
  int count = 0;
  for (; !it->IsDone(); it->Next()) ++count;
  EXPECT_EQ(count, 2);  // the moved copies joined the records of the same name and value
  EXPECT_FALSE(it->GetAttribute());
  EXPECT_FALSE(it->Next());
}

TEST_F(SetTablesTest, OpenExtentsResolveAgainstTheSheet) {
  // Writing column 3 gives the sheet four columns, which the open range below is measured against.
  mh_->SetNumber({0, 3, 10}, 1.0, KindNumber, false);  // sheet 0: 4 columns, 1000 rows
  sets_.Attributes().AddAttributeToRanges({{0, 1, 0, -1, 5}, {1, 0, 0, 1, -1}}, u"CellFormat",
                                          u"0.00");
  RangeList area = AreaOf(*Records()[0]);
  // The range starts at column 1 with an open width, so it closes at 4 - 1 = 3 columns. Counting
  // matches avoids relying on the order of the list.
  EXPECT_TRUE(std::count(area.begin(), area.end(), CellRange{0, 1, 0, 3, 5}));
  // Sheet 1 has no cells yet: the column stays open and covers what is written later.
  EXPECT_TRUE(std::count(area.begin(), area.end(), CellRange{1, 0, 0, 1, -1}));
  EXPECT_EQ(sets_.Attributes().GetCellFormat({1, 0, 5000}), u"0.00");
}

TEST_F(SetTablesTest, ResetDropsEverything) {
  sets_.RangeSets().AddAttribute(a1, Rel(1, 1, 0, 0));
  sets_.Selections().CreateSelection();
  sets_.Attributes().AddAttributeToRanges({{0, 0, 0, 1, 1}}, u"CellFormat", u"P");
  sets_.Reset();
  EXPECT_EQ(sets_.RangeSets().GetRangeSetTableSize(), 0);
  // The table itself is emptied, not merely filled with holes, so ids start from 1 again.
  EXPECT_EQ(sets_.Selections().GetSelectionCount(), 0);
  EXPECT_EQ(sets_.Attributes().GetAttributeCount(), 0);
  // Lookups still work after a reset and find the default.
  EXPECT_EQ(sets_.Attributes().GetCellFormat(a1), u"General");
}

}  // namespace
}  // namespace sheet::storage
