// The cell store's per-thread lookup caches: every thread remembers the bands of its last lookup
// (CLastBlockStore), so runs of accesses to neighbouring cells skip the band searches.
//
// Threads: each thread touches only its own cache, so lookups take no lock. ResetAll (run by
// every structural change) walks every thread's cache and must not overlap other threads'
// lookups: it runs on the writer while readers are held off.
#pragma once

#include <cstdint>

#include "storage/references/cell_range.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/write_stamps.h"
#include "storage/common/sync_aliases.h"

namespace sheet::storage {

// One thread's memory of its last lookup: band indexes and bounds only. Blocks are always taken
// from the store's slots, so a slot replaced by copy-on-write is never read through the cache.
// All -1 / null when reset.
struct CLastBlockStore {
  int32_t sheet = -1;
  int32_t rowBand = -1;
  int32_t columnBand = -1;
  int32_t firstColumn = -1;
  int32_t lastColumn = -1;
  int32_t firstRow = -1;
  int32_t lastRow = -1;
  SheetRecord* sheetRecord = nullptr;

  void Reset() { *this = CLastBlockStore{}; }
  bool Covers(const CellAddress& a) const {
    return a.sheet == sheet && a.row >= firstRow && a.row <= lastRow && a.column >= firstColumn &&
           a.column <= lastColumn;
  }
};

class CLookupCaches {
 public:
  // `stamps` must outlive the caches; every reset of all caches stamps the structure.
  explicit CLookupCaches(CWriteStamps& stamps) : stamps_(stamps) {}
  CLookupCaches(const CLookupCaches&) = delete;
  CLookupCaches& operator=(const CLookupCaches&) = delete;

  // The calling thread's cache.
  CLastBlockStore& Local() { return caches_.Local(); }
  // The calling thread's cache pointed at `sheet`, whose record is `record` (reset when it was on
  // another sheet or an older record of it); null when the record is null.
  CLastBlockStore* ForSheet(int32_t sheet, SheetRecord* record) {
    if (record == nullptr) return nullptr;
    CLastBlockStore& cache = Local();
    if (cache.sheet != sheet || cache.sheetRecord != record) {
      cache.Reset();
      cache.sheet = sheet;
      cache.sheetRecord = record;
    }
    return &cache;
  }
  // Stamps the structure and resets every thread's cache: the band indexes they hold may be stale.
  void ResetAll();

 private:
  CWriteStamps& stamps_;
  PerThread<CLastBlockStore> caches_;
};

}  // namespace sheet::storage
