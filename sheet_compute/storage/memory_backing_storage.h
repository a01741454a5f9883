// CMemoryBackingStorage: an IBackingStorage in memory, for tests and tools, with fault injection:
// a write that fails after a number of good ones, reads cut short by a number of bytes, and a
// crash (pending writes lost, as if the process died between write and commit). Direct access to
// the committed bytes lets tests damage a store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/backing_storage.h"

namespace sheet::storage {

class CMemoryBackingStorage final : public base::CReferenceCountImpl<IBackingStorage> {
 public:
  using Bytes = std::vector<unsigned char>;

  void UpdateLock(int32_t kind, bool on) override;
  int64_t GetSize(EStorageStream stream) override;
  int64_t Read(EStorageStream stream, int64_t position, void* buffer, int64_t size) override;
  int64_t NextPosition(EStorageStream stream) override;
  bool Write(EStorageStream stream, int64_t position, const void* bytes, int64_t size) override;
  bool Truncate(EStorageStream stream) override;
  bool Commit() override;
  void Discard() override;

  // ---- faults
  // The next `goodWrites` writes succeed, every one after fails (nullopt: none fails).
  void FailWritesAfter(std::optional<int64_t> goodWrites) { writesLeft_ = goodWrites; }
  // Every read returns `missing` bytes fewer than asked (at least 0).
  void ShortenReads(int64_t missing) { shortRead_ = missing; }
  void FailCommit(bool fail) { failCommit_ = fail; }
  // The process dies: pending writes are lost.
  void Crash() { Discard(); }

  // ---- inspection
  const Bytes& Committed(EStorageStream stream) const { return committed_[Index(stream)]; }
  Bytes& MutableCommitted(EStorageStream stream) { return committed_[Index(stream)]; }
  bool HasPending() const;
  int32_t LockDepth(int32_t kind) const { return kind == 0 ? contentLocks_ : updateLocks_; }
  int64_t ReadCount() const { return reads_; }

 private:
  static size_t Index(EStorageStream stream) { return static_cast<size_t>(stream); }
  Bytes& Pending(EStorageStream stream);

  std::array<Bytes, kStorageStreamCount> committed_;
  std::array<std::optional<Bytes>, kStorageStreamCount> pending_;
  std::optional<int64_t> writesLeft_;
  int64_t shortRead_ = 0;
  bool failCommit_ = false;
  int32_t contentLocks_ = 0;
  int32_t updateLocks_ = 0;
  int64_t reads_ = 0;
};

}  // namespace sheet::storage
