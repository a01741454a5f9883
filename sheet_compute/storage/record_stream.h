// Framing of stored records in a backing-storage stream: a header of int32 words, then one frame
// per record: int32 kind, int32 body length, body (storage_records.h).
//
// CRecordSink appends frames to a stream's pending state; its failure is sticky (Good()).
// FrameHeader and FrameRecord give the same bytes for callers that gather frames and write them
// at once.
// ReadRecordStream reads a stream's committed bytes and checks every frame before use: a header,
// kind, length or body that does not fit what is there, or a body that its record does not read
// exactly, refuses the whole stream with a message. Unknown kinds are skipped by their length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/backing_storage.h"
#include "storage/storage_records.h"

namespace sheet::storage {

inline constexpr int32_t kControlMagic = 0x31534353;  // "SCS1"
inline constexpr int32_t kJournalMagic = 0x4A534353;  // "SCSJ"
// Refuses streams larger than this on reading.
inline constexpr int64_t kMaxRecordStreamSize = int64_t{1} << 30;

// The bytes of a header and of one framed record. `good` turns false when a body could not be
// written whole (it is never set back to true).
std::string FrameHeader(const std::vector<int32_t>& words, bool& good);
std::string FrameRecord(const IStorageData& record, bool& good);

class CRecordSink {
 public:
  CRecordSink(IBackingStorage& storage, EStorageStream stream)
      : storage_(storage), stream_(stream) {}
  void PutHeader(const std::vector<int32_t>& words);
  void Put(const IStorageData& record);
  bool Good() const { return good_; }

 private:
  void Append(const std::string& bytes);

  IBackingStorage& storage_;
  EStorageStream stream_;
  bool good_ = true;
};

struct RecordStream {
  std::vector<int32_t> header;
  std::vector<base::RefPtr<IStorageData>> records;
  std::u16string error;  // empty when the stream was read whole
};

// `headerWords` words, the first of which must be `magic`. An empty stream is an empty document
// (no header, no records, no error).
RecordStream ReadRecordStream(IBackingStorage& storage, EStorageStream stream, int32_t magic,
                              int32_t headerWords);

}  // namespace sheet::storage
