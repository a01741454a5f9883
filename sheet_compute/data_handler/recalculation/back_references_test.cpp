/*
 * Exercises CBackReferences through its public methods and compares the readers each cell reports,
 * including their order. Fixed cases cover repeats, cells that share a block, and wide spans. A
 * random run then applies the same additions and removals to the index and to a plain per-cell
 * model and compares them at intervals. Two of the tests finish by removing everything and
 * checking that no records or blocks remain.
 */
#include "data_handler/recalculation/back_references.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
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
  for (const int readers : {5, 100}) {
    CBackReferences refs;
    const CellAddress x{0, 0, 0};
    std::vector<CellAddress> expected;
    for (int i = 1; i <= readers; ++i) {
      // Every reader has its own row, so each has a separate chain, while all the entries share
      // the one block list of x.
      const CellAddress f{0, 1, i};
      refs.Add(x, BackReference::Make(x, f, 0));
      refs.Add(x, BackReference::Make(x, f, 0));  // a repeat keeps one
      expected.push_back(f);
    }
    EXPECT_EQ(Dependents(refs, x), expected);
    const CellAddress middle = expected[2];
    refs.Remove(x, BackReference::Make(x, middle, 0));
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(Dependents(refs, x), expected);
    // The removal freed the record, so this makes a new one whose entry is appended to the block
    // list.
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
  // Rows 0 and 15 of column 0 are the ends of one block, and 16, 17 and 31 lie in the next. The
  // last cell has the largest 32-bit row, where stepping to the next block would overflow 32-bit
  // arithmetic.
  const std::vector<CellAddress> cells = {{0, 0, 0},  {0, 0, 15},      {0, 0, 16},
                                          {0, 1, 0},  {1, 0, 0},       {0, 0, 31},
                                          {0, 0, 17}, {0, 3, 1000003}, {2, 7, 2147483647}};
  const CellAddress reader{0, 9, 9};
  const CellAddress other{0, 8, 8};
  for (const CellAddress& x : cells) {
    refs.Add(x, BackReference::Make(x, reader, 0));
    refs.Add(x, BackReference::Make(x, other, BackReference::kRow));
  }
  // Single cells are never merged into ranges, so nine cells with two entries each make 18
  // records.
  EXPECT_EQ(refs.RecordCount(), 2 * cells.size());
  for (const CellAddress& x : cells) {
    EXPECT_EQ(Dependents(refs, x), (std::vector<CellAddress>{reader, other}));
  }
  // Row 1 lies in the block that rows 0 and 15 created, so only the row check of its entries rules
  // it out; column 2 has no block at all.
  EXPECT_FALSE(refs.HasDependents({0, 0, 1}));
  EXPECT_FALSE(refs.HasDependents({0, 2, 0}));
  for (size_t i = 0; i < cells.size(); i += 2) {
    refs.Remove(cells[i], BackReference::Make(cells[i], reader, 0));
    refs.Remove(cells[i], BackReference::Make(cells[i], other, BackReference::kRow));
    // A repeated removal finds no matching record and must change nothing.
    refs.Remove(cells[i], BackReference::Make(cells[i], other, BackReference::kRow));
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(refs.HasDependents(cells[i]), i % 2 == 1) << i;
  }
  // Indexes 0, 2, 4, 6 and 8 were cleared, so four cells with two records each remain.
  EXPECT_EQ(refs.RecordCount(), 2 * (cells.size() / 2));
  for (size_t i = 1; i < cells.size(); i += 2) {
    refs.Remove(cells[i], BackReference::Make(cells[i], reader, 0));
    refs.Remove(cells[i], BackReference::Make(cells[i], other, BackReference::kRow));
  }
  EXPECT_EQ(refs.RecordCount(), 0u);
  EXPECT_EQ(refs.BlockCount(), 0u);
  // Adding after everything is gone reuses a freed id and the reader block that is still there.
  refs.Add(cells[0], BackReference::Make(cells[0], reader, 0));
  EXPECT_EQ(Dependents(refs, cells[0]), std::vector<CellAddress>{reader});
}

TEST(BackReferencesTest, WideReadersDependOnEveryCellInside) {
  CBackReferences refs;
  // The last row, 2^31, does not fit in 32 bits, which is why CellSpan has 64-bit bounds. Listed
  // by block, this one column would need more than 134 million lists.
  const CellSpan column{0, 0, 0, 0, int64_t{1} << 31};
  const CellAddress reader{0, 1, 0};
  refs.AddWide(column, reader);
  // The repeat is dropped, so the single RemoveWide below is enough to clear the dependency.
  refs.AddWide(column, reader);
  EXPECT_EQ(Dependents(refs, {0, 0, 123456789}), std::vector<CellAddress>{reader});
  EXPECT_TRUE(Dependents(refs, {0, 1, 5}).empty());
  EXPECT_TRUE(Dependents(refs, {1, 0, 5}).empty());
  EXPECT_TRUE(refs.HasDependents({0, 0, 7}));
  refs.RemoveWide(column, reader);
  EXPECT_FALSE(refs.HasDependents({0, 0, 7}));
}

// Ranges are kept as records; each cell must still see exactly what entries added and removed
// cell by cell would give it, in the same order: repeats keep their first place, removals cut
// holes into ranges, and a removed entry added again goes to the end.
TEST(BackReferencesTest, RangesBehaveLikeEntriesPerCell) {
  struct Less {
    bool operator()(const CellAddress& a, const CellAddress& b) const {
      return std::tie(a.sheet, a.column, a.row) < std::tie(b.sheet, b.column, b.row);
    }
  };
  using Item = std::pair<CellAddress, uint8_t>;  // reader, flags
  std::map<CellAddress, std::vector<Item>, Less> model;
  CBackReferences refs;
  // The fixed seed makes every run take the same steps, so a failing step number can be
  // reproduced.
  std::mt19937 random(20261214);
  const std::vector<CellAddress> readers = {{0, 9, 1}, {0, 9, 40}, {1, 2, 2}};
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 3000; ++step) {
    const int32_t sheet = pick(2);
    const int64_t column = pick(5);
    const int64_t row = pick(40);
    // Spans reach at most column 6 and row 73, inside the 8 by 80 grid checked below, and can
    // touch up to four blocks of a column.
    const CellSpan span{sheet, column, column + pick(3), row, row + pick(35)};
    const CellAddress reader = readers[pick(3)];
    uint8_t flags = static_cast<uint8_t>(pick(8));
    // A range must lead to one reader from all its cells. Without the column flag, an entry made
    // at column 2 for a reader in column 9 stores 7, and from column 3 it would lead to column 10.
    if (span.lastColumn > span.firstColumn) flags |= BackReference::kColumn;
    if (span.lastRow > span.firstRow) flags |= BackReference::kRow;
    const CellAddress first{sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
    const BackReference entry = BackReference::Make(first, reader, flags);
    // Additions are about twice as likely as removals, so overlapping ranges build up for the
    // removals to cut.
    const bool add = pick(3) != 0;
    for (int64_t r = span.firstRow; r <= span.lastRow; ++r) {
      for (int64_t c = span.firstColumn; c <= span.lastColumn; ++c) {
        std::vector<Item>& items = model[{sheet, static_cast<int32_t>(c), static_cast<int32_t>(r)}];
        const auto at = std::find(items.begin(), items.end(), Item{reader, flags});
        // An item already present keeps its position, just as Add leaves held cells alone.
        if (add && at == items.end()) items.push_back({reader, flags});
        if (!add && at != items.end()) items.erase(at);
      }
    }
    if (add) {
      refs.Add(span, entry);
    } else {
      refs.Remove(span, entry);
    }
    // The full grid is compared after every 100th step, the last time after step 2999.
    if (step % 100 != 99) continue;
    for (int32_t s = 0; s < 2; ++s) {
      for (int32_t c = 0; c < 8; ++c) {
        for (int32_t r = 0; r < 80; ++r) {
          const CellAddress x{s, c, r};
          std::vector<CellAddress> expected;
          if (const auto it = model.find(x); it != model.end()) {
            for (const Item& item : it->second) expected.push_back(item.first);
          }
          ASSERT_EQ(Dependents(refs, x), expected) << step << " " << s << " " << c << " " << r;
          ASSERT_EQ(refs.HasDependents(x), !expected.empty());
        }
      }
    }
  }
  // Removing everything leaves no storage behind.
  for (const CellAddress& reader : readers) {
    for (uint8_t flags = 0; flags < 8; ++flags) {
      for (int32_t s = 0; s < 2; ++s) {
        const CellSpan all{s, 0, 7, 0, 79};
        // With both the column and row flags set, one entry is equal at every cell of the sheet,
        // so a single call clears the grid.
        refs.Remove(all, BackReference::Make({s, 0, 0}, reader, flags | 3));
        for (int32_t c = 0; c < 8; ++c) {
          // With only the row flag sure to be set, an entry may differ between columns, so each
          // column needs its own entry.
          refs.Remove(CellSpan{s, c, c, 0, 79},
                      BackReference::Make({s, c, 0}, reader, flags | BackReference::kRow));
          for (int32_t r = 0; r < 80; ++r) {
            // Entries with a relative row differ from row to row and have to be removed cell by
            // cell.
            refs.Remove(CellAddress{s, c, r}, BackReference::Make({s, c, r}, reader, flags));
          }
        }
      }
    }
  }
  // RecordCount leaves out freed ids, so zero means that every record made, including the pieces
  // left by cuts, was dropped.
  EXPECT_EQ(refs.RecordCount(), 0u);
  EXPECT_EQ(refs.BlockCount(), 0u);
}

}  // namespace
}  // namespace sheet::data_handler
