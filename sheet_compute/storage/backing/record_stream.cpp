/*
 * Converts between records and length-prefixed frames, using each record's own Save and Load for
 * the body.
 */
#include "storage/backing/record_stream.h"

#include <cstring>
#include <spanstream>
#include <sstream>

namespace sheet::storage {

std::string FrameRecord(const IStorageData& record, bool& good) {
  // The body is saved to its own buffer because its length has to be written ahead of it.
  std::stringbuf body;
  base::BinaryWriter bodyWriter(&body);
  const bool saved = record.Save(bodyWriter) == 0 && bodyWriter.Good();
  const std::string bytes = body.str();
  std::stringbuf frame;
  base::BinaryWriter writer(&frame);
  writer.WriteInt32(record.GetType());
  writer.WriteInt32(static_cast<int32_t>(bytes.size()));
  writer.Write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  good = good && saved && writer.Good() && bytes.size() <= INT32_MAX;
  return frame.str();
}

IStorageRecordSource::ENext CRecordFrames::Next(base::RefPtr<IStorageData>& record) {
  using ENext = IStorageRecordSource::ENext;
  record.reset();
  while (at_ < bytes_.size()) {
    if (bytes_.size() - at_ < 8) return ENext::Damaged;
    int32_t kind = 0, length = 0;
    std::memcpy(&kind, bytes_.data() + at_, 4);
    std::memcpy(&length, bytes_.data() + at_ + 4, 4);
    at_ += 8;
    // The sign is tested before the cast, which would turn -1 into a huge size.
    if (length < 0 || static_cast<size_t>(length) > bytes_.size() - at_) return ENext::Damaged;
    char* body = bytes_.data() + at_;
    // Moves past the body before the kind is looked up, so a skipped kind resumes at the next
    // frame: from 0, a 12-byte body leads to 20.
    at_ += static_cast<size_t>(length);
    base::RefPtr<IStorageData> made = CLoadHelper::Create(kind);
    if (!made) continue;
    std::spanbuf buffer(std::span<char>(body, static_cast<size_t>(length)), std::ios_base::in);
    base::BinaryReader reader(&buffer);
    // Bytes left over are damage too: a 17-byte body for a 16-byte record is refused.
    if (made->Load(reader, length) != 0 || !reader.Good() || buffer.in_avail() != 0)
      return ENext::Damaged;
    record = std::move(made);
    return ENext::Record;
  }
  return ENext::End;
}

}  // namespace sheet::storage
