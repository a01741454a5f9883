// StoreShared: what every part of the memory handler shares, the store mutex and the modified
// flag. The memory handler owns one; each of its parts holds a reference.
//
// The store mutex (FIFO, not recursive) is taken for each single record-field write, each
// heap-link step of the string heap and each change of the journal queues; it is never held
// while another lock is taken. The modified flag is a single relaxed read or write.
#pragma once

#include <atomic>

#include "storage/common/sync_aliases.h"

namespace sheet::storage {

struct StoreShared {
  QueuingMutex storeMutex;
  std::atomic<bool> modified{false};

  void MarkModified() { modified.store(true, std::memory_order_relaxed); }
};

}  // namespace sheet::storage
