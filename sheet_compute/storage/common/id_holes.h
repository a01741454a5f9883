// CIdHoles: the empty slots of an id table (a sequence of object pointers, slot i holding id i+1),
// smallest first, so that a new object takes the first hole. A slot is listed exactly while the
// table holds no object there, so no slot is ever listed twice.
//
// A binary heap in one vector: a load that finds millions of empty slots (a document whose sets
// were mostly deleted, or a damaged store naming a large id) lists them in one pass of four bytes
// each, with no allocation per slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sheet::storage {

class CIdHoles {
 public:
  bool Empty() const { return heap_.empty(); }
  // The smallest empty slot; the holes must not be empty.
  int32_t Smallest() const { return heap_.front(); }
  void TakeSmallest() {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    heap_.pop_back();
  }
  // A slot that just became empty (and was not empty before).
  void Add(int32_t slot) {
    heap_.push_back(slot);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  }
  void Clear() { heap_ = {}; }
  // Every empty slot of the table, as after a load.
  template <class Table>
  void Rebuild(const Table& table) {
    Clear();
    // Slots in rising order already form a heap with the smallest first.
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i] == nullptr) heap_.push_back(static_cast<int32_t>(i));
  }

 private:
  std::vector<int32_t> heap_;
};

}  // namespace sheet::storage
