// One block of the string heap: 16000 zero-filled bytes of slots (or, for a value too long for
// one block, a run of whole blocks in one piece of memory that the block table lists under each
// of its block numbers). Pinned by readers through its read count like a cell block.
#pragma once

#include <cstdint>

#include "base/reference_count.h"
#include "storage/cell_block.h"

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
  int32_t StoredOffset() const { return storedOffset_; }
  bool IsDirty() const { return dirty_; }
  void SetDirty(bool dirty) { dirty_ = dirty; }

 private:
  int32_t firstNumber_;
  int32_t blockCount_;
  int32_t storedOffset_ = -1;
  bool dirty_ = false;
  BlockMemory memory_;
};

}  // namespace sheet::storage
