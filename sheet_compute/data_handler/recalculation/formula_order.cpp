/*
 * Keeps items, each one cell or a group of cells sharing a position, in a linked list of places
 * whose 64-bit labels rise from head to tail, so two positions compare by label without a walk.
 * Items and places are separate: a move changes an item's place but not its id or its cells'
 * entries in itemOf_. PlaceAfter joins the two and copies the label into labels_, which must
 * follow each label change. Indexes are reused through free lists, so an id holds only until its
 * item is freed.
 */
#include "data_handler/recalculation/formula_order.h"

#include <algorithm>
#include <stdexcept>

namespace sheet::data_handler {

namespace {
// The labels between two places that are added at either end of the list.
constexpr uint64_t kGap = uint64_t{1} << 32;
// Where the first place goes: ends open on both sides.
constexpr uint64_t kMiddle = uint64_t{1} << 63;
// The least room between two places that spreading labels leaves, short of the whole list.
constexpr uint64_t kSpreadRoom = uint64_t{1} << 20;
}  // namespace

CFormulaOrder::CFormulaOrder() { Clear(); }

void CFormulaOrder::Clear() {
  places_.assign(2, Place{});
  // Labels of real places lie strictly between these two, so inserts at either end can measure
  // room against the ends as against any neighbour.
  places_[kHead] = {0, kNone, kTail, kNone};
  places_[kTail] = {UINT64_MAX, kHead, kNone, kNone};
  freePlaces_.clear();
  items_.clear();
  labels_.clear();
  freeItems_.clear();
  cycles_.clear();
  freeCycles_.clear();
  itemOf_.Clear();
}

// For an item without a list the view points into items_, so adding an item may invalidate it.
std::span<const base::CellAddress> CFormulaOrder::Cells(uint32_t item) const {
  const Item& i = items_[item];
  if (i.cells == kNone) return {&i.cell, 1};
  return cycles_[i.cells];
}

uint32_t CFormulaOrder::NewCycleList() {
  if (!freeCycles_.empty()) {
    const uint32_t list = freeCycles_.back();
    freeCycles_.pop_back();
    return list;
  }
  cycles_.emplace_back();
  return static_cast<uint32_t>(cycles_.size() - 1);
}

void CFormulaOrder::PlaceAfter(uint32_t item, uint32_t after) {
  const uint32_t place = LinkPlaceAfter(after);
  places_[place].item = item;
  items_[item].place = place;
  labels_[item] = places_[place].label;
}

uint32_t CFormulaOrder::NewItem(const base::CellAddress& cell) {
  uint32_t id;
  if (!freeItems_.empty()) {
    id = freeItems_.back();
    freeItems_.pop_back();
    items_[id] = Item{};
  } else {
    id = static_cast<uint32_t>(items_.size());
    items_.emplace_back();
    labels_.push_back(0);
  }
  items_[id].cell = cell;
  itemOf_.Set(cell, id);
  return id;
}

// Leaves the item's place and its cells' entries in itemOf_ alone; the caller deals with both, and
// has to read the cells before this call blanks the item.
void CFormulaOrder::FreeItem(uint32_t item) {
  Item& i = items_[item];
  if (i.cells != kNone) {
    cycles_[i.cells] = {};
    freeCycles_.push_back(i.cells);
  }
  i = Item{};
  freeItems_.push_back(item);
}

uint32_t CFormulaOrder::Append(const base::CellAddress& cell) {
  const uint32_t item = NewItem(cell);
  PlaceAfter(item, places_[kTail].prev);
  return item;
}

uint32_t CFormulaOrder::Prepend(const base::CellAddress& cell) {
  const uint32_t item = NewItem(cell);
  PlaceAfter(item, kHead);
  return item;
}

uint32_t CFormulaOrder::InsertAfter(uint32_t after, const base::CellAddress& cell) {
  const uint32_t item = NewItem(cell);
  PlaceAfter(item, items_[after].place);
  return item;
}

uint32_t CFormulaOrder::InsertBefore(uint32_t before, const base::CellAddress& cell) {
  const uint32_t item = NewItem(cell);
  PlaceAfter(item, places_[items_[before].place].prev);
  return item;
}

void CFormulaOrder::MoveAfter(uint32_t item, uint32_t after) {
  UnlinkPlace(items_[item].place);
  PlaceAfter(item, items_[after].place);
}

void CFormulaOrder::MoveBefore(uint32_t item, uint32_t before) {
  UnlinkPlace(items_[item].place);
  // The neighbour is read after the unlink: if the item already stood just before the target, the
  // earlier value would be the place just freed.
  PlaceAfter(item, places_[items_[before].place].prev);
}

// Needs at least one cell. A single cell gets no list, and Cells then serves it from the item
// itself.
uint32_t CFormulaOrder::AppendCycle(std::span<const base::CellAddress> cells) {
  const uint32_t item = Append(cells.front());
  if (cells.size() == 1) return item;
  const uint32_t list = NewCycleList();
  cycles_[list].assign(cells.begin(), cells.end());
  items_[item].cells = list;
  for (const base::CellAddress& cell : cells) itemOf_.Set(cell, item);
  return item;
}

void CFormulaOrder::Remove(uint32_t item) {
  UnlinkPlace(items_[item].place);
  for (const base::CellAddress& cell : Cells(item)) itemOf_.Erase(cell);
  FreeItem(item);
}

// The item must have a cycle list that holds the cell; neither is checked. The item keeps its
// place even if one cell or none remains, and the returned index lets PutBack restore the cell to
// the same position.
uint32_t CFormulaOrder::TakeOut(uint32_t item, const base::CellAddress& cell) {
  std::vector<base::CellAddress>& cells = cycles_[items_[item].cells];
  const auto it = std::find(cells.begin(), cells.end(), cell);
  const auto index = static_cast<uint32_t>(it - cells.begin());
  cells.erase(it);
  itemOf_.Erase(cell);
  items_[item].mark = kNoMark;
  return index;
}

void CFormulaOrder::PutBack(uint32_t item, const base::CellAddress& cell, uint32_t index) {
  std::vector<base::CellAddress>& cells = cycles_[items_[item].cells];
  cells.insert(cells.begin() + index, cell);
  itemOf_.Set(cell, item);
  items_[item].mark = kNoMark;
}

// Each end is exclusive and starts the next part: ends {2, 3, 5} cut five cells into 0-1, 2 and
// 3-4, the middle one without a list. The old place stays linked as the anchor the parts are
// chained after, and goes once they stand in its position.
void CFormulaOrder::Split(uint32_t item, std::span<const base::CellAddress> cells,
                          std::span<const uint32_t> ends) {
  for (const base::CellAddress& cell : Cells(item)) itemOf_.Erase(cell);
  const uint32_t place = items_[item].place;
  uint32_t after = place;
  uint32_t begin = 0;
  for (const uint32_t end : ends) {
    const uint32_t part = NewItem(cells[begin]);
    if (end - begin > 1) {
      const uint32_t list = NewCycleList();
      cycles_[list].assign(cells.begin() + begin, cells.begin() + end);
      items_[part].cells = list;
      for (const base::CellAddress& cell : cycles_[list]) itemOf_.Set(cell, part);
    }
    PlaceAfter(part, after);
    after = items_[part].place;
    begin = end;
  }
  UnlinkPlace(place);
  FreeItem(item);
}

// The largest item absorbs the others, the first one on a tie, so the fewest cells are copied and
// remapped. The absorbed items' places stay linked with no item, and their ids lose track of them,
// so take the places with PlacesOf before merging and settle them with Rearrange.
uint32_t CFormulaOrder::Merge(std::span<const uint32_t> items) {
  uint32_t into = items.front();
  for (const uint32_t i : items) {
    if (Cells(i).size() > Cells(into).size()) into = i;
  }
  items_[into].mark = kNoMark;
  if (items_[into].cells == kNone) {
    const uint32_t list = NewCycleList();
    cycles_[list] = {items_[into].cell};
    items_[into].cells = list;
  }
  for (const uint32_t i : items) {
    if (i == into) continue;
    for (const base::CellAddress& cell : Cells(i)) {
      cycles_[items_[into].cells].push_back(cell);
      itemOf_.Set(cell, into);
    }
    places_[items_[i].place].item = kNone;
    FreeItem(i);
  }
  return into;
}

void CFormulaOrder::PlacesOf(std::span<const uint32_t> items, std::vector<uint32_t>& places) const {
  places.clear();
  for (const uint32_t i : items) places.push_back(items_[i].place);
  std::sort(places.begin(), places.end(),
            [&](uint32_t a, uint32_t b) { return places_[a].label < places_[b].label; });
}

// Places keep their labels and only the items change seats. With places labelled 10, 20, 30 and
// the sequence b, kNone, a, item b gets 10, a gets 30 and the middle place is unlinked. The
// sequence must be at least as long as the places.
void CFormulaOrder::Rearrange(std::span<const uint32_t> places,
                              std::span<const uint32_t> sequence) {
  for (size_t i = 0; i < places.size(); ++i) {
    const uint32_t place = places[i];
    const uint32_t item = sequence[i];
    if (item == kNone) {
      UnlinkPlace(place);
      continue;
    }
    places_[place].item = item;
    items_[item].place = place;
    labels_[item] = places_[place].label;
  }
}

uint32_t CFormulaOrder::LinkPlaceAfter(uint32_t after) {
  uint32_t next = places_[after].next;
  const bool first = after == kHead;
  const bool last = next == kTail;
  uint64_t label;
  if (first && last) {
    label = kMiddle;
  } else if (last && places_[after].label <= UINT64_MAX - 2 * kGap) {
    label = places_[after].label + kGap;
  } else if (first && places_[next].label >= 2 * kGap) {
    label = places_[next].label - kGap;
  } else {
    // A difference below 2 leaves no whole number in between. Repeated inserts after the same
    // place halve a gap of 2^32 to 1 in 32 steps, so the next one has to spread labels first.
    if (places_[next].label - places_[after].label < 2) {
      MakeRoomAfter(after);
      next = places_[after].next;
    }
    // Halving the difference avoids the overflow that adding two large labels would cause. Labels
    // 10 and 13 give 11.
    label = places_[after].label + (places_[next].label - places_[after].label) / 2;
  }
  uint32_t place;
  if (!freePlaces_.empty()) {
    place = freePlaces_.back();
    freePlaces_.pop_back();
  } else {
    place = static_cast<uint32_t>(places_.size());
    places_.emplace_back();
  }
  places_[place] = {label, after, next, kNone};
  places_[after].next = place;
  places_[next].prev = place;
  return place;
}

void CFormulaOrder::UnlinkPlace(uint32_t place) {
  Place& p = places_[place];
  places_[p.prev].next = p.next;
  places_[p.next].prev = p.prev;
  p = Place{};
  freePlaces_.push_back(place);
}

void CFormulaOrder::MakeRoomAfter(uint32_t place) {
  // The window: the places from `left` to `right`, with `place` and its next one inside (the
  // ends of the list stay where they are). It doubles until its labels, spread out evenly, leave
  // enough room between each two, or it takes the whole list.
  uint32_t left = place == kHead ? places_[place].next : place;
  uint32_t right = places_[place].next == kTail ? place : places_[place].next;
  uint64_t count = left == right ? 1 : 2;
  for (;;) {
    const uint64_t low = places_[places_[left].prev].label;
    const uint64_t high = places_[places_[right].next].label;
    // Dividing by count + 2 keeps the last label at least two steps below high. With low 0, high 4
    // * 2^20 and two places, the step is 2^20 and the labels become 2^20 and 2 * 2^20.
    const uint64_t step = (high - low) / (count + 2);
    const bool whole = places_[left].prev == kHead && places_[right].next == kTail;
    // The whole list cannot widen further, so it settles for a step of 2, the least that still
    // leaves a free label between neighbours.
    if (step >= kSpreadRoom || (whole && step >= 2)) {
      uint64_t label = low;
      for (uint32_t p = left;; p = places_[p].next) {
        label += step;
        places_[p].label = label;
        // Places emptied by Merge may still be linked here and have no label copy to update.
        if (places_[p].item != kNone) labels_[places_[p].item] = label;
        if (p == right) break;
      }
      return;
    }
    if (whole) throw std::length_error("formula order: no labels left");
    // k starts from the old count, so the window takes up to that many places on each side even as
    // count grows.
    for (uint64_t k = count; k > 0; --k) {
      if (places_[left].prev != kHead) {
        left = places_[left].prev;
        ++count;
      }
      if (places_[right].next != kTail) {
        right = places_[right].next;
        ++count;
      }
    }
  }
}

bool CFormulaOrder::Consistent() const {
  size_t seen = 0;
  for (uint32_t p = places_[kHead].next; p != kTail; p = places_[p].next) {
    if (places_[places_[p].prev].label >= places_[p].label) return false;
    const uint32_t item = places_[p].item;
    if (item == kNone || items_[item].place != p || labels_[item] != places_[p].label) return false;
    for (const base::CellAddress& cell : Cells(item)) {
      if (ItemOf(cell) != item) return false;
      ++seen;
    }
  }
  // Equal totals rule out index entries for cells that no listed item holds, which the walk alone
  // would not meet.
  return seen == itemOf_.Size();
}

}  // namespace sheet::data_handler
