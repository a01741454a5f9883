// The records the cell store keeps per sheet: its row bands (each with its block slots), its
// column bands and its row-property sizes, and the searches over them that need no cache.
//
// Row bands are sorted, contiguous from row 0; column bands likewise from column 0. Slot i of a
// row band's cell blocks belongs to column band i, slot k of its property blocks to row-property
// kind k; either list may be shorter than the bands or kinds and may hold nulls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/reference_count.h"
#include "storage/common/cell_block.h"

namespace sheet::storage {

template <class T>
using RefPtr = base::RefPtr<T>;

struct RowBandRecord {
  std::vector<RefPtr<CCellBlock>> cellBlocks;  // slot i: column band i (may be short / null)
  std::vector<RefPtr<CRowPropertyBlock>> propertyBlocks;  // slot k: row-property kind k
  int32_t firstRow = 0;
  int32_t lastRow = 0;
};

struct ColumnBand {
  int32_t firstColumn = 0;
  int32_t lastColumn = 0;
};

struct SheetRecord {
  std::u16string name;
  std::vector<std::unique_ptr<RowBandRecord>> rowBands;
  std::vector<ColumnBand> columnBands;
  std::vector<int32_t> rowPropertySizes;  // bytes per row, by kind
};

struct SheetSize {
  int32_t columns = 0;
  int32_t rows = 0;
};

// Rows of a band.
inline int64_t BandRows(const RowBandRecord& band) {
  return int64_t{band.lastRow} - band.firstRow + 1;
}

// Index of the row band holding `row`, -1 when none does.
inline int32_t RowBandHolding(const SheetRecord& s, int64_t row) {
  auto it = std::lower_bound(s.rowBands.begin(), s.rowBands.end(), row,
                             [](const auto& band, int64_t r) { return band->lastRow < r; });
  if (it == s.rowBands.end() || (*it)->firstRow > row) return -1;
  return static_cast<int32_t>(it - s.rowBands.begin());
}

// Index of the column band holding `column`, -1 when none does.
inline int32_t ColumnBandHolding(const SheetRecord& s, int64_t column) {
  auto it = std::lower_bound(s.columnBands.begin(), s.columnBands.end(), column,
                             [](const ColumnBand& band, int64_t c) { return band.lastColumn < c; });
  if (it == s.columnBands.end() || it->firstColumn > column) return -1;
  return static_cast<int32_t>(it - s.columnBands.begin());
}

// Bytes per row of a row-property kind: -1 for an undeclared kind.
inline int32_t RowPropertySizeOf(const SheetRecord& s, int32_t kind) {
  if (kind < 0 || kind >= static_cast<int32_t>(s.rowPropertySizes.size())) return -1;
  return s.rowPropertySizes[kind];
}

// Grows the band's property slots so that `kind` has one.
inline void AppendPropertySlots(RowBandRecord& band, int32_t kind) {
  if (static_cast<int32_t>(band.propertyBlocks.size()) <= kind)
    band.propertyBlocks.resize(static_cast<size_t>(kind) + 1);
}

}  // namespace sheet::storage
