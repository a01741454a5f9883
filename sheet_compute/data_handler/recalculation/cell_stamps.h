// CCellStamps: a map from cells to non-zero 64-bit stamps for the pending-cell list, which
// stamps, looks up and drops every cell of a recalculation several times.
//
// Stamps are kept in runs of 16 rows of one column, found through a small hashed index with the
// run of the last lookup kept at hand: neighbouring cells share a run, so most operations cost
// no hashing, and the index (one entry per run) stays small enough for the caches at sizes where
// a hashed map of the cells would not. A run is given back once its last stamp is dropped.
// Not thread-safe: the owner locks.
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <vector>

#include "data_handler/recalculation/cell_address_hash.h"

namespace sheet::data_handler {

class CCellStamps {
 public:
  // The cell's stamp; 0 when it has none.
  uint64_t Get(const CellAddress& cell) {
    const Run* run = Find(KeyOf(cell));
    return run == nullptr ? 0 : run->stamps[SlotOf(cell)];
  }
  // stamp must not be 0.
  void Set(const CellAddress& cell, uint64_t stamp) {
    Run& run = FindOrAdd(KeyOf(cell));
    uint64_t& slot = run.stamps[SlotOf(cell)];
    if (slot == 0) {
      ++run.live;
      ++size_;
    }
    slot = stamp;
  }
  // Drops the cell's stamp; false when it had none.
  bool Erase(const CellAddress& cell) {
    const CellAddress key = KeyOf(cell);
    Run* run = Find(key);
    if (run == nullptr) return false;
    uint64_t& slot = run->stamps[SlotOf(cell)];
    if (slot == 0) return false;
    slot = 0;
    --size_;
    if (--run->live == 0) Release(key);
    return true;
  }
  bool Contains(const CellAddress& cell) { return Get(cell) != 0; }
  size_t Size() const { return size_; }
  // f(cell, stamp) for every stamped cell, in no particular order.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [key, index] : index_) {
      const Run& run = runs_[index];
      for (int32_t i = 0; i < kRunRows; ++i) {
        if (run.stamps[i] != 0)
          f(CellAddress{key.sheet, key.column, key.row * kRunRows + i}, run.stamps[i]);
      }
    }
  }
  void Clear() {
    index_ = Index();
    runs_ = std::vector<Run>();
    free_ = std::vector<uint32_t>();
    size_ = 0;
    hasLast_ = false;
  }

 private:
  static constexpr int32_t kRunRows = 16;
  static constexpr size_t kKeptRuns = 1024;
  struct Run {
    std::array<uint64_t, kRunRows> stamps{};
    uint32_t live = 0;  // non-zero stamps
  };
  using Index = boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash>;

  static CellAddress KeyOf(const CellAddress& cell) {
    return {cell.sheet, cell.column, cell.row >> 4};
  }
  static size_t SlotOf(const CellAddress& cell) {
    return static_cast<uint32_t>(cell.row) & (kRunRows - 1);
  }
  Run* Find(const CellAddress& key) {
    if (hasLast_ && key == lastKey_) return &runs_[last_];
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Remember(key, it->second);
    return &runs_[it->second];
  }
  Run& FindOrAdd(const CellAddress& key) {
    if (hasLast_ && key == lastKey_) return runs_[last_];
    const uint32_t next = free_.empty() ? static_cast<uint32_t>(runs_.size()) : free_.back();
    const auto [it, added] = index_.try_emplace(key, next);
    if (added) {
      if (!free_.empty()) {
        free_.pop_back();
      } else {
        runs_.emplace_back();
      }
    }
    Remember(key, it->second);
    return runs_[it->second];
  }
  // The run's last stamp went: its slot is reused by the next new run.
  void Release(const CellAddress& key) {
    const auto it = index_.find(key);
    free_.push_back(it->second);
    index_.erase(it);
    if (hasLast_ && lastKey_ == key) hasLast_ = false;
    if (index_.empty()) {
      // Every run is free: start over, and give back what a large recalculation took.
      if (runs_.capacity() > kKeptRuns) {
        Clear();
      } else {
        runs_.clear();
        free_.clear();
      }
    }
  }
  void Remember(const CellAddress& key, uint32_t index) {
    lastKey_ = key;
    last_ = index;
    hasLast_ = true;
  }

  Index index_;            // run key (sheet, column, row / 16) -> position in runs_
  std::vector<Run> runs_;  // live and free runs; a free run holds only zero stamps
  std::vector<uint32_t> free_;
  size_t size_ = 0;
  CellAddress lastKey_;
  uint32_t last_ = 0;
  bool hasLast_ = false;
};

}  // namespace sheet::data_handler
