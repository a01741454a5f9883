/*
 * Keeps the same free slots in three ordered containers, by position, by rank and by size, so that
 * a query is a tree lookup. Slots enter through Insert, which PushBack, PushFront and Replace
 * share, and Remove takes them out of all three. The containers must change together, since a
 * slot's node supplies the keys for finding it in the other two.
 */
#include "storage/strings/string_free_slots.h"

#include <limits>

#include "storage/common/internal_error.h"

namespace sheet::storage {

void CFreeSlotIndex::Clear() {
  byPosition_.clear();
  byRank_.clear();
  bySize_.clear();
  stale_ = false;
}

// The position is tried first, so a duplicate throws before the other containers change. The rank
// must be unused.
void CFreeSlotIndex::Insert(int32_t position, int32_t size, int64_t rank) {
  if (!byPosition_.try_emplace(position, Node{size, rank}).second)
    ThrowInternalError(u"Free string slot listed twice");
  byRank_.emplace(rank, position);
  bySize_.emplace(size, rank, position);
}

void CFreeSlotIndex::PushBack(int32_t position, int32_t size) {
  Insert(position, size, byRank_.empty() ? 0 : byRank_.rbegin()->first + 1);
}

void CFreeSlotIndex::PushFront(int32_t position, int32_t size) {
  // Ranks may go negative: in front of 0 comes -1.
  Insert(position, size, byRank_.empty() ? 0 : byRank_.begin()->first - 1);
}

void CFreeSlotIndex::Remove(int32_t position) {
  const auto it = byPosition_.find(position);
  if (it == byPosition_.end()) return;
  byRank_.erase(it->second.rank);
  bySize_.erase({it->second.size, it->second.rank, position});
  byPosition_.erase(it);
}

void CFreeSlotIndex::Replace(int32_t old, int32_t position, int32_t size) {
  const auto it = byPosition_.find(old);
  if (it == byPosition_.end()) return;
  // Read before Remove, which invalidates the iterator.
  const int64_t rank = it->second.rank;
  Remove(old);
  Insert(position, size, rank);
}

void CFreeSlotIndex::Resize(int32_t position, int32_t size) {
  const auto it = byPosition_.find(position);
  if (it == byPosition_.end()) return;
  // The old key is built from the old size, so it must go before the node changes.
  bySize_.erase({it->second.size, it->second.rank, position});
  it->second.size = size;
  bySize_.emplace(size, it->second.rank, position);
}

int32_t CFreeSlotIndex::Head() const { return byRank_.empty() ? -1 : byRank_.begin()->second; }

int32_t CFreeSlotIndex::FirstOfSize(int32_t size) const {
  const auto it = bySize_.lower_bound({size, std::numeric_limits<int64_t>::min(), 0});
  return it != bySize_.end() && std::get<0>(*it) == size ? std::get<2>(*it) : -1;
}

int32_t CFreeSlotIndex::FirstLargestAbove(int32_t need) const {
  if (bySize_.empty()) return -1;
  const int32_t largest = std::get<0>(*bySize_.rbegin());
  if (largest <= need) return -1;
  // The last entry is the latest of the largest slots; this goes back to the first. Of 300/48 and
  // 400/48 it gives 300.
  return std::get<2>(*bySize_.lower_bound({largest, std::numeric_limits<int64_t>::min(), 0}));
}

int32_t CFreeSlotIndex::Previous(int32_t position) const {
  const auto it = byPosition_.find(position);
  if (it == byPosition_.end()) return -1;
  const auto at = byRank_.find(it->second.rank);
  return at == byRank_.begin() ? -1 : std::prev(at)->second;
}

int32_t CFreeSlotIndex::SizeAt(int32_t position) const {
  const auto it = byPosition_.find(position);
  return it == byPosition_.end() ? -1 : it->second.size;
}

int32_t CFreeSlotIndex::EndingAt(int32_t end) const {
  auto it = byPosition_.lower_bound(end);
  if (it == byPosition_.begin()) return -1;
  // Slots do not overlap, so only the nearest one below can end here.
  --it;
  return int64_t{it->first} + it->second.size == end ? it->first : -1;
}

std::vector<std::pair<int32_t, int32_t>> CFreeSlotIndex::InListOrder() const {
  std::vector<std::pair<int32_t, int32_t>> out;
  out.reserve(byRank_.size());
  for (const auto& [rank, position] : byRank_)
    out.emplace_back(position, byPosition_.at(position).size);
  return out;
}

}  // namespace sheet::storage
