// What a host finds in its storage once its process ended: a new in-memory storage holding the
// streams that `from` has committed, nothing of what is still pending.
#pragma once

#include "base/reference_count.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::testing {

inline base::RefPtr<storage::CMemoryBackingStorage> CommittedCopy(
    storage::CMemoryBackingStorage& from) {
  using storage::EStorageStream;
  auto copy = base::MakeRef<storage::CMemoryBackingStorage>();
  auto guard = from.Guard();
  for (const EStorageStream stream :
       {EStorageStream::Control, EStorageStream::Journal, EStorageStream::Cells,
        EStorageStream::RowProperties, EStorageStream::Strings})
    copy->MutableCommitted(stream) = from.Committed(stream);
  return copy;
}

}  // namespace sheet::data_handler::testing
