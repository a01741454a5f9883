// Helpers that keep the area-set table fast for large sets: an order-free hash of range lists,
// the list comparison that interning uses, and CAreaSetIndex, a large set's ranges with lookups
// by cell tile and by edge.
//
// The list operations (MergeRangeIntoList, SubtractRangeFromList, RangeListCovers) walk the
// whole list; a formula entry whose cells arrive in scattered order holds thousands of small
// ranges, and walking them on every added cell makes loading such a sheet quadratic. The index
// gives the same results, in the same list order, touching only the ranges that meet or border
// the changed range.
//
// Not thread-safe: the area-set table serialises access (see area_set_table.cpp).
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/references/cell_range.h"

namespace sheet::storage {

uint64_t HashRange(const CellRange& range);
// The hash of a list whose distinct ranges hash to `sumOfDistinct` (wrapping sum of HashRange)
// and that holds `count` ranges.
uint64_t CombineRangeHash(uint64_t sumOfDistinct, size_t count);
// Order-free over the distinct ranges, plus the list's length: lists that SameRangeLists calls
// equal hash alike.
uint64_t HashRangeList(const RangeList& list);
// True when the lists have as many ranges and every range of each is in the other.
bool SameRangeLists(const RangeList& a, const RangeList& b);

class CAreaSetIndex {
 public:
  // Coordinates at or beyond this stay out of the index (open and huge ranges use the lists).
  static constexpr int32_t kIndexLimit = 1 << 24;
  static constexpr int32_t kMaxSheet = 1 << 20;

  // Finite, non-empty and inside the index limits.
  static bool Qualifies(const CellRange& range);
  // Null when a range does not qualify or two ranges overlap.
  static std::unique_ptr<CAreaSetIndex> Build(const RangeList& list);

  // RangeListCovers(list, {range}); `range` must qualify.
  bool Covers(const CellRange& range) const;
  // Whether some range of the list intersects `range`.
  bool Meets(const CellRange& range) const { return !Intersecting(range).empty(); }
  // MergeRangeIntoList(range, list); `range` must qualify.
  void Merge(CellRange range);
  // SubtractRangeFromList(cut, list); `cut` must qualify.
  void Subtract(const CellRange& cut);

  // The ranges in list order.
  RangeList Ranges() const;
  size_t Count() const { return liveCount_; }
  // HashRangeList(Ranges()).
  uint64_t Hash() const { return CombineRangeHash(hashSum_, liveCount_); }

 private:
  using EdgeKey = std::array<int32_t, 4>;
  struct EdgeKeyHash {
    size_t operator()(const EdgeKey& k) const;
  };
  using EdgeMap = boost::unordered_flat_map<EdgeKey, uint32_t, EdgeKeyHash>;

  // Entries in list order; removed ones stay as holes until the next compaction.
  struct Entry {
    CellRange range;
    bool alive = false;
  };

  void Append(const CellRange& range);
  void Remove(uint32_t index);
  // Whether `position` is alive and no live entry follows it.
  bool IsLastLive(uint32_t position) const;
  // Replaces the live entry's range by `grown`, which contains it, keeping its list place.
  void Grow(uint32_t position, const CellRange& grown);
  // Positions of live entries that intersect `range`, ascending.
  std::vector<uint32_t> Intersecting(const CellRange& range) const;
  // Position of the first live entry after `after` that `range` absorbs (MergeAdjacent); -1 if
  // none.
  int64_t NextAbsorbable(const CellRange& range, int64_t after) const;
  void CompactIfSparse();

  template <class F>
  static bool ForEachTile(const CellRange& range, size_t limit, F&& visit);
  static size_t TileCount(const CellRange& range);

  std::vector<Entry> entries_;
  size_t liveCount_ = 0;
  uint64_t hashSum_ = 0;
  boost::unordered_flat_map<uint64_t, std::vector<uint32_t>> tiles_;
  std::vector<uint32_t> wide_;  // entries spanning too many tiles to list in each
  // Entries by edge: first row, row after, first column, column after (with the other extent).
  EdgeMap byTop_, byBottom_, byLeft_, byRight_;
};

// Per area-set id: the hash under which the set is interned and, for large sets, the index that
// holds the set's current ranges. While `stale` is set the set object's own range list is out of
// date and must be refreshed from the index before anyone reads it.
struct AreaSetSlotState {
  uint64_t hash = 0;
  std::unique_ptr<CAreaSetIndex> index;
  bool stale = false;
  bool hashed = false;       // `hash` is known
  bool unindexable = false;  // Build failed for this set; don't retry while it lives
};

class CAreaSetSlots {
 public:
  // The state of id (1-based), made on first use.
  AreaSetSlotState& At(int32_t id);
  void Clear(int32_t id);
  void Reset() { slots_.clear(); }

 private:
  std::vector<AreaSetSlotState> slots_;
};

}  // namespace sheet::storage
