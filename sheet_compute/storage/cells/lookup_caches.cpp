#include "storage/cells/lookup_caches.h"

namespace sheet::storage {

CLastBlockStore* CLookupCaches::ForSheet(int32_t sheet, SheetRecord* record) {
  if (record == nullptr) return nullptr;
  CLastBlockStore& cache = Local();
  if (cache.sheet != sheet || cache.sheetRecord != record) {
    cache.Reset();
    cache.sheet = sheet;
    cache.sheetRecord = record;
  }
  return &cache;
}

void CLookupCaches::ResetAll() {
  stamps_.StampStructure();
  caches_.ForEach([](CLastBlockStore& cache) { cache.Reset(); });
}

}  // namespace sheet::storage
