/*
 * Checks the index through its public calls only, comparing the formula cells it reports with
 * those that were added. The cases cover the switch from a scanned list to a hashed set, cells
 * that share a block, and spans registered as a whole. Each case builds its own index, so none
 * depends on another.
 */
#include "data_handler/back_references.h"

#include <gtest/gtest.h>

#include <vector>

namespace sheet::data_handler {
namespace {

std::vector<CellAddress> Dependents(const CBackReferences& refs, const CellAddress& x) {
  std::vector<CellAddress> out;
  refs.ForEachDependent(x, [&](const CellAddress& f) { out.push_back(f); });
  return out;
}

// Below and above the size from which a cell's entries are also hashed.
TEST(BackReferencesTest, EntriesStayASetInInsertionOrder) {
  // The set appears at the 32nd entry, so 5 readers stay with the list alone and 100 cross over.
  for (const int readers : {5, 100}) {
    CBackReferences refs;
    const CellAddress x{0, 0, 0};
    std::vector<CellAddress> expected;
    for (int i = 1; i <= readers; ++i) {
      const CellAddress f{0, 1, i};
      refs.Add(x, BackReference::Make(x, f, 0));
      refs.Add(x, BackReference::Make(x, f, 0));  // a repeat keeps one
      expected.push_back(f);
    }
    EXPECT_EQ(Dependents(refs, x), expected);
    const CellAddress middle = expected[2];
    // With 100 readers this must erase from both set and list: an entry left in the set would make
    // the Add below look like a repeat and drop it.
    refs.Remove(x, BackReference::Make(x, middle, 0));
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(Dependents(refs, x), expected);
    refs.Add(x, BackReference::Make(x, middle, 0));  // back, at the end
    expected.push_back(middle);
    EXPECT_EQ(Dependents(refs, x), expected);
    for (const CellAddress& f : expected) refs.Remove(x, BackReference::Make(x, f, 0));
    EXPECT_FALSE(refs.HasDependents(x));
  }
}

// Cells that share storage with their neighbours (same column, nearby rows) keep their own
// entries, and a cell that loses its last entry holds none, whatever its neighbours hold.
TEST(BackReferencesTest, NeighbouringCellsKeepTheirOwnEntries) {
  CBackReferences refs;
  // Blocks hold 16 rows, so rows 0 and 15 of column 0 share one, and rows 16, 17 and 31 the next.
  // Row 1000003 falls in slot 3 of its block, and 2147483647 in the last slot of the highest one.
  const std::vector<CellAddress> cells = {{0, 0, 0},  {0, 0, 15},      {0, 0, 16},
                                          {0, 1, 0},  {1, 0, 0},       {0, 0, 31},
                                          {0, 0, 17}, {0, 3, 1000003}, {2, 7, 2147483647}};
  const CellAddress reader{0, 9, 9};
  const CellAddress other{0, 8, 8};
  for (const CellAddress& x : cells) {
    refs.Add(x, BackReference::Make(x, reader, 0));
    // The row is stored as 8 itself while the column stays relative, so both kinds of entry sit
    // side by side in one cell.
    refs.Add(x, BackReference::Make(x, other, BackReference::kRow));
  }
  EXPECT_EQ(refs.CellCount(), cells.size());
  for (const CellAddress& x : cells) {
    EXPECT_EQ(Dependents(refs, x), (std::vector<CellAddress>{reader, other}));
  }
  // Row 1 lies in an existing block but its slot is empty, while column 2 has no block at all.
  EXPECT_FALSE(refs.HasDependents({0, 0, 1}));
  EXPECT_FALSE(refs.HasDependents({0, 2, 0}));
  for (size_t i = 0; i < cells.size(); i += 2) {
    refs.Remove(cells[i], BackReference::Make(cells[i], reader, 0));
    refs.Remove(cells[i], BackReference::Make(cells[i], other, BackReference::kRow));
    // A repeated removal must change nothing, whether the block still exists (row 0, kept by row
    // 15) or is already gone (sheet 1); otherwise the cell count below would be too low.
    refs.Remove(cells[i], BackReference::Make(cells[i], other, BackReference::kRow));
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(refs.HasDependents(cells[i]), i % 2 == 1) << i;
  }
  // Five of the nine cells, at even indexes, were emptied, which leaves 4.
  EXPECT_EQ(refs.CellCount(), cells.size() / 2);
  for (size_t i = 1; i < cells.size(); i += 2) {
    refs.Remove(cells[i], BackReference::Make(cells[i], reader, 0));
    refs.Remove(cells[i], BackReference::Make(cells[i], other, BackReference::kRow));
  }
  EXPECT_EQ(refs.CellCount(), 0u);
  // The block of this cell was erased with its last entry, so this has to create a new one rather
  // than reuse a cached pointer.
  refs.Add(cells[0], BackReference::Make(cells[0], reader, 0));
  EXPECT_EQ(Dependents(refs, cells[0]), std::vector<CellAddress>{reader});
}

TEST(BackReferencesTest, WideReadersDependOnEveryCellInside) {
  CBackReferences refs;
  // The last row is 2^31, one past the largest int32_t, which is why span bounds are 64-bit.
  const CellSpan column{0, 0, 0, 0, int64_t{1} << 31};
  const CellAddress reader{0, 1, 0};
  refs.AddWide(column, reader);
  refs.AddWide(column, reader);
  EXPECT_EQ(Dependents(refs, {0, 0, 123456789}), std::vector<CellAddress>{reader});
  EXPECT_TRUE(Dependents(refs, {0, 1, 5}).empty());
  EXPECT_TRUE(Dependents(refs, {1, 0, 5}).empty());
  EXPECT_TRUE(refs.HasDependents({0, 0, 7}));
  // One removal is enough after two adds, since the repeat was not stored.
  refs.RemoveWide(column, reader);
  EXPECT_FALSE(refs.HasDependents({0, 0, 7}));
}

}  // namespace
}  // namespace sheet::data_handler
