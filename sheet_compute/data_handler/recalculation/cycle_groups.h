// CCycleGroups: cells known to lie on one cycle together, in groups.
//
// While formula links are only added, a cycle once found keeps standing (a new formula can join
// cycles, never break one), so the cells found on one need not be searched again: a search that
// meets a group takes it as one cell that reads what its members read. Whoever removes a link,
// or moves, clears or reloads cells, must Clear the groups.
//
// Owned by the dependency graph; used by the applying thread only.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "base/cell_address.h"
#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/read_graph.h"

namespace sheet::data_handler {

class CCycleGroups {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void Clear();
  bool Empty() const { return groupOf_.empty(); }

  // The cell's group, or kNone.
  uint32_t GroupOf(const base::CellAddress& cell) const {
    if (groupOf_.empty()) return kNone;
    const auto it = groupOf_.find(cell);
    return it == groupOf_.end() ? kNone : it->second;
  }
  // The cell that stands for the group in searches (one of its members).
  const base::CellAddress& Representative(uint32_t group) const {
    return groups_[group].members.front();
  }
  std::span<const base::CellAddress> Members(uint32_t group) const {
    return groups_[group].members;
  }
  // The rectangles its members read, each once.
  std::span<const CellSpan> Spans(uint32_t group) const { return groups_[group].spans; }

  // A mark that names the group for as long as it stands: GroupOfMark gives the group back
  // until the groups are cleared or it is joined into another, kNone after.
  uint64_t MarkOf(uint32_t group) const { return (uint64_t{generation_} << 32) | group; }
  uint32_t GroupOfMark(uint64_t mark) const {
    const auto group = static_cast<uint32_t>(mark);
    if ((mark >> 32) != generation_ || group >= groups_.size()) return kNone;
    return groups_[group].members.empty() ? kNone : group;  // empty: joined into another
  }

  // Makes one group of the given groups (the largest takes the others in); a new, empty one
  // when none is given. Returns it.
  uint32_t Join(std::span<const uint32_t> groups);
  // Puts a cell that is in no group into `group`, with the rectangles its formula reads.
  void Add(uint32_t group, const base::CellAddress& cell, std::span<const CellSpan> spans);

 private:
  struct Group {
    std::vector<base::CellAddress> members;
    std::vector<CellSpan> spans;
    boost::unordered_flat_set<CellSpan, CellSpanHash> spanSet;
  };
  void AddSpans(Group& group, std::span<const CellSpan> spans);

  std::vector<Group> groups_;
  uint32_t generation_ = 0;  // counts the Clears, so that marks of cleared groups fail
  boost::unordered_flat_map<base::CellAddress, uint32_t, CellAddressHash> groupOf_;
};

}  // namespace sheet::data_handler
