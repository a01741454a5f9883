// One block of the string heap: 16000 zero-filled bytes of slots (or, for a value too long for
// one block, a run of whole blocks in one piece of memory that the block table lists under each
// of its block numbers). Pinned by readers through its read count like a cell block.
#pragma once

#include <cstdint>

#include "base/reference_count.h"
#include "storage/common/cell_block.h"

namespace sheet::storage {

class CStringBlock final : public base::CReferenceCount, public CReadOnlyCount {
 public:
  static constexpr int32_t kSize = 16000;

  CStringBlock(int32_t firstNumber, int32_t blockCount)
      : firstNumber_(firstNumber), blockCount_(blockCount) {}

  BlockMemory& Memory() { return memory_; }
  // The first block number the block covers, and how many it covers (1 for a normal block).
  int32_t FirstNumber() const { return firstNumber_; }
  int32_t BlockCount() const { return blockCount_; }
  // Position of the bytes in the string data, -1 while never stored; the block stream holding
  // them; where the last full write put them (-1 between saves).
  int32_t StoredOffset() const { return storedOffset_; }
  int32_t StorageStream() const { return storageStream_; }
  int32_t WrittenOffset() const { return writtenOffset_; }
  void SetStoredOffset(int32_t offset, int32_t stream) {
    storedOffset_ = offset;
    storageStream_ = stream;
  }
  void SetWrittenOffset(int32_t offset) { writtenOffset_ = offset; }
  bool IsDirty() const { return dirty_; }
  void SetDirty(bool dirty) { dirty_ = dirty; }

 private:
  int32_t firstNumber_;
  int32_t blockCount_;
  int32_t storedOffset_ = -1;
  int32_t storageStream_ = 0;
  int32_t writtenOffset_ = -1;
  bool dirty_ = false;
  BlockMemory memory_;
};

}  // namespace sheet::storage
