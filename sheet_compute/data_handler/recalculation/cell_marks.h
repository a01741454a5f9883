// CCellMarks: a set of cells for walks that touch very many cells once each.
//
// Cells are kept as bits, one 64-bit word per run of 64 rows of one column. Within the usual
// bounds (sheet, column and row below kDenseSheets, kDenseColumns and kDenseRows) a column's
// words sit in a plain array found by sheet and column, with no hashing: a walk along formula
// references jumps between columns at every step. Cells outside those bounds (negative or far
// away) find their word through a hashed index, with the word of the last such lookup at hand.
// Clear only moves on a generation count; a column's words are zeroed when it is next used.
// Not thread-safe; owned by one thread.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <vector>

#include "data_handler/recalculation/cell_address_hash.h"

namespace sheet::data_handler {

class CCellMarks {
 public:
  // Marks the cell; true when it was not marked before.
  bool Insert(const CellAddress& cell) {
    uint64_t& word = IsDense(cell) ? DenseWord(cell) : Word(cell, true);
    const uint64_t bit = BitOf(cell);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }
  bool Contains(const CellAddress& cell) {
    const uint64_t* word = IsDense(cell) ? FindDenseWord(cell) : &Word(cell, false);
    return word != nullptr && word != &none_ && (*word & BitOf(cell)) != 0;
  }
  // Unmarks the cell; true when it was marked.
  bool Erase(const CellAddress& cell) {
    uint64_t* word =
        IsDense(cell) ? const_cast<uint64_t*>(FindDenseWord(cell)) : &Word(cell, false);
    if (word == nullptr || word == &none_ || (*word & BitOf(cell)) == 0) return false;
    *word &= ~BitOf(cell);
    return true;
  }
  template <class It>
  void InsertAll(It first, It last) {
    for (; first != last; ++first) Insert(*first);
  }
  // Unmarks every cell. Memory that an unusually large walk took is given back.
  void Clear() {
    if (denseBytes_ > kKeptDenseBytes || generation_ == UINT32_MAX) {
      sheets_ = std::vector<std::vector<Column>>();
      denseBytes_ = 0;
      generation_ = 1;
    } else {
      ++generation_;
    }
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
  static constexpr int32_t kDenseSheets = 1 << 16;
  static constexpr int32_t kDenseColumns = 1 << 10;
  static constexpr int32_t kDenseRows = 1 << 16;
  static constexpr size_t kKeptDenseBytes = size_t{1} << 19;
  static constexpr size_t kKeptWords = 4096;
  using Index = boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash>;

  // A column's words of the current generation; words of an older one count as zero.
  struct Column {
    uint32_t generation = 0;
    std::vector<uint64_t> words;  // bit r of word i: row 64 * i + r is marked
  };

  static bool IsDense(const CellAddress& cell) {
    return static_cast<uint32_t>(cell.sheet) < kDenseSheets &&
           static_cast<uint32_t>(cell.column) < kDenseColumns &&
           static_cast<uint32_t>(cell.row) < kDenseRows;
  }
  static CellAddress KeyOf(const CellAddress& cell) {
    return {cell.sheet, cell.column, cell.row >> 6};
  }
  static uint64_t BitOf(const CellAddress& cell) {
    return uint64_t{1} << (static_cast<uint32_t>(cell.row) & 63u);
  }
  // The word of a dense cell's run, null when it holds no mark.
  const uint64_t* FindDenseWord(const CellAddress& cell) const {
    const auto sheet = static_cast<size_t>(cell.sheet);
    if (sheet >= sheets_.size()) return nullptr;
    const std::vector<Column>& columns = sheets_[sheet];
    const auto c = static_cast<size_t>(cell.column);
    if (c >= columns.size()) return nullptr;
    const Column& column = columns[c];
    const size_t w = static_cast<size_t>(cell.row) >> 6;
    if (column.generation != generation_ || w >= column.words.size()) return nullptr;
    return &column.words[w];
  }
  uint64_t& DenseWord(const CellAddress& cell) {
    const auto sheet = static_cast<size_t>(cell.sheet);
    if (sheet >= sheets_.size()) {
      denseBytes_ += (sheet + 1 - sheets_.size()) * sizeof(std::vector<Column>);
      sheets_.resize(sheet + 1);
    }
    std::vector<Column>& columns = sheets_[sheet];
    const auto c = static_cast<size_t>(cell.column);
    if (c >= columns.size()) {
      denseBytes_ += (c + 1 - columns.size()) * sizeof(Column);
      columns.resize(c + 1);
    }
    Column& column = columns[c];
    if (column.generation != generation_) {
      column.generation = generation_;
      column.words.clear();
    }
    const size_t w = static_cast<size_t>(cell.row) >> 6;
    if (w >= column.words.size()) {
      const size_t capacity = column.words.capacity();
      column.words.resize(w + 1);
      denseBytes_ += (column.words.capacity() - capacity) * sizeof(uint64_t);
    }
    return column.words[w];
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

  std::vector<std::vector<Column>> sheets_;  // by sheet, then column: the dense cells' words
  uint32_t generation_ = 1;
  size_t denseBytes_ = 0;        // about what sheets_ holds
  Index index_;                  // run key (sheet, column, row / 64) -> slot in words_
  std::vector<uint64_t> words_;  // bit r: row 64 * (key row) + r is marked
  CellAddress lastKey_;
  uint32_t last_ = 0;
  bool hasLast_ = false;
  uint64_t none_ = 0;  // stands for an absent run; never written
};

}  // namespace sheet::data_handler
