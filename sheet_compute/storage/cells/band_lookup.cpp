/*
 * Maps a row or column to the index of the band that holds it, and grows the band lists at their
 * end. A lookup tries the band remembered in the cache, then its two neighbours, then a binary
 * search, and stores the outcome back in the cache. The append functions continue from the last
 * band's end; two of them finish with a lookup, which also leaves the cache on the band they
 * return. Growth never moves existing bands, so cached indices survive it.
 */
#include "storage/cells/band_lookup.h"

#include <algorithm>
#include <memory>

#include "storage/references/cell_range.h"

namespace sheet::storage {
namespace {

// Binary search over contiguous, sorted bands; -1 when no band holds `position`.
template <class Bands, class First, class Last>
int32_t SearchBands(const Bands& bands, int32_t position, First first, Last last) {
  int32_t lo = 0;
  // An empty list gives -1 here, so the loop is skipped and the search reports no band.
  int32_t hi = static_cast<int32_t>(bands.size()) - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (position >= first(bands[mid]) && position <= last(bands[mid])) return mid;
    // The position is not inside this band, so reaching its first index means it lies past the
    // last one. With bands 0-999, 1000-1999 and 2000-2999, position 2500 misses band 1, moves lo
    // to 2 and hits band 2.
    if (position >= first(bands[mid]))
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// Row bands are held by pointer and column bands by value, hence separate accessors for the two
// searches.
int32_t SearchRowBands(const SheetRecord& s, int32_t row) {
  return SearchBands(
      s.rowBands, row, [](const auto& b) { return b->firstRow; },
      [](const auto& b) { return b->lastRow; });
}

int32_t SearchColumnBands(const SheetRecord& s, int32_t column) {
  return SearchBands(
      s.columnBands, column, [](const ColumnBand& b) { return b.firstColumn; },
      [](const ColumnBand& b) { return b.lastColumn; });
}

}  // namespace

// The bounds are copied beside the index so that a hit is decided without touching the band list.
// The copies go stale when bands move or disappear, so such changes must reset the caches.
void CBandLookup::CacheRowBand(CLastBlockStore& cache, int32_t index) {
  cache.rowBand = index;
  if (index >= 0) {
    const RowBandRecord& band = *cache.sheetRecord->rowBands[index];
    cache.firstRow = band.firstRow;
    cache.lastRow = band.lastRow;
  } else {
    cache.firstRow = cache.lastRow = -1;
  }
}

void CBandLookup::CacheColumnBand(CLastBlockStore& cache, int32_t index) {
  cache.columnBand = index;
  if (index >= 0) {
    const ColumnBand& band = cache.sheetRecord->columnBands[index];
    cache.firstColumn = band.firstColumn;
    cache.lastColumn = band.lastColumn;
  } else {
    cache.firstColumn = cache.lastColumn = -1;
  }
}

// The cache must already point at a sheet record, and a cached index must belong to its present
// band list.
int32_t CBandLookup::FindRowBandIn(CLastBlockStore& cache, int32_t row) {
  const auto& bands = cache.sheetRecord->rowBands;
  const int32_t i = cache.rowBand;
  if (i >= 0) {
    if (row >= cache.firstRow && row <= cache.lastRow) return i;
    // Walks go band by band: try the neighbours before a search.
    if (i >= 1 && row >= bands[i - 1]->firstRow && row <= bands[i - 1]->lastRow) {
      CacheRowBand(cache, i - 1);
      return i - 1;
    }
    // The size is read afresh, so a band appended after the cached one is found here without a
    // search.
    if (i + 1 < static_cast<int32_t>(bands.size()) && row >= bands[i + 1]->firstRow &&
        row <= bands[i + 1]->lastRow) {
      CacheRowBand(cache, i + 1);
      return i + 1;
    }
  }
  // A miss is stored as -1, which makes the next lookup search again and so find a band appended
  // in between.
  const int32_t found = SearchRowBands(*cache.sheetRecord, row);
  CacheRowBand(cache, found);
  return found;
}

int32_t CBandLookup::FindColumnBandIn(CLastBlockStore& cache, int32_t column) {
  const auto& bands = cache.sheetRecord->columnBands;
  const int32_t i = cache.columnBand;
  if (i >= 0) {
    if (column >= cache.firstColumn && column <= cache.lastColumn) return i;
    if (i >= 1 && column >= bands[i - 1].firstColumn && column <= bands[i - 1].lastColumn) {
      CacheColumnBand(cache, i - 1);
      return i - 1;
    }
    if (i + 1 < static_cast<int32_t>(bands.size()) && column >= bands[i + 1].firstColumn &&
        column <= bands[i + 1].lastColumn) {
      CacheColumnBand(cache, i + 1);
      return i + 1;
    }
  }
  const int32_t found = SearchColumnBands(*cache.sheetRecord, column);
  CacheColumnBand(cache, found);
  return found;
}

int32_t CBandLookup::FindRowBand(int32_t sheet, int32_t row) {
  CLastBlockStore* cache = CacheForSheet(sheet);
  return cache == nullptr ? -1 : FindRowBandIn(*cache, row);
}

int32_t CBandLookup::FindColumnBand(int32_t sheet, int32_t column) {
  CLastBlockStore* cache = CacheForSheet(sheet);
  return cache == nullptr ? -1 : FindColumnBandIn(*cache, column);
}

// With the last band ending at 999 and new bands 1000 high, row 2000 and height 10 give 1000-1999
// and 2000-2009. Row 2500 gives 1000-1999 and 2000-2999 instead: no band starts exactly at 2500,
// so the height goes unused. A row already reached adds nothing.
int32_t CBandLookup::AppendRowBands(int32_t sheet, int32_t row, int32_t height) {
  SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || height <= 0) return -1;
  // An empty list counts as ending at -1, so the first band starts at 0. The 64-bit type keeps the
  // sums below from overflowing before they are clamped.
  int64_t c = record->rowBands.empty() ? -1 : record->rowBands.back()->lastRow;
  while (c < row) {
    const int64_t first = c + 1;
    const int64_t size = first == row ? height : rowBandHeight_;
    auto band = std::make_unique<RowBandRecord>();
    band->firstRow = static_cast<int32_t>(first);
    band->lastRow = static_cast<int32_t>(std::min<int64_t>(first + size - 1, kMaxIndex));
    c = band->lastRow;
    record->rowBands.push_back(std::move(band));
  }
  return FindRowBand(sheet, row);
}

// Here `row` always becomes a first row, because the last filler is cut short. With bands up to
// 999, a new-band height of 1000, row 2500 and height 10, the fillers are 1000-1999 and 2000-2499,
// followed by 2500-2509.
int32_t CBandLookup::AppendRowBandAt(int32_t sheet, int32_t row, int32_t height) {
  SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || row < 0 || height <= 0 || int64_t{row} + height - 1 > kMaxIndex)
    return -1;
  int64_t first = record->rowBands.empty() ? 0 : int64_t{record->rowBands.back()->lastRow} + 1;
  if (first > row) return -1;
  const auto append = [record](int64_t from, int64_t to) {
    auto band = std::make_unique<RowBandRecord>();
    band->firstRow = static_cast<int32_t>(from);
    band->lastRow = static_cast<int32_t>(to);
    record->rowBands.push_back(std::move(band));
  };
  for (; first < row; first = record->rowBands.back()->lastRow + int64_t{1})
    append(first, std::min<int64_t>(first + rowBandHeight_, row) - 1);
  append(row, int64_t{row} + height - 1);
  return static_cast<int32_t>(record->rowBands.size()) - 1;
}

// Column bands belong to the sheet and are shared by its row bands, while each row band has its
// own list of block slots.
int32_t CBandLookup::AppendColumnBands(int32_t sheet, int32_t rowBand, int32_t column) {
  SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || rowBand < 0 || rowBand >= static_cast<int32_t>(record->rowBands.size()))
    return -1;
  auto& bands = record->columnBands;
  int64_t c = bands.empty() ? -1 : bands.back().lastColumn;
  while (c < column) {
    const int64_t first = c + 1;
    const int64_t last = std::min<int64_t>(first + columnBandWidth_ - 1, kMaxIndex);
    bands.push_back({static_cast<int32_t>(first), static_cast<int32_t>(last)});
    c = last;
  }
  const int32_t index = FindColumnBand(sheet, column);
  auto& slots = record->rowBands[rowBand]->cellBlocks;
  // Only this row band's slots grow. Others may stay shorter than the column band list, so a slot
  // index must be checked against the slot count before use.
  if (index >= 0 && static_cast<int32_t>(slots.size()) <= index) slots.resize(index + 1);
  return index;
}

void CBandLookup::EnsureRowBandsTo(int32_t sheet, int64_t row) {
  const SheetRecord* s = sheets_.GetSheetData(sheet);
  if (s == nullptr || row > kMaxIndex) return;
  if (!s->rowBands.empty() && s->rowBands.back()->lastRow >= row) return;
  AppendRowBands(sheet, static_cast<int32_t>(row), rowBandHeight_);
}

void CBandLookup::EnsureColumnBandsTo(SheetRecord& s, int64_t column) const {
  int64_t c = s.columnBands.empty() ? -1 : s.columnBands.back().lastColumn;
  // The second condition ends the loop for a column past the last valid index, where clamping
  // would keep c below `column` forever.
  while (c < column && c < kMaxIndex) {
    const int64_t first = c + 1;
    const int64_t last = std::min<int64_t>(first + columnBandWidth_ - 1, kMaxIndex);
    s.columnBands.push_back({static_cast<int32_t>(first), static_cast<int32_t>(last)});
    c = last;
  }
}

}  // namespace sheet::storage
