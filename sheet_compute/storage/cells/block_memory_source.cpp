/*
 * Gives a block its memory: fresh memory when it has no stored position or there is no storage,
 * otherwise its stored bytes, read aside, checked and then adopted. One lock covers loading and
 * settling. A block with a pending copy has two possible places, and a fingerprint of the bytes
 * decides between them. A short read leaves the block unmarked for another try, while a wrong size
 * or invalid records mark it damaged.
 */
#include "storage/cells/block_memory_source.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "storage/backing/backing_storage.h"
#include "storage/cells/cell_record.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {

// Static, so loads through different source objects also exclude each other.
std::mutex CBlockMemorySource::loadMutex_;

namespace {

EBlockFamily FamilyOf(const IStoreBlock& block) {
  return block.HoldsRowProperties() ? EBlockFamily::RowProperties : EBlockFamily::Cells;
}

}  // namespace

// A size of 20 is taken as two 8-byte words and four single bytes. Words are read in the machine's
// byte order, so fingerprints compare only between machines that share it.
uint64_t StoredBytesFingerprint(const unsigned char* bytes, int64_t size) {
  // 64-bit words mixed by multiplication and rotation, then the tail and the size.
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  uint64_t hash = 0xCBF29CE484222325ULL ^ static_cast<uint64_t>(size);
  int64_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word = 0;
    // Copying avoids an unaligned read, as `bytes` need not start on an 8-byte boundary.
    std::memcpy(&word, bytes + at, 8);
    hash = (hash ^ (word * kMultiplier)) * 0xFF51AFD7ED558CCDULL;
    hash = (hash << 29) | (hash >> 35);
  }
  for (; at < size; ++at) hash = (hash ^ bytes[at]) * 0x100000001B3ULL;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ULL;
  return hash ^ (hash >> 33);
}

bool CBlockMemorySource::TryMakeMemoryPresent(IStoreBlock& block, int32_t size) {
  BlockMemory& memory = block.Memory();
  if (memory.IsPresent()) return true;
  if (size <= 0) ThrowInternalError(u"Could not calculate block size");
  std::lock_guard lock(loadMutex_);
  // Another thread may have read it meanwhile.
  if (memory.IsPresent()) return true;
  // The position before the mark: a damaged block that lost its stored bytes has no position.
  const int32_t offset = block.StoredOffset();
  // Without this check, a damaged block that has no position would look like one never stored and
  // get fresh memory below.
  if (block.IsDamaged()) return false;
  if (offset < 0 || storage_ == nullptr) {
    BlockMemory fresh;
    if (!fresh.Allocate(allocationHeap_, static_cast<size_t>(size)))
      ThrowInternalError(u"Failed to allocate cell block memory");
    memory.Adopt(fresh);
    return true;
  }
  const auto damaged = [&block] {
    block.MarkDamaged();
    return false;
  };
  const EBlockFamily family = FamilyOf(block);
  // Filled and checked aside: no reader sees the bytes before they are whole and checked, and
  // memory that fails is freed without the block ever holding it.
  BlockMemory loaded;
  const StoredBytes found = ReadStoredBytes(block, offset, size, loaded);
  // A short count fails this read only: the bytes may well be whole next time.
  if (found.read == StoredRead::Short) return false;
  if (found.read == StoredRead::OtherSize) return damaged();
  const bool valid = StoredBytesValid(family, loaded.Query(), size);
  loaded.Notify();
  if (!valid) return damaged();
  memory.Adopt(loaded);
  return true;
}

// Tries the block's own position first, then the pending copy's offset in stream 0. Both reads use
// the same buffer, so after the second one the first bytes are gone.
CBlockMemorySource::StoredBytes CBlockMemorySource::ReadStoredBytes(IStoreBlock& block,
                                                                    int32_t offset, int32_t size,
                                                                    BlockMemory& into) {
  const EBlockFamily family = FamilyOf(block);
  const auto readAt = [&](int32_t stream, int32_t position) -> StoredBytes {
    base::RefPtr<IStorageBlockStream> from = storage_->OpenBlockStream(family, stream);
    if (!from) return {StoredRead::Short};
    if (from->GetStoredSize(position) != size) return {StoredRead::OtherSize};
    if (!into.IsPresent() && !into.Allocate(loadHeap_, static_cast<size_t>(size)))
      ThrowInternalError(u"Failed to allocate cell block memory");
    const int64_t read = from->Read(position, into.Query(), size);
    into.Notify();
    if (read != size) return {StoredRead::Short};
    return {StoredRead::Whole, position, stream};
  };
  const PendingCopy copy = block.GetPendingCopy();
  const auto isCopy = [&](const StoredBytes& found) {
    if (found.read != StoredRead::Whole) return false;
    const bool same = StoredBytesFingerprint(into.Query(), size) == copy.fingerprint;
    into.Notify();
    return same;
  };
  StoredBytes found = readAt(block.StorageStream(), offset);
  // A short read ends the search because it proves nothing about which place is right. A wrong
  // size or a different fingerprint leads on to the copy's place.
  if (copy.offset < 0 || found.read == StoredRead::Short || isCopy(found)) return found;
  found = readAt(0, copy.offset);
  // Both places were tried and neither holds the expected bytes, so this is reported like a wrong
  // size, which makes the callers mark the block damaged.
  if (found.read == StoredRead::Whole && !isCopy(found)) return {StoredRead::OtherSize};
  return found;
}

// Fixes the block's position without loading it: the bytes go into scratch memory and are dropped.
bool CBlockMemorySource::SettlePendingCopy(IStoreBlock& block, int32_t size) {
  std::lock_guard lock(loadMutex_);
  if (block.GetPendingCopy().offset < 0) return true;
  const int32_t offset = block.StoredOffset();
  // A block that is in memory, damaged or never stored needs no choice of place, so its pending
  // copy is simply cleared.
  if (!block.Memory().IsPresent() && !block.IsDamaged() && offset >= 0 && storage_ != nullptr) {
    BlockMemory scratch;
    const StoredBytes found = ReadStoredBytes(block, offset, size, scratch);
    // The pending copy is kept here, so a later call can decide again.
    if (found.read == StoredRead::Short) return false;
    if (found.read == StoredRead::OtherSize) {
      block.MarkDamaged();
    } else if (found.position != offset || found.stream != block.StorageStream()) {
      block.SetStoredOffset(found.position, found.stream);
    }
  }
  block.SetPendingCopy({});
  return true;
}

bool CBlockMemorySource::StoredBytesValid(EBlockFamily family, const unsigned char* bytes,
                                          int64_t size) const {
  // Row-property blocks pass unchecked, as do cell blocks when no record check is set.
  if (family != EBlockFamily::Cells || recordCheck_ == nullptr) return true;
  return recordCheck_->RecordsValid(bytes, size / static_cast<int64_t>(sizeof(CellRecord)));
}

// Short reads and damage both end in the same exception; callers that must tell failure without
// one use TryMakeMemoryPresent.
void CBlockMemorySource::MakeMemoryPresent(IStoreBlock& block, int32_t size) {
  if (block.Memory().IsPresent()) return;
  if (!TryMakeMemoryPresent(block, size))
    ThrowInternalError(u"Failed to load cell block into memory");
}

}  // namespace sheet::storage
