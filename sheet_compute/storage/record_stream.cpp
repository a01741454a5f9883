/*
 * Turns stored records into length-prefixed frames and back. On writing, a frame is built whole in
 * memory and then appended at the stream's next position; the header has to go first, because the
 * reader takes the leading words for it. On reading, the whole stream is loaded, its header
 * checked, and each body handed to a record made for its kind. An error ends the reading, but
 * records read before it stay in the result, so callers must look at the error first.
 */
#include "storage/record_stream.h"

#include <spanstream>
#include <sstream>

namespace sheet::storage {

void CRecordSink::Append(const std::string& bytes) {
  if (!good_) return;
  const int64_t position = storage_.NextPosition(stream_);
  good_ = storage_.Write(stream_, position, bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string FrameHeader(const std::vector<int32_t>& words, bool& good) {
  std::stringbuf buffer;
  base::BinaryWriter writer(&buffer);
  for (int32_t word : words) writer.WriteInt32(word);
  good = good && writer.Good();
  return buffer.str();
}

// The body is saved to a buffer of its own first, because its length stands in front of it in the
// frame.
std::string FrameRecord(const IStorageData& record, bool& good) {
  std::stringbuf body;
  base::BinaryWriter bodyWriter(&body);
  const bool saved = record.Save(bodyWriter) == 0 && bodyWriter.Good();
  const std::string bytes = body.str();
  // A body of 10 bytes gives a frame of 18: four for the kind, four for the length, then the body.
  std::stringbuf frame;
  base::BinaryWriter writer(&frame);
  writer.WriteInt32(record.GetType());
  writer.WriteInt32(static_cast<int32_t>(bytes.size()));
  writer.Write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  good = good && saved && writer.Good() && bytes.size() <= INT32_MAX;
  return frame.str();
}

void CRecordSink::PutHeader(const std::vector<int32_t>& words) {
  Append(FrameHeader(words, good_));
}

// Framing runs before Append and may clear good_, in which case Append writes nothing and no
// half-saved record enters the stream.
void CRecordSink::Put(const IStorageData& record) { Append(FrameRecord(record, good_)); }

RecordStream ReadRecordStream(IBackingStorage& storage, EStorageStream stream, int32_t magic,
                              int32_t headerWords) {
  RecordStream result;
  const int64_t size = storage.GetSize(stream);
  if (size == 0) return result;
  if (size < 0 || size > kMaxRecordStreamSize) {
    result.error = u"Stored records too large";
    return result;
  }
  std::vector<char> bytes(static_cast<size_t>(size));
  if (storage.Read(stream, 0, bytes.data(), size) != size) {
    result.error = u"Stored records could not be read whole";
    return result;
  }
  std::spanbuf buffer(std::span<char>(bytes.data(), bytes.size()), std::ios_base::in);
  base::BinaryReader reader(&buffer);
  result.header.assign(static_cast<size_t>(headerWords), 0);
  for (int32_t& word : result.header) reader.ReadInt32(&word);
  if (!reader.Good() || result.header.empty() || result.header[0] != magic) {
    result.error = u"Stored records have no valid header";
    return result;
  }
  while (buffer.in_avail() > 0) {
    int32_t kind = 0, length = 0;
    reader.ReadInt32(&kind);
    reader.ReadInt32(&length);
    // The length is checked against what is left before the body is touched, so the pointer and
    // span below stay inside `bytes`.
    if (!reader.Good() || length < 0 || length > buffer.in_avail()) {
      result.error = u"Stored record frame damaged";
      return result;
    }
    // With 100 bytes in all and 60 still unread, the body starts at offset 40.
    const char* body = bytes.data() + (size - buffer.in_avail());
    // The outer buffer moves past the body before the kind is looked up, so skipping an unknown
    // kind lands on the next frame.
    buffer.pubseekoff(length, std::ios_base::cur, std::ios_base::in);
    base::RefPtr<IStorageData> record = CLoadHelper::Create(kind);
    if (!record) continue;
    // The record reads from a buffer holding only its own body, so a wrong Load cannot run into
    // the next frame.
    std::spanbuf bodyBuffer(std::span<char>(const_cast<char*>(body), static_cast<size_t>(length)),
                            std::ios_base::in);
    base::BinaryReader bodyReader(&bodyBuffer);
    if (record->Load(bodyReader, length) != 0 || !bodyReader.Good() || bodyBuffer.in_avail() != 0) {
      result.error = u"Stored record damaged";
      return result;
    }
    result.records.push_back(std::move(record));
  }
  return result;
}

}  // namespace sheet::storage
