// The indexed area sets must give exactly what the plain list operations give: the same ranges in
// the same order, the same coverage answers, the same ids.
#include "storage/references/area_set_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

// Sizes start at 1 and coordinates at 0, so each range is finite and non-empty and qualifies for
// the index. A range may reach past `extent`, which limits only where it starts. The braces fix
// the order of the draws as sheet, column, row, column count, row count.
CellRange RandomRange(std::mt19937& rng, int32_t extent, int32_t maxSize) {
  std::uniform_int_distribution<int32_t> sheet(0, 1);
  std::uniform_int_distribution<int32_t> at(0, extent - 1);
  std::uniform_int_distribution<int32_t> size(1, maxSize);
  return {sheet(rng), at(rng), at(rng), size(rng), size(rng)};
}

// Applies the same random changes to a plain list and to an index and compares them after each
// one. The 24 x 24 area on two sheets is small, so ranges keep meeting, touching and splitting
// each other.
TEST(AreaSetIndexTest, MatchesTheListOperationsStepByStep) {
  // With size 1 every change is a single cell; with sizes up to 3 one change can cut several
  // entries at once.
  for (const int32_t maxSize : {1, 3}) {
    std::mt19937 rng(7 + maxSize);
    RangeList reference;
    // An empty list must give an empty index here, since null would mean a range was refused.
    std::unique_ptr<CAreaSetIndex> index = CAreaSetIndex::Build(reference);
    ASSERT_TRUE(index);
    for (int step = 0; step < 4000; ++step) {
      const CellRange r = RandomRange(rng, 24, maxSize);
      // About one change in four removes cells, so the list keeps enough entries to cut and merge.
      if (rng() % 4 == 0) {
        SubtractRangeFromList(r, reference);
        index->Subtract(r);
      } else {
        MergeRangeIntoList(r, reference);
        index->Merge(r);
      }
      // Comparing vectors checks order too, so an index with the right cells in another order
      // fails.
      ASSERT_EQ(index->Ranges(), reference) << "step " << step;
      ASSERT_EQ(index->Hash(), HashRangeList(reference));
      const CellRange probe = RandomRange(rng, 24, 2);
      ASSERT_EQ(index->Covers(probe), RangeListCovers(reference, {probe})) << "step " << step;
      ASSERT_EQ(index->Meets(probe),
                std::any_of(reference.begin(), reference.end(),
                            [&](const CellRange& x) { return x.Intersects(probe); }));
    }
  }
}

TEST(AreaSetIndexTest, RangesGrowingCellByCellMatchTheListOperations) {
  // Rows arriving in order grow the last range, past tile edges and into a wide entry; the
  // other ranges stay where they were and must still be found.
  RangeList reference = {{0, 3, 0, 1, 1}, {1, 0, 0, 2, 2}};
  std::unique_ptr<CAreaSetIndex> index = CAreaSetIndex::Build(reference);
  ASSERT_TRUE(index);
  // The lambda's ASSERTs return only from the lambda, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  const auto merge = [&](const CellRange& r) {
    MergeRangeIntoList(r, reference);
    index->Merge(r);
    ASSERT_EQ(index->Ranges(), reference);
    ASSERT_EQ(index->Hash(), HashRangeList(reference));
  };
  for (int32_t row = 0; row < 600; ++row) {
    ASSERT_NO_FATAL_FAILURE(merge({0, 0, row, 2, 1})) << "row " << row;
    ASSERT_TRUE(index->Covers({0, 1, row / 2, 1, 1})) << "row " << row;
    // Row `row + 1` lies just below the grown range, which would be covered if the range had grown
    // too far.
    ASSERT_FALSE(index->Covers({0, 1, row + 1, 1, 1}));
    ASSERT_TRUE(index->Meets({0, 0, row, 9, 1}));
    ASSERT_TRUE(index->Covers({0, 3, 0, 1, 1}));
  }
  // Column 2 joins columns 0 to 1 over the same 600 rows. The single cell in column 3 stays apart,
  // because its one row does not match those 600.
  ASSERT_NO_FATAL_FAILURE(merge({0, 2, 0, 1, 600}));  // grows the wide entry to the right
  EXPECT_TRUE(index->Covers({0, 0, 0, 3, 600}));
  // Cutting row 300 out of rows 0 to 599 leaves rows 0 to 299 and rows 301 to 599, which is 299
  // rows.
  index->Subtract({0, 0, 300, 3, 1});
  SubtractRangeFromList({0, 0, 300, 3, 1}, reference);
  EXPECT_EQ(index->Ranges(), reference);
  EXPECT_FALSE(index->Meets({0, 0, 300, 3, 1}));
  EXPECT_TRUE(index->Covers({0, 0, 299, 3, 1}));
  EXPECT_TRUE(index->Covers({0, 0, 301, 3, 299}));
}

// In the accepted list the second range starts at column 2, right after columns 0 to 1: touching
// is allowed, sharing a cell is not.
TEST(AreaSetIndexTest, TakesOnlyFiniteDisjointRanges) {
  EXPECT_TRUE(CAreaSetIndex::Build({{0, 0, 0, 2, 2}, {0, 2, 0, 1, 1}}));
  EXPECT_FALSE(CAreaSetIndex::Build({{0, 0, 0, 2, 2}, {0, 1, 1, 1, 1}}));  // overlap
  EXPECT_FALSE(CAreaSetIndex::Build({{0, 0, 0, 1, -1}}));                  // open rows
  EXPECT_FALSE(CAreaSetIndex::Build({{0, 0, 0, 0, 1}}));                   // empty
  EXPECT_FALSE(CAreaSetIndex::Build({{0, CAreaSetIndex::kIndexLimit, 0, 1, 1}}));
}

TEST(AreaSetIndexTest, WideRangesAreFoundToo) {
  std::unique_ptr<CAreaSetIndex> index = CAreaSetIndex::Build({{0, 0, 0, 1000, 1000}});
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->Covers({0, 500, 999, 1, 1}));
  // The range holds rows 0 to 999, so row 1000 is the first one outside until the merge below adds
  // it.
  EXPECT_FALSE(index->Covers({0, 500, 1000, 1, 1}));
  index->Merge({0, 0, 1000, 1000, 1});
  EXPECT_EQ(index->Ranges(), (RangeList{{0, 0, 0, 1000, 1001}}));
}

TEST(AreaSetHashTest, EqualListsHashAlike) {
  const CellRange a{0, 0, 0, 1, 1};
  const CellRange b{0, 1, 0, 1, 1};
  EXPECT_EQ(HashRangeList({a, b}), HashRangeList({b, a}));
  EXPECT_NE(HashRangeList({a, b}), HashRangeList({a}));
  // As many ranges and the same ranges both ways: equal, whatever the repeats.
  EXPECT_TRUE(SameRangeLists({a, a, b}, {a, b, b}));
  EXPECT_EQ(HashRangeList({a, a, b}), HashRangeList({a, b, b}));
  EXPECT_FALSE(SameRangeLists({a, a}, {a, b}));
  RangeList many;
  for (int32_t i = 0; i < 20; ++i) many.push_back({0, i, i, 1, 1});
  RangeList reversed(many.rbegin(), many.rend());
  EXPECT_TRUE(SameRangeLists(many, reversed));
  // The last reversed entry was {0, 0, 0, 1, 1}; at row 1 it matches nothing in `many`, while the
  // lengths stay equal.
  reversed.back().row += 1;
  EXPECT_FALSE(SameRangeLists(many, reversed));
}

// The area-set table as the list operations define it: sets scanned in table order, a new set in
// the first hole.
class ModelTable {
 public:
  // Returns a 1-based id, which leaves 0 for the empty set, and counts one reference for the
  // caller whether the set was found or made.
  int32_t FindOrCreate(const RangeList& list) {
    std::optional<size_t> hole;
    for (size_t i = 0; i < sets_.size(); ++i) {
      if (!sets_[i]) {
        // The scan goes on past the first hole, because an equal set may sit further on and must
        // win over a new one.
        if (!hole) hole = i;
      } else if (SameRangeLists(*sets_[i], list)) {
        ++counts_[i];
        return static_cast<int32_t>(i + 1);
      }
    }
    const size_t at = hole.value_or(sets_.size());
    if (at == sets_.size()) {
      sets_.emplace_back();
      counts_.push_back(0);
    }
    sets_[at] = list;
    counts_[at] = 1;
    return static_cast<int32_t>(at + 1);
  }
  // The slot is emptied but not erased, so other ids keep their meaning and the hole can be
  // reused. Id 0 holds no reference and is ignored.
  void Release(int32_t id) {
    if (id > 0 && --counts_[static_cast<size_t>(id - 1)] == 0) sets_[id - 1].reset();
  }
  void AddRef(int32_t id) { ++counts_[static_cast<size_t>(id - 1)]; }
  // Takes over the caller's reference to `id` and hands back one to the result. When the cell is
  // already covered the same id returns and its count stays as it was.
  int32_t Union(int32_t id, const CellRange& r) {
    if (id == 0) return FindOrCreate({r});
    if (RangeListCovers(*sets_[id - 1], {r})) return id;
    RangeList merged = *sets_[id - 1];
    MergeRangeIntoList(r, merged);
    const int32_t result = FindOrCreate(merged);
    // The old set is released only after the new one has its slot, and this order decides ids:
    // growing the sole set, id 1, gives id 2 and then leaves slot 1 as a hole.
    Release(id);
    return result;
  }
  // Trades references as Union does, with 0 as the answer once no cell is left. If the cut misses
  // the set, the lookup finds the same id and adds a reference that Release takes back.
  int32_t Subtract(int32_t id, const CellRange& r) {
    if (id == 0) return 0;
    RangeList rest = *sets_[id - 1];
    SubtractRangeFromList(r, rest);
    const int32_t result = rest.empty() ? 0 : FindOrCreate(rest);
    Release(id);
    return result;
  }
  const RangeList& Ranges(int32_t id) const { return *sets_[static_cast<size_t>(id - 1)]; }

 private:
  std::vector<std::optional<RangeList>> sets_;
  std::vector<int32_t> counts_;
};

// Three holders change their sets at random through the real table and the model. Comparing ids at
// each step also checks reference counts, since a set released too early or too late would move
// the holes that new sets fill.
TEST(AreaSetTableTest, IdsAndListsMatchThePlainTable) {
  CountingHeap heap;
  RefPtr<CMemoryHandler> handler = base::MakeRef<CMemoryHandler>();
  handler->Init(&heap, &heap);
  ModelTable model;
  std::mt19937 rng(11);
  std::vector<int32_t> holders(3, 0);
  std::vector<int32_t> modelHolders(3, 0);
  RefPtr<CAreaSetData> snapshot;  // a reader's reference: its set must not change under it
  RangeList snapshotRanges;
  int32_t snapshotId = 0;
  size_t largest = 0;
  for (int step = 0; step < 6000; ++step) {
    const size_t h = rng() % holders.size();
    // Single cells scattered over a 30 x 30 area seldom join at first, so the lists grow long.
    const CellRange cell{0, static_cast<int32_t>(rng() % 30), static_cast<int32_t>(rng() % 30), 1,
                         1};
    if (rng() % 5 == 0) {
      holders[h] = handler->AreaSets().SubtractAreaSet(holders[h], {cell}, false);
      modelHolders[h] = model.Subtract(modelHolders[h], cell);
    } else {
      holders[h] = handler->AreaSets().UnionAreaSet(holders[h], {cell}, false);
      modelHolders[h] = model.Union(modelHolders[h], cell);
    }
    ASSERT_EQ(holders[h], modelHolders[h]) << "step " << step;
    // Reading a set drops its index; read now and then so that runs of changes use it.
    if (holders[h] != 0 && step % 7 == 0) {
      ASSERT_EQ(handler->AreaSets().GetAreaSet(holders[h])->GetRanges(), model.Ranges(holders[h]))
          << "step " << step;
      largest = std::max(largest, model.Ranges(holders[h]).size());
    }
    if (step % 98 == 0) {
      if (snapshot) {
        // The old snapshot is checked before it is dropped, and the model releases its id at the
        // same point so that both tables get their holes together.
        ASSERT_EQ(snapshot->GetRanges(), snapshotRanges);
        snapshot.reset();
        model.Release(snapshotId);
      }
      snapshotId = modelHolders[h];
      snapshot = handler->AreaSets().GetAreaSet(holders[h]);
      if (snapshot) {
        snapshotRanges = snapshot->GetRanges();
        model.AddRef(snapshotId);
      }
    }
    if (step % 1500 == 1499) {  // a second holder of the same set: the shared path
      const size_t other = (h + 1) % holders.size();
      // The other holder gives up its old set first, then shares this one with a reference added
      // on both sides.
      handler->AreaSets().ReleaseAreaSet(holders[other]);
      model.Release(modelHolders[other]);
      holders[other] = holders[h];
      modelHolders[other] = modelHolders[h];
      if (holders[h] != 0) {
        handler->AreaSets().GetAreaSet(holders[h])->AddRef();
        model.AddRef(modelHolders[h]);
      }
    }
  }
  EXPECT_GT(largest, 64u);  // large enough for the indexed path
  // Equal lists written in another order find the indexed set.
  const int32_t id = holders[0];
  ASSERT_NE(id, 0);
  RangeList shuffled = handler->AreaSets().GetAreaSet(id)->GetRanges();
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  EXPECT_EQ(handler->AreaSets().FindOrCreateAreaSet(shuffled, false), id);
  // Gives back the reference from the lookup above; holders[0] keeps its own until the loop below.
  handler->AreaSets().ReleaseAreaSet(id);
  snapshot.reset();
  for (int32_t held : holders) handler->AreaSets().ReleaseAreaSet(held);
}

TEST(AreaSetTableTest, ResetLeavesNoStaleList) {
  CountingHeap heap;
  RefPtr<CMemoryHandler> handler = base::MakeRef<CMemoryHandler>();
  handler->Init(&heap, &heap);
  int32_t id = 0;
  RangeList expected;
  for (int32_t i = 0; i < 200; ++i) {
    // 7 and 13 share no factor with 40, so the cells repeat every 40 steps and no two are
    // adjacent. Merging a cell again moves it to the end of `expected`, and five whole rounds
    // bring that list back to its first order.
    const CellRange cell{0, (i * 7) % 40, (i * 13) % 40, 1, 1};
    id = handler->AreaSets().UnionAreaSet(id, {cell}, false);
    MergeRangeIntoList(cell, expected);
  }
  handler->Sets().Reset();  // the tables' state goes; the set itself lives on
  EXPECT_EQ(handler->AreaSets().GetAreaSet(id)->GetRanges(), expected);
  handler->AreaSets().ReleaseAreaSet(id);
}

}  // namespace
}  // namespace sheet::storage
