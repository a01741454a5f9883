/*
 * Stamps the structure, then clears every thread's remembered bands.
 */
#include "storage/cells/lookup_caches.h"

namespace sheet::storage {

void CLookupCaches::ResetAll() {
  stamps_.StampStructure();
  caches_.ForEach([](CLastBlockStore& cache) { cache.Reset(); });
}

}  // namespace sheet::storage
