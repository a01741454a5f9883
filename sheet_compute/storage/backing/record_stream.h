// Framing of stored records in a byte stream: one frame per record, int32 kind, int32 body
// length, body (storage_records.h). The in-memory storage keeps its record streams this way.
//
// FrameRecord gives the bytes of one frame. CRecordFrames reads frames one after another and
// checks each before use: a kind or length that does not fit what is there, or a body that its
// record does not read exactly, is Damaged. Frames of kinds CLoadHelper does not make are skipped
// by their length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/backing/backing_storage.h"
#include "storage/backing/storage_records.h"

namespace sheet::storage {

// `good` turns false when a body could not be written whole (it is never set back to true).
std::string FrameRecord(const IStorageData& record, bool& good);

class CRecordFrames {
 public:
  // Frames from `start` to the end of `bytes`.
  CRecordFrames(std::vector<char> bytes, size_t start) : bytes_(std::move(bytes)), at_(start) {}
  IStorageRecordSource::ENext Next(base::RefPtr<IStorageData>& record);

 private:
  std::vector<char> bytes_;
  size_t at_;
};

}  // namespace sheet::storage
