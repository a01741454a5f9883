// CFreeSlotIndex: an in-memory index over the string heap's free-slot list, so that choosing and
// merging slots costs O(log n) instead of a walk of the list through its blocks.
//
// The list itself stays in the blocks (size and next position in each free slot) and stays the
// truth for storage; the index mirrors it. Every node carries a rank that orders the nodes as the
// list does: the list only ever gains nodes at its front (a rank below all others) or in the place
// of a node it replaces (the same rank), so rank order is list order. Queries then answer what a
// walk from the head would: the first node of a size, the first of the largest nodes, a node's
// predecessor, and the nodes that touch a position.
//
// Not thread-safe: the memory handler uses it under its store mutex. A stale mark lets the owner
// rebuild it after an update that did not complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace sheet::storage {

class CFreeSlotIndex {
 public:
  void Clear();
  bool IsEmpty() const { return byPosition_.empty(); }
  size_t Count() const { return byPosition_.size(); }
  bool IsStale() const { return stale_; }
  void SetStale(bool stale) { stale_ = stale; }

  // A node at the list's tail (rebuilding from a walk of the list) or at its head.
  void PushBack(int32_t position, int32_t size);
  void PushFront(int32_t position, int32_t size);
  void Remove(int32_t position);
  // The node at `position` takes the list place of the node at `old`, which leaves.
  void Replace(int32_t old, int32_t position, int32_t size);
  void Resize(int32_t position, int32_t size);

  // -1 when there is no such node.
  int32_t Head() const;
  int32_t FirstOfSize(int32_t size) const;
  // The first in list order of the largest nodes, when they are larger than `need`.
  int32_t FirstLargestAbove(int32_t need) const;
  int32_t Previous(int32_t position) const;
  int32_t SizeAt(int32_t position) const;
  // The node whose slot ends exactly at `end`.
  int32_t EndingAt(int32_t end) const;

  // {position, size} in list order (checks and tests).
  std::vector<std::pair<int32_t, int32_t>> InListOrder() const;

 private:
  struct Node {
    int32_t size;
    int64_t rank;
  };
  void Insert(int32_t position, int32_t size, int64_t rank);

  std::map<int32_t, Node> byPosition_;
  std::map<int64_t, int32_t> byRank_;                       // rank -> position
  std::set<std::tuple<int32_t, int64_t, int32_t>> bySize_;  // {size, rank, position}
  bool stale_ = false;
};

}  // namespace sheet::storage
