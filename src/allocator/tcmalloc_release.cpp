// Links into the bridge's programs only where tcmalloc is their allocator (not
// in sanitizer builds): it tells util::release_free_memory how to hand
// tcmalloc's free pages back to the system. tcmalloc keeps the pages of freed
// memory for reuse and returns them only slowly, as later frees come; after
// the rare large allocation (a client message of up to 64 MiB) the bridge
// would otherwise stay that much larger for as long as it runs. Each thread
// also keeps a cache of freed objects for itself; a thread that waits long
// (a handshake whose peer stalls) hands it back.
#include <gperftools/malloc_extension.h>

#include "util/memory_release.h"

namespace {

const bool kReleaserSet = [] {
  tavo::util::set_memory_releaser([] { MallocExtension::instance()->ReleaseFreeMemory(); });
  tavo::util::set_thread_cache_releaser([] { MallocExtension::instance()->MarkThreadIdle(); });
  return true;
}();

}  // namespace
