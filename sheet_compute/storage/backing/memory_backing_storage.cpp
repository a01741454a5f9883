/*
 * Keeps stored content as byte vectors and hands out small stream objects that read or append to
 * them. Full-write streams fill a pending set of vectors that Commit moves over the stored set in
 * one step, while background streams change the stored set directly. The block, control and data
 * streams hold a plain reference to the storage, so it must outlive them; a record source works on
 * its own copy of the bytes. Stream methods lock the storage and then call helpers that lock it
 * again, which is why the mutex has to be recursive.
 */
#include "storage/backing/memory_backing_storage.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "storage/backing/record_stream.h"

namespace sheet::storage {
namespace {

// Refuses writes that would make a stream larger than this (a guard for a wild position).
constexpr int64_t kMaxStreamSize = int64_t{1} << 32;
// magic, version, flags, column-band width, row-band height
constexpr size_t kControlHeader = 20;

// Overwrites in place without a bounds check: the vector must already hold at + 4 bytes. memcpy
// keeps the host's byte order and needs no alignment.
void PutInt32(CMemoryBackingStorage::Bytes& bytes, size_t at, int32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

// The pending content's header, made with defaults when missing.
CMemoryBackingStorage::Bytes& ControlHeader(CMemoryBackingStorage::Bytes& control) {
  // Built only while the stream is empty, so flags, band sizes and records may arrive in whichever
  // order, and a later call keeps what an earlier one set.
  if (control.empty()) {
    control.resize(kControlHeader, 0);
    PutInt32(control, 0, kControlMagic);
    PutInt32(control, 4, kStoredVersion);
    // Band sizes 1 and 1000 are also what GetBandSizes answers for empty content; keep the two
    // places equal.
    PutInt32(control, 12, 1);
    PutInt32(control, 16, 1000);
  }
  return control;
}

void AppendInt32(CMemoryBackingStorage::Bytes& bytes, int32_t value) {
  unsigned char raw[4];
  std::memcpy(raw, &value, 4);
  bytes.insert(bytes.end(), raw, raw + 4);
}

// No bounds check here: callers first make sure that at + 4 bytes exist.
int32_t ReadInt32(const CMemoryBackingStorage::Bytes& bytes, size_t at) {
  int32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

class CRecordSource final : public base::CReferenceCountImpl<IStorageRecordSource> {
 public:
  // An empty stream is valid and holds no records: reading starts at 0, flags are 0 and Next
  // answers End. A stream with some bytes but less than its header, such as 12 bytes where 20 are
  // needed, is damaged.
  CRecordSource(const CMemoryBackingStorage::Bytes& bytes, bool hasFlags)
      : frames_(std::vector<char>(bytes.begin(), bytes.end()),
                bytes.empty() ? 0 : (hasFlags ? kControlHeader : 8)),
        damaged_(!bytes.empty() && bytes.size() < (hasFlags ? kControlHeader : 8u)),
        flags_(hasFlags && !damaged_ && !bytes.empty() ? ReadInt32(bytes, 8) : 0) {}
  bool ReadFlags(int32_t* flags) override {
    if (flags != nullptr) *flags = flags_;
    return !damaged_;
  }
  ENext Next(base::RefPtr<IStorageData>& record) override {
    // Needed because frames_ would start beyond the end of a short stream and report a normal End.
    if (damaged_) return ENext::Damaged;
    return frames_.Next(record);
  }

 private:
  CRecordFrames frames_;
  // Must stay declared before flags_, whose initializer reads it.
  bool damaged_;
  int32_t flags_;
};

class CBlockStream final : public base::CReferenceCountImpl<IStorageBlockStream> {
 public:
  CBlockStream(CMemoryBackingStorage& owner, EStorageStream stream)
      : owner_(owner), stream_(stream) {}
  int64_t GetStoredSize(int64_t position) override {
    auto guard = owner_.Guard();
    const auto& bytes = owner_.Committed(stream_);
    // The 4-byte length must fit at the position: in a 10-byte stream the last acceptable one is
    // 6. The subtraction is signed, so a stream under 4 bytes refuses every position instead of
    // wrapping around.
    if (position < 0 || position > static_cast<int64_t>(bytes.size()) - 4) return -1;
    // A length running past the end of the stream (a stream cut short) claims bytes that are
    // not there: nothing whole is stored.
    const int64_t length = ReadInt32(bytes, static_cast<size_t>(position));
    // In a 10-byte stream an entry at 0 has 6 bytes after its length, so a length of 7 gives -1.
    return length > static_cast<int64_t>(bytes.size()) - position - 4 ? -1 : length;
  }
  int64_t Read(int64_t position, void* buffer, int64_t size) override {
    auto guard = owner_.Guard();
    const int64_t stored = GetStoredSize(position);
    // Called before the argument checks, so a refused read also counts in ReadCount and uses up
    // one of the planned short or whole reads.
    const int64_t asked = owner_.CutRead(size);
    if (stored < 0 || buffer == nullptr || size < 0) return 0;
    const auto& bytes = owner_.Committed(stream_);
    const int64_t there = static_cast<int64_t>(bytes.size()) - position - 4;
    // With 60 bytes stored, 60 asked and reads shortened by 10, the result is 50; asking for 100
    // gives min(90, 60) = 60.
    const int64_t n = std::max<int64_t>(0, std::min({asked, stored, there}));
    if (n > 0) std::memcpy(buffer, bytes.data() + position + 4, static_cast<size_t>(n));
    return n;
  }

 private:
  CMemoryBackingStorage& owner_;
  EStorageStream stream_;
};

// Mode 2 writes the pending content; mode 1 gathers the journal records of one pass and appends
// them when released.
class CControlStream final : public base::CReferenceCountImpl<IStorageControlStream> {
 public:
  CControlStream(CMemoryBackingStorage& owner, int32_t mode) : owner_(owner), mode_(mode) {}
  // The records of a pass reach the journal together, and only here: until the stream is released
  // a load does not see them.
  ~CControlStream() override {
    auto guard = owner_.Guard();
    if (mode_ != kBackgroundMode || frames_.empty()) return;
    const auto append = [&](CMemoryBackingStorage::Bytes& journal) {
      // The first records bring the 8-byte header that OpenRecordSource checks.
      if (journal.empty()) {
        AppendInt32(journal, kJournalMagic);
        AppendInt32(journal, kStoredVersion);
      }
      journal.insert(journal.end(), frames_.begin(), frames_.end());
    };
    // Commit replaces the stored journal with the pending one, so the records go to both;
    // otherwise those written during a full write would be lost at its commit.
    append(owner_.Stored()[CMemoryBackingStorage::Index(EStorageStream::Journal)]);
    if (owner_.Pending())
      append((*owner_.Pending())[CMemoryBackingStorage::Index(EStorageStream::Journal)]);
  }
  bool WriteHeader(int32_t word) override {
    auto guard = owner_.Guard();
    // TakeWrite stands last so that a call in the wrong mode does not use up a good write.
    if (mode_ != kFullWriteMode || !owner_.TakeWrite()) return false;
    PutInt32(ControlHeader(Control()), 8, word);
    return true;
  }
  // A full write's reset starts the whole pending copy empty: the content, the data written
  // for it and the journal records gathered since (the full write holds their changes).
  bool Reset() override {
    auto guard = owner_.Guard();
    // In background mode this is all that is dropped; the stored journal keeps its records.
    frames_.clear();
    if (mode_ == kFullWriteMode) owner_.DropPending();
    return true;
  }
  bool Put(const IStorageData& record) override {
    auto guard = owner_.Guard();
    // The write is counted before framing, so a record that cannot be framed still uses one up. A
    // failure on either step leaves the stream unchanged.
    if (!owner_.TakeWrite()) return false;
    bool good = true;
    const std::string frame = FrameRecord(record, good);
    if (!good) return false;
    if (mode_ == kBackgroundMode) {
      frames_.insert(frames_.end(), frame.begin(), frame.end());
    } else {
      auto& control = ControlHeader(Control());
      control.insert(control.end(), frame.begin(), frame.end());
    }
    return true;
  }

 private:
  CMemoryBackingStorage::Bytes& Control() {
    return owner_.PendingWrite()[CMemoryBackingStorage::Index(EStorageStream::Control)];
  }

  CMemoryBackingStorage& owner_;
  int32_t mode_;
  CMemoryBackingStorage::Bytes frames_;
};

class CDataStream final : public base::CReferenceCountImpl<IStorageDataStream> {
 public:
  CDataStream(CMemoryBackingStorage& owner, EStorageStream stream, int32_t mode)
      : owner_(owner), stream_(stream), mode_(mode) {}
  // The band sizes of the cell data go to the content's header.
  bool WriteHeader(int32_t first, int32_t second) override {
    // The sizes land in the pending content header at offsets 12 and 16. A later Reset of the
    // control stream drops them with the pending copy, so the reset has to come first.
    auto guard = owner_.Guard();
    if (mode_ != kFullWriteMode || stream_ != EStorageStream::Cells || !owner_.TakeWrite())
      return false;
    auto& control =
        ControlHeader(owner_.PendingWrite()[CMemoryBackingStorage::Index(EStorageStream::Control)]);
    PutInt32(control, 12, first);
    PutInt32(control, 16, second);
    return true;
  }
  int64_t NextPosition() override {
    auto guard = owner_.Guard();
    return static_cast<int64_t>(Bytes().size());
  }
  bool Write(int64_t position, const void* data, int64_t length) override {
    auto guard = owner_.Guard();
    if (!owner_.TakeWrite()) return false;
    // Streams only grow at the end, so the caller must pass the current NextPosition. A 6-byte
    // entry written at 0 takes 10 bytes with its length, and the next one belongs at 10.
    if (position != NextPosition() || length < 0 || length > INT32_MAX ||
        position + 4 + length > kMaxStreamSize || (length > 0 && data == nullptr))
      return false;
    auto& bytes = Bytes();
    AppendInt32(bytes, static_cast<int32_t>(length));
    const auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + length);
    return true;
  }

 private:
  // Looked up on each use and not kept, because Reset, Commit and Discard destroy the pending
  // vectors that a kept reference would point into.
  CMemoryBackingStorage::Bytes& Bytes() {
    auto& streams = mode_ == kFullWriteMode ? owner_.PendingWrite() : owner_.Stored();
    return streams[CMemoryBackingStorage::Index(stream_)];
  }

  CMemoryBackingStorage& owner_;
  EStorageStream stream_;
  int32_t mode_;
};

}  // namespace

EStorageStream CMemoryBackingStorage::DataStream(EBlockFamily family) {
  switch (family) {
    case EBlockFamily::Cells:
      return EStorageStream::Cells;
    case EBlockFamily::RowProperties:
      return EStorageStream::RowProperties;
    case EBlockFamily::Strings:
      break;
  }
  return EStorageStream::Strings;
}

void CMemoryBackingStorage::UpdateLock(int32_t kind, bool on) {
  auto guard = Guard();
  // The call is only logged for LockCalls; it blocks nobody.
  lockCalls_.emplace_back(kind, on);
}

bool CMemoryBackingStorage::TakeWrite() {
  auto guard = Guard();
  // With no limit set, every write passes. With a limit of 2, two calls answer true, and all later
  // ones false as the counter stays at 0.
  if (!writesLeft_) return true;
  if (*writesLeft_ <= 0) return false;
  --*writesLeft_;
  return true;
}

CMemoryBackingStorage::Streams& CMemoryBackingStorage::PendingWrite() {
  auto guard = Guard();
  if (!pending_) pending_.emplace();
  return *pending_;
}

void CMemoryBackingStorage::DropPending() {
  auto guard = Guard();
  pending_.reset();
  // The mark belongs to the dropped copy; left set, it would make Commit refuse the next full
  // write too.
  pendingStale_ = false;
}

base::RefPtr<IStorageRecordSource> CMemoryBackingStorage::OpenRecordSource(int32_t selector) {
  auto guard = Guard();
  if (selector != 0 && selector != 1) return nullptr;
  ++opens_;
  // Only a load of the content marks the write stale; opening the journal does not.
  if (selector == 0 && pending_) pendingStale_ = true;
  const Bytes& bytes =
      committed_[Index(selector == 0 ? EStorageStream::Control : EStorageStream::Journal)];
  auto source = base::MakeRef<CRecordSource>(bytes, selector == 0);
  const int32_t magic = selector == 0 ? kControlMagic : kJournalMagic;
  // Empty content is no error. The size test must come before the reads of magic and version, and
  // the one-byte stream returned on a mismatch is shorter than either header, which makes
  // CRecordSource report damage.
  if (!bytes.empty() &&
      (bytes.size() < 8 || ReadInt32(bytes, 0) != magic || ReadInt32(bytes, 4) != kStoredVersion))
    return base::MakeRef<CRecordSource>(Bytes{0}, selector == 0);  // reads as damaged
  return source;
}

bool CMemoryBackingStorage::GetBandSizes(int32_t* columnBandWidth, int32_t* rowBandHeight) {
  auto guard = Guard();
  const Bytes& control = committed_[Index(EStorageStream::Control)];
  int32_t width = 1, height = 1000;
  if (!control.empty()) {
    // Returns before the outputs are assigned, so the caller's values stay as they were.
    if (control.size() < kControlHeader) return false;
    width = ReadInt32(control, 12);
    height = ReadInt32(control, 16);
  }
  if (columnBandWidth != nullptr) *columnBandWidth = width;
  if (rowBandHeight != nullptr) *rowBandHeight = height;
  return true;
}

base::RefPtr<IStorageBlockStream> CMemoryBackingStorage::OpenBlockStream(EBlockFamily family,
                                                                         int32_t streamId) {
  auto guard = Guard();
  if (streamId != 0 && streamId != 1) return nullptr;
  ++opens_;
  return base::MakeRef<CBlockStream>(*this, DataStream(family));
}

base::RefPtr<IStorageControlStream> CMemoryBackingStorage::OpenControlStream(int32_t mode) {
  auto guard = Guard();
  if (mode != kBackgroundMode && mode != kFullWriteMode) return nullptr;
  ++opens_;
  return base::MakeRef<CControlStream>(*this, mode);
}

base::RefPtr<IStorageDataStream> CMemoryBackingStorage::OpenDataStream(EBlockFamily family,
                                                                       int32_t mode) {
  auto guard = Guard();
  if (mode != kBackgroundMode && mode != kFullWriteMode) return nullptr;
  ++opens_;
  return base::MakeRef<CDataStream>(*this, DataStream(family), mode);
}

bool CMemoryBackingStorage::Commit() {
  auto guard = Guard();
  // A planned failure takes precedence over staleness. Either way the pending copy stays, and a
  // stale one is refused again until Reset or Discard drops it.
  lastCommit_ = failCommit_                 ? ECommitStatus::Refused
                : pending_ && pendingStale_ ? ECommitStatus::Stale
                                            : ECommitStatus::Committed;
  if (lastCommit_ != ECommitStatus::Committed) return false;
  if (!pending_) return true;
  Bytes& journal = (*pending_)[Index(EStorageStream::Journal)];
  // Gives the new journal a valid header even without records; one that already has background
  // records got its header with them.
  if (journal.empty()) {
    AppendInt32(journal, kJournalMagic);
    AppendInt32(journal, kStoredVersion);
  }
  // All five streams are replaced, so one the full write never touched becomes empty.
  committed_ = std::move(*pending_);
  // A moved-from optional still holds a value; without this the next Commit would store the
  // emptied vectors.
  DropPending();
  return true;
}

void CMemoryBackingStorage::Discard() { DropPending(); }

}  // namespace sheet::storage
