// CFormulaOrder: formula cells in an order that puts every cell after the cells it reads.
//
// Each entry (an item) is one formula cell, or a set of cells that read one another around a
// cycle (they share one place). Items sit in a list of places, each place labelled with a number
// that grows along the list, so that comparing two items' order is comparing two numbers. A new
// place goes between two others (the labels around it are spread out again when no number is
// left between them), and a rearrangement hands a set of places over to a new sequence of items.
//
// It holds no links itself: whoever reads the links keeps the order true to them.
// Owned by the cycle check; used by the applying thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/cell_address.h"
#include "data_handler/recalculation/cell_items.h"

namespace sheet::data_handler {

class CFormulaOrder {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  CFormulaOrder();

  void Clear();
  size_t Size() const { return itemOf_.Size(); }

  // The cell's item, or kNone.
  uint32_t ItemOf(const base::CellAddress& cell) const { return itemOf_.Get(cell); }
  uint64_t Label(uint32_t item) const { return labels_[item]; }
  // The item's cells: one, or the cells of its cycle.
  std::span<const base::CellAddress> Cells(uint32_t item) const;
  bool HoldsCycle(uint32_t item) const { return items_[item].cells != kNone; }
  // A mark its owner gives an item; any change of the item's cells (a merge, a split) takes it
  // away.
  static constexpr uint64_t kNoMark = UINT64_MAX;
  uint64_t Mark(uint32_t item) const { return items_[item].mark; }
  void SetMark(uint32_t item, uint64_t mark) { items_[item].mark = mark; }
  // The number that items are counted up to (every item is below it), for marks by item.
  uint32_t ItemBound() const { return static_cast<uint32_t>(items_.size()); }

  // A new item for a cell that has none, after every other, before every other, or right after
  // `item`.
  uint32_t Append(const base::CellAddress& cell);
  uint32_t Prepend(const base::CellAddress& cell);
  uint32_t InsertAfter(uint32_t item, const base::CellAddress& cell);
  uint32_t InsertBefore(uint32_t item, const base::CellAddress& cell);
  // Moves an item to right after, or right before, another.
  void MoveAfter(uint32_t item, uint32_t after);
  void MoveBefore(uint32_t item, uint32_t before);
  // A new item for cells that read one another, after every other. None of them has an item.
  uint32_t AppendCycle(std::span<const base::CellAddress> cells);
  // Takes the item and its place away; its cells have none from then on.
  void Remove(uint32_t item);
  // Takes one cell out of a cycle's item, which keeps its place, its other cells (in their
  // order) and none of its mark; the cell has no item from then on. Returns where the cell stood
  // among the item's cells, for PutBack.
  uint32_t TakeOut(uint32_t item, const base::CellAddress& cell);
  // Puts a cell taken out of the item back where it stood (at `index` of its cells).
  void PutBack(uint32_t item, const base::CellAddress& cell, uint32_t index);
  // Puts new items in the item's place, one after another, and takes the item away: item k
  // holds cells[ends[k-1], ends[k]) (from 0). Cells of the item not given have none from then on.
  void Split(uint32_t item, std::span<const base::CellAddress> cells,
             std::span<const uint32_t> ends);
  // One item for the cells of all the given items (the largest keeps its number; the others'
  // places stay behind empty, for a Rearrange to hand out or drop). Returns it.
  uint32_t Merge(std::span<const uint32_t> items);
  // The places of the given items, in their order now (each item given once).
  void PlacesOf(std::span<const uint32_t> items, std::vector<uint32_t>& places) const;
  // Hands places[i] (in the list's order, as PlacesOf gives them) to sequence[i]; kNone leaves
  // the place out of the list. Every item that held one of the places must be in the sequence
  // or merged away.
  void Rearrange(std::span<const uint32_t> places, std::span<const uint32_t> sequence);
  // For tests: whether the labels grow along the list and every item's place points back at it.
  bool Consistent() const;

 private:
  static constexpr uint32_t kHead = 0;  // places 0 and 1 bound the list and hold no item
  static constexpr uint32_t kTail = 1;
  struct Place {
    uint64_t label = 0;
    uint32_t prev = kNone;
    uint32_t next = kNone;
    uint32_t item = kNone;
  };
  struct Item {
    uint32_t place = kNone;
    base::CellAddress cell;  // its cell, when it holds one
    uint32_t cells = kNone;  // else its cells: cycles_[cells]
    uint64_t mark = kNoMark;
  };
  uint32_t NewItem(const base::CellAddress& cell);
  // A list for the cells of a cycle (empty).
  uint32_t NewCycleList();
  // Gives the item a new place right after the place `after`.
  void PlaceAfter(uint32_t item, uint32_t after);
  void FreeItem(uint32_t item);
  // A new place between `after` and its next place (labels spread out around it if needed).
  uint32_t LinkPlaceAfter(uint32_t after);
  void UnlinkPlace(uint32_t place);
  // Spreads the labels of the places around `place` and its next place until there is room
  // between the two.
  void MakeRoomAfter(uint32_t place);

  std::vector<Place> places_;
  std::vector<uint32_t> freePlaces_;
  std::vector<Item> items_;
  std::vector<uint64_t> labels_;  // per item: its place's label, kept here for the lookups
  std::vector<uint32_t> freeItems_;
  std::vector<std::vector<base::CellAddress>> cycles_;
  std::vector<uint32_t> freeCycles_;
  CCellItems itemOf_;
};

}  // namespace sheet::data_handler
