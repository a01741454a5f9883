// CBandLookup: finding and growing a sheet's row and column bands. Lookups go through the
// calling thread's cache (a hit in the cached band or a step to a neighbour needs no search);
// bands are appended on demand, row bands at most the new-band height high, column bands the
// new-band width wide.
//
// Threads: lookups on any thread (each uses its own cache) while the writer is held off; bands
// are appended by the writer only.
#pragma once

#include <cstdint>

#include "storage/cells/lookup_caches.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"

namespace sheet::storage {

class CBandLookup {
 public:
  static constexpr int32_t kDefaultColumnBandWidth = 1;
  static constexpr int32_t kDefaultRowBandHeight = 1000;

  // `sheets` and `caches` must outlive the lookup.
  CBandLookup(CSheetList& sheets, CLookupCaches& caches) : sheets_(sheets), caches_(caches) {}
  CBandLookup(const CBandLookup&) = delete;
  CBandLookup& operator=(const CBandLookup&) = delete;

  // Columns per new column band and rows per new row band.
  int32_t NewColumnBandWidth() const { return columnBandWidth_; }
  int32_t NewRowBandHeight() const { return rowBandHeight_; }
  void SetNewBandSizes(int32_t columnBandWidth, int32_t rowBandHeight) {
    columnBandWidth_ = columnBandWidth;
    rowBandHeight_ = rowBandHeight;
  }

  // The calling thread's cache pointed at `sheet`; null when the sheet does not exist.
  CLastBlockStore* CacheForSheet(int32_t sheet) {
    return caches_.ForSheet(sheet, sheets_.GetSheetData(sheet));
  }
  // Band index or -1 (no sheet, no band holds the position).
  int32_t FindRowBand(int32_t sheet, int32_t row);
  int32_t FindColumnBand(int32_t sheet, int32_t column);
  // The same through a cache already pointed at the sheet; the found band becomes the cached one.
  int32_t FindRowBandIn(CLastBlockStore& cache, int32_t row);
  int32_t FindColumnBandIn(CLastBlockStore& cache, int32_t column);

  // Appends row bands until one holds `row` (the one starting exactly at `row` is `height` rows
  // high, the others the new-band height); the index of the band holding it, -1 for no sheet.
  int32_t AppendRowBands(int32_t sheet, int32_t row, int32_t height);
  // Appends the row band [row, row + height - 1] after the last one, the rows between filled by
  // empty bands of at most the new-band height; its index, -1 for no sheet, a height below 1
  // or a band that already reaches `row`.
  int32_t AppendRowBandAt(int32_t sheet, int32_t row, int32_t height);
  // Appends column bands until one holds `column` and grows the row band's slots to reach it;
  // its index, -1 for no sheet or row band.
  int32_t AppendColumnBands(int32_t sheet, int32_t rowBand, int32_t column);
  // Row bands up to `row` (new-band height), when none holds it yet and it is a valid index.
  void EnsureRowBandsTo(int32_t sheet, int64_t row);
  // Column bands up to `column` (new-band width); the row bands' slots stay as they are.
  void EnsureColumnBandsTo(SheetRecord& sheet, int64_t column) const;

 private:
  static void CacheRowBand(CLastBlockStore& cache, int32_t index);
  static void CacheColumnBand(CLastBlockStore& cache, int32_t index);

  CSheetList& sheets_;
  CLookupCaches& caches_;
  int32_t columnBandWidth_ = kDefaultColumnBandWidth;
  int32_t rowBandHeight_ = kDefaultRowBandHeight;
};

}  // namespace sheet::storage
