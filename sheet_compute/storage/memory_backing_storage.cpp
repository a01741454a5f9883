/*
 * Keeps two layers per stream: committed bytes and an optional pending copy. Write and Truncate
 * change the pending copy, Commit moves it over the committed bytes, and Discard drops it. Read
 * and GetSize see committed bytes alone, while NextPosition prefers the pending size, so an append
 * can follow uncommitted data.
 */
#include "storage/memory_backing_storage.h"

#include <algorithm>
#include <cstring>

namespace sheet::storage {

namespace {
// Refuses writes that would make a stream larger than this (a guard for a wild position).
constexpr int64_t kMaxStreamSize = int64_t{1} << 32;
}  // namespace

void CMemoryBackingStorage::UpdateLock(int32_t kind, bool on) {
  int32_t& depth = kind == 0 ? contentLocks_ : updateLocks_;
  depth += on ? 1 : -1;
}

int64_t CMemoryBackingStorage::GetSize(EStorageStream stream) {
  return static_cast<int64_t>(committed_[Index(stream)].size());
}

int64_t CMemoryBackingStorage::Read(EStorageStream stream, int64_t position, void* buffer,
                                    int64_t size) {
  ++reads_;
  const Bytes& bytes = committed_[Index(stream)];
  const auto total = static_cast<int64_t>(bytes.size());
  if (position < 0 || size < 0 || position > total || buffer == nullptr) return 0;
  // With 10 committed bytes, position 6, size 8 and shortRead_ 1, min(8, 4) - 1 gives 3 bytes.
  const int64_t n = std::max<int64_t>(0, std::min(size, total - position) - shortRead_);
  if (n > 0) std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(n));
  return n;
}

CMemoryBackingStorage::Bytes& CMemoryBackingStorage::Pending(EStorageStream stream) {
  std::optional<Bytes>& pending = pending_[Index(stream)];
  // The first change copies the committed bytes, so a partial write keeps the bytes around it.
  if (!pending) pending = committed_[Index(stream)];
  return *pending;
}

int64_t CMemoryBackingStorage::NextPosition(EStorageStream stream) {
  const std::optional<Bytes>& pending = pending_[Index(stream)];
  return static_cast<int64_t>(pending ? pending->size() : committed_[Index(stream)].size());
}

bool CMemoryBackingStorage::Write(EStorageStream stream, int64_t position, const void* bytes,
                                  int64_t size) {
  if (writesLeft_) {
    if (*writesLeft_ <= 0) return false;
    --*writesLeft_;
  }
  if (position < 0 || size < 0 || position + size > kMaxStreamSize) return false;
  if (size > 0 && bytes == nullptr) return false;
  Bytes& target = Pending(stream);
  const auto end = static_cast<size_t>(position + size);
  // Grows but never shrinks: 2 bytes written at position 6 of a 4-byte stream make it 8 long, with
  // bytes 4 and 5 zero.
  if (target.size() < end) target.resize(end, 0);
  if (size > 0) std::memcpy(target.data() + position, bytes, static_cast<size_t>(size));
  return true;
}

bool CMemoryBackingStorage::Truncate(EStorageStream stream) {
  // An empty pending copy differs from none: Commit then empties the stream.
  Pending(stream).clear();
  return true;
}

bool CMemoryBackingStorage::Commit() {
  // A failed commit leaves the pending copies, so the caller can retry or discard.
  if (failCommit_) return false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]) committed_[i] = std::move(*pending_[i]);
    // A moved-from optional still holds a value; without the reset, Pending would hand out that
    // leftover instead of a fresh copy.
    pending_[i].reset();
  }
  return true;
}

void CMemoryBackingStorage::Discard() {
  for (std::optional<Bytes>& pending : pending_) pending.reset();
}

bool CMemoryBackingStorage::HasPending() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const auto& p) { return p.has_value(); });
}

}  // namespace sheet::storage
