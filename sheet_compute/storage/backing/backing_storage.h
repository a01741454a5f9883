// IBackingStorage: the host's storage behind a memory handler (optional; the calculator program
// never supplies one), as the storage layer calls it.
//
// - UpdateLock (kind, on): BeginStorageUpdate takes (1, on); EndStorageUpdate gives (0, off),
//   then (1, off); a load, a save and the write paths take (0, on).
// - OpenRecordSource (selector): the records of a load, in order; selector 0 is the full
//   content and starts with the document flags word, selector 1 is the journal.
// - GetBandSizes: the column-band width and row-band height of the stored content.
// - OpenBlockStream (family, stream id): where a block's stored bytes are read back, by the
//   position its record gave; GetStringBlockSize is what stream id 0 reports for string blocks.
// - OpenControlStream (mode) and OpenDataStream (family, mode): where records and block bytes
//   are written; mode 2 is a full write (WriteContent), mode 1 the background writer.
// Opening answers null when the storage has no such source or stream. A read answers the bytes
// it read and a write whether it took the bytes: any other count than the one asked for is a
// failure of the load or write in progress. Whether and when written bytes become the stored
// ones is the host's (its commit); the memory handler's Save only makes the written positions
// its own. A loaded document reads its blocks on first use at the positions it loaded, so a
// commit must not change the bytes there under it: a full write begun before a load of the
// content is never committed after it. Called by one thread at a time (the host, or the writer
// under the store mutex).
#pragma once

#include <cstdint>

#include "base/reference_count.h"
#include "storage/backing/storage_records.h"

namespace sheet::storage {

enum class EBlockFamily : int32_t { Cells = 0, RowProperties = 1, Strings = 2 };

class IStorageBlockStream : public base::IReferenceCount {
 public:
  // Bytes stored at `position`; -1 when nothing is stored there, or nothing whole (a length
  // running past the end of a stream cut short): the size is never more than a read can give,
  // so that a read coming back short is a failure of that read, not of the stored bytes.
  virtual int64_t GetStoredSize(int64_t position) = 0;
  virtual int64_t Read(int64_t position, void* buffer, int64_t size) = 0;
};

class IStorageRecordSource : public base::IReferenceCount {
 public:
  enum class ENext { Record, End, Damaged };
  // Selector 0 only, before the first record: the document flags word.
  virtual bool ReadFlags(int32_t* flags) = 0;
  // The next record, made by CLoadHelper::Create from its kind and read by its Load; records of
  // kinds the helper does not make are skipped. Damaged: a record that does not read whole.
  virtual ENext Next(base::RefPtr<IStorageData>& record) = 0;
};

class IStorageRecordSink : public base::IReferenceCount {
 public:
  virtual bool Put(const IStorageData& record) = 0;
};

class IStorageControlStream : public IStorageRecordSink {
 public:
  virtual bool WriteHeader(int32_t word) = 0;
  // Back to position 0: the records put so far are dropped.
  virtual bool Reset() = 0;
};

class IStorageDataStream : public base::IReferenceCount {
 public:
  virtual bool WriteHeader(int32_t first, int32_t second) = 0;
  // Where the next bytes go.
  virtual int64_t NextPosition() = 0;
  virtual bool Write(int64_t position, const void* bytes, int64_t length) = 0;
};

class IBackingStorage : public base::IReferenceCount {
 public:
  virtual void UpdateLock(int32_t kind, bool on) = 0;
  virtual base::RefPtr<IStorageRecordSource> OpenRecordSource(int32_t selector) = 0;
  virtual bool GetBandSizes(int32_t* columnBandWidth, int32_t* rowBandHeight) = 0;
  virtual base::RefPtr<IStorageBlockStream> OpenBlockStream(EBlockFamily family,
                                                            int32_t streamId) = 0;
  virtual int32_t GetStringBlockSize() = 0;
  virtual base::RefPtr<IStorageControlStream> OpenControlStream(int32_t mode) = 0;
  virtual base::RefPtr<IStorageDataStream> OpenDataStream(EBlockFamily family, int32_t mode) = 0;
};

inline constexpr int32_t kBackgroundMode = 1;
inline constexpr int32_t kFullWriteMode = 2;

}  // namespace sheet::storage
