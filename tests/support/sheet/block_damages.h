// Ways to damage one stored cell block in the committed cells stream of the in-memory backing
// storage, for tests of how the engine meets damaged blocks. The stream holds an int32 length
// before each block's bytes; `entry` is the offset of that length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "storage/backing/memory_backing_storage.h"
#include "storage/cells/cell_record.h"

namespace sheet::data_handler::testing {

struct BlockDamage {
  const char* name;
  std::function<void(storage::CMemoryBackingStorage::Bytes& cells, size_t entry)> apply;
};

// Truncated stream, a length 16 bytes short, a bad length word, and the block's record number
// `record` made a text of a string that does not exist.
inline std::vector<BlockDamage> BlockDamages(size_t record) {
  const size_t recordAt = 4 + record * sizeof(storage::CellRecord);
  return {
      {"truncated", [](auto& cells, size_t entry) { cells.resize(entry + 4 + 100); }},
      {"wrong length",
       [](auto& cells, size_t entry) {
         int32_t length = 0;
         std::memcpy(&length, cells.data() + entry, 4);
         length -= 16;
         std::memcpy(cells.data() + entry, &length, 4);
       }},
      {"bad header",
       [](auto& cells, size_t entry) {
         const int32_t length = -7;
         std::memcpy(cells.data() + entry, &length, 4);
       }},
      {"out-of-range record",
       [recordAt](auto& cells, size_t entry) {
         storage::CellRecord stored;
         std::memcpy(&stored, cells.data() + entry + recordAt, sizeof stored);
         stored.payload = 999;
         stored.control = (stored.control & ~uint64_t{0xFF}) | storage::KindText | 0x10;
         std::memcpy(cells.data() + entry + recordAt, &stored, sizeof stored);
       }},
  };
}

}  // namespace sheet::data_handler::testing
