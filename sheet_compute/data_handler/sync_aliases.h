// Lock types of the change manager behind project aliases. The FIFO mutex and the per-thread
// storage are the store's (storage/sync_aliases.h); this adds the FIFO reader-writer mutex of the
// structure lock. With PROJECT_STD_SYNC defined (the ThreadSanitizer build) a std-only
// shared_mutex stands in.
//
//   QueuingRwMutex m;  { QueuingRwMutex::scoped_lock lock(m, /*write=*/true); ... }
#pragma once

#include "storage/sync_aliases.h"

#ifdef PROJECT_STD_SYNC
#include <shared_mutex>
#else
#include <oneapi/tbb/queuing_rw_mutex.h>
#endif

namespace sheet::data_handler {

using storage::PerThread;
using storage::QueuingMutex;

#ifdef PROJECT_STD_SYNC

class QueuingRwMutex {
 public:
  class scoped_lock {
   public:
    scoped_lock(QueuingRwMutex& m, bool write) : m_(m), write_(write) {
      if (write_) {
        m_.mutex_.lock();
      } else {
        m_.mutex_.lock_shared();
      }
    }
    ~scoped_lock() {
      if (write_) {
        m_.mutex_.unlock();
      } else {
        m_.mutex_.unlock_shared();
      }
    }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

   private:
    QueuingRwMutex& m_;
    bool write_;
  };

 private:
  std::shared_mutex mutex_;
};

#else

using QueuingRwMutex = tbb::queuing_rw_mutex;

#endif

}  // namespace sheet::data_handler
