/*
 * Keeps cells of known cycles in numbered groups that Join merges and Add extends. A group taken
 * in stays in groups_ as an empty entry, so the other numbers hold until Clear.
 */
#include "data_handler/recalculation/cycle_groups.h"

#include <utility>

namespace sheet::data_handler {

void CCycleGroups::Clear() {
  ++generation_;
  groups_.clear();
  groupOf_.clear();
}

uint32_t CCycleGroups::Join(std::span<const uint32_t> groups) {
  if (groups.empty()) {
    groups_.emplace_back();
    return static_cast<uint32_t>(groups_.size() - 1);
  }
  uint32_t into = groups.front();
  for (const uint32_t g : groups) {
    // Ties keep the earlier group: sizes 2, 5, 5 pick the second.
    if (groups_[g].members.size() > groups_[into].members.size()) into = g;
  }
  Group& target = groups_[into];
  for (const uint32_t g : groups) {
    if (g == into) continue;
    Group& from = groups_[g];
    for (const base::CellAddress& cell : from.members) {
      groupOf_[cell] = into;
      target.members.push_back(cell);
    }
    AddSpans(target, from.spans);
    // Emptying it makes its old marks yield kNone, and a number listed twice adds nothing the
    // second time.
    from = Group();
  }
  return into;
}

void CCycleGroups::Add(uint32_t group, const base::CellAddress& cell,
                       std::span<const CellSpan> spans) {
  Group& target = groups_[group];
  groupOf_[cell] = group;
  target.members.push_back(cell);
  AddSpans(target, spans);
}

void CCycleGroups::AddSpans(Group& group, std::span<const CellSpan> spans) {
  for (const CellSpan& span : spans) {
    if (group.spanSet.insert(span).second) group.spans.push_back(span);
  }
}

}  // namespace sheet::data_handler
