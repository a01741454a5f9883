// CMemoryBackingStorage: an IBackingStorage in memory, for tests and tools.
//
// It keeps five byte streams: the content (control: magic, version, flags word, the two band
// sizes, then record frames), the journal (magic, version, frames of the background writer's
// records) and the cell, row-property and string data (entries of an int32 length and the
// bytes). A full write (mode 2) goes to a pending copy of the content and data
// with an empty journal, which the reset of its control stream starts empty again; Commit makes
// it the stored state at once (a full write holds every change the journal held), Discard drops
// it. A load of the content (record source 0) while a full write is pending makes that write
// stale: the loaded document reads its blocks later, at the positions it loaded, so Commit
// refuses it (ECommitStatus::Stale) until a new full write starts afresh. The background writer
// (mode 1) writes at once: its records reach the journal when its control stream is released (the
// stored one, and a pending one too), its bytes the stored data. Block streams 0 and 1 read the
// stored data; record source 0 is the content, 1 the journal.
//
// Its own operations and those of its streams take its mutex: the host may commit while the
// memory handler's writer thread writes.
//
// Faults: writes that fail after a number of good ones, reads cut short, a refused commit, a
// crash (pending writes lost). The stored bytes can be read and damaged directly.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "storage/backing/backing_storage.h"

namespace sheet::storage {

enum class EStorageStream : int32_t {
  Control = 0,
  Journal = 1,
  Cells = 2,
  RowProperties = 3,
  Strings = 4
};
inline constexpr int32_t kStorageStreamCount = 5;
inline constexpr int32_t kControlMagic = 0x32534353;  // "SCS2"
inline constexpr int32_t kJournalMagic = 0x4A534353;  // "SCSJ"
inline constexpr int32_t kStoredVersion = 2;

enum class ECommitStatus {
  Committed,  // the pending full write is the stored state (or nothing was pending)
  Refused,    // the storage failed to commit (a fault)
  Stale,      // the content was loaded since the full write began
};

class CMemoryBackingStorage final : public base::CReferenceCountImpl<IBackingStorage> {
 public:
  using Bytes = std::vector<unsigned char>;

  void UpdateLock(int32_t kind, bool on) override;
  base::RefPtr<IStorageRecordSource> OpenRecordSource(int32_t selector) override;
  bool GetBandSizes(int32_t* columnBandWidth, int32_t* rowBandHeight) override;
  base::RefPtr<IStorageBlockStream> OpenBlockStream(EBlockFamily family, int32_t streamId) override;
  int32_t GetStringBlockSize() override { return 16000; }
  base::RefPtr<IStorageControlStream> OpenControlStream(int32_t mode) override;
  base::RefPtr<IStorageDataStream> OpenDataStream(EBlockFamily family, int32_t mode) override;

  // ---- the host's side
  // Makes a full write the stored state; false (nothing changes) when refused, and then
  // LastCommitStatus says why.
  bool Commit();
  ECommitStatus LastCommitStatus() const { return lastCommit_; }
  void Discard();

  // ---- faults
  // The next `goodWrites` writes succeed, every one after fails (nullopt: none fails).
  void FailWritesAfter(std::optional<int64_t> goodWrites) { writesLeft_ = goodWrites; }
  // Every read returns `missing` bytes fewer than asked (at least 0); with `reads`, only that
  // many, after `whole` more whole ones, and every one after them is whole again.
  void ShortenReads(int64_t missing, std::optional<int64_t> reads = std::nullopt,
                    int64_t whole = 0) {
    shortRead_ = missing;
    shortReadsLeft_ = reads;
    wholeReadsFirst_ = whole;
  }
  void FailCommit(bool fail) { failCommit_ = fail; }
  // The process dies: pending writes are lost.
  void Crash() { Discard(); }

  // ---- inspection
  const Bytes& Committed(EStorageStream stream) const { return committed_[Index(stream)]; }
  Bytes& MutableCommitted(EStorageStream stream) { return committed_[Index(stream)]; }
  const std::vector<std::pair<int32_t, bool>>& LockCalls() const { return lockCalls_; }
  int64_t ReadCount() const { return reads_; }
  int64_t StreamOpenCount() const { return opens_; }

  // ---- for the stream objects
  std::unique_lock<std::recursive_mutex> Guard() { return std::unique_lock(mutex_); }
  static size_t Index(EStorageStream stream) { return static_cast<size_t>(stream); }
  static EStorageStream DataStream(EBlockFamily family);
  bool TakeWrite();
  int64_t CutRead(int64_t size) {
    ++reads_;
    if (shortReadsLeft_) {
      if (wholeReadsFirst_ > 0) {
        --wholeReadsFirst_;
        return size;
      }
      if (*shortReadsLeft_ <= 0) return size;
      --*shortReadsLeft_;
    }
    return std::max<int64_t>(0, size - shortRead_);
  }
  using Streams = std::array<Bytes, kStorageStreamCount>;
  Streams& Stored() { return committed_; }
  // The pending full write, started empty by its first stream.
  Streams& PendingWrite();
  std::optional<Streams>& Pending() { return pending_; }
  // Drops the pending full write; the next one starts afresh.
  void DropPending();

 private:
  std::recursive_mutex mutex_;
  Streams committed_;
  std::optional<Streams> pending_;
  bool pendingStale_ = false;  // the content was loaded since pending_ began
  ECommitStatus lastCommit_ = ECommitStatus::Committed;
  std::optional<int64_t> writesLeft_;
  int64_t shortRead_ = 0;
  std::optional<int64_t> shortReadsLeft_;  // none: every read is cut short
  int64_t wholeReadsFirst_ = 0;
  bool failCommit_ = false;
  std::vector<std::pair<int32_t, bool>> lockCalls_;
  int64_t reads_ = 0;
  int64_t opens_ = 0;
};

}  // namespace sheet::storage
