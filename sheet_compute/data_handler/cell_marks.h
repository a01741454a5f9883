// CCellMarks: a set of cells for walks that touch very many cells once each.
//
// Cells are kept as bits, one 64-bit word per run of 64 rows of one column, and the word of the
// last lookup is kept at hand. A walk along formula references mostly stays within a column or
// a few, so most lookups cost no hashing, and the index stays small enough (one entry per 64
// cells) to sit in the caches where a hashed set of the cells themselves would not.
// Not thread-safe; owned by one thread.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <vector>

#include "data_handler/cell_address_hash.h"

namespace sheet::data_handler {

class CCellMarks {
 public:
  // Marks the cell; true when it was not marked before.
  bool Insert(const CellAddress& cell) {
    uint64_t& word = Word(cell, true);
    const uint64_t bit = BitOf(cell);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }
  bool Contains(const CellAddress& cell) {
    const uint64_t* word = &Word(cell, false);
    return word != &none_ && (*word & BitOf(cell)) != 0;
  }
  template <class It>
  void InsertAll(It first, It last) {
    for (; first != last; ++first) Insert(*first);
  }
  // Unmarks every cell. Memory that an unusually large walk took is given back.
  void Clear() {
    if (words_.capacity() > kKeptWords) {
      index_ = Index();
      words_ = std::vector<uint64_t>();
    } else {
      index_.clear();
      words_.clear();
    }
    hasLast_ = false;
  }

 private:
  static constexpr size_t kKeptWords = 4096;
  using Index = boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash>;

  static CellAddress KeyOf(const CellAddress& cell) {
    return {cell.sheet, cell.column, cell.row >> 6};
  }
  static uint64_t BitOf(const CellAddress& cell) {
    return uint64_t{1} << (static_cast<uint32_t>(cell.row) & 63u);
  }
  // The word of the cell's run; with create false, none_ when the run has no word.
  uint64_t& Word(const CellAddress& cell, bool create) {
    const CellAddress key = KeyOf(cell);
    if (hasLast_ && key == lastKey_) return words_[last_];
    uint32_t slot = 0;
    if (create) {
      const auto [it, inserted] = index_.try_emplace(key, static_cast<uint32_t>(words_.size()));
      if (inserted) words_.push_back(0);
      slot = it->second;
    } else {
      const auto it = index_.find(key);
      if (it == index_.end()) return none_;
      slot = it->second;
    }
    lastKey_ = key;
    last_ = slot;
    hasLast_ = true;
    return words_[slot];
  }

  Index index_;                  // run key (sheet, column, row / 64) -> slot in words_
  std::vector<uint64_t> words_;  // bit r: row 64 * (key row) + r is marked
  CellAddress lastKey_;
  uint32_t last_ = 0;
  bool hasLast_ = false;
  uint64_t none_ = 0;  // stands for an absent run; never written
};

}  // namespace sheet::data_handler
