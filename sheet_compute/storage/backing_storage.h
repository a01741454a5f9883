// IBackingStorage: the host's storage behind a memory handler (optional; the calculator program
// never supplies one).
//
// Five byte streams. Reads see the last committed state only; writes and truncations go to a
// pending state that Commit makes permanent for all streams at once and Discard drops, so a save
// that fails or is interrupted before its commit leaves the committed state loadable. Positions
// and sizes are byte counts. Read returns how many bytes it read; the caller treats any other
// count than the one it asked for as a failure. Write returns false when the bytes were not
// taken. The update lock is the host's: the memory handler only brackets its work with it.
// Called by one thread at a time (the host, or the memory handler's writer under its mutex).
#pragma once

#include <cstdint>

#include "base/reference_count.h"

namespace sheet::storage {

enum class EStorageStream : int32_t {
  Control = 0,        // full content: header, then records (written by WriteContent)
  Journal = 1,        // records of the background writer (journal records, string blocks)
  Cells = 2,          // cell-block bytes
  RowProperties = 3,  // row-property-block bytes
  Strings = 4,        // string-block bytes
};
inline constexpr int32_t kStorageStreamCount = 5;

class IBackingStorage : public base::IReferenceCount {
 public:
  // kind 0: content lock, 1: update bracket (BeginStorageUpdate / EndStorageUpdate).
  virtual void UpdateLock(int32_t kind, bool on) = 0;
  // Committed size of a stream.
  virtual int64_t GetSize(EStorageStream stream) = 0;
  virtual int64_t Read(EStorageStream stream, int64_t position, void* buffer, int64_t size) = 0;
  // Where the next appended bytes go in the pending state.
  virtual int64_t NextPosition(EStorageStream stream) = 0;
  virtual bool Write(EStorageStream stream, int64_t position, const void* bytes, int64_t size) = 0;
  // Empties the stream in the pending state.
  virtual bool Truncate(EStorageStream stream) = 0;
  virtual bool Commit() = 0;
  virtual void Discard() = 0;
};

}  // namespace sheet::storage
