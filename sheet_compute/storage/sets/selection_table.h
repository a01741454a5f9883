// CSelectionTable: the memory handler's table of selections, each a flagged list of ranges kept
// as an interned area set.
//
// Ids are 1-based, 0 = none; every holder of an id owns one reference (see memory_handler.h).
// A selection over an area set that one already has is shared; a new selection over an area set
// takes the first hole of the table, else the next id; an empty one is always appended.
//
// Threads: every write runs on the change manager's worker; readers hold the consistency guard.
// The area sets take their own mutex.
#pragma once

#include <cstdint>
#include <deque>

#include "storage/areas/area_set_table.h"
#include "storage/common/id_holes.h"
#include "storage/common/store_shared.h"
#include "storage/sets/set_objects.h"

namespace sheet::storage {

class CSelectionTable final {
 public:
  // The parts must outlive the table: the selections hold area sets.
  CSelectionTable(StoreShared& shared, CAreaSetTable& areaSets)
      : shared_(shared), areaSets_(areaSets) {}
  ~CSelectionTable() { Reset(); }
  CSelectionTable(const CSelectionTable&) = delete;
  CSelectionTable& operator=(const CSelectionTable&) = delete;

  StoreShared& Shared() const { return shared_; }
  CAreaSetTable& AreaSets() const { return areaSets_; }

  int32_t CreateSelection();  // always appended
  // The selection over `areaSetId` (shared when one exists); takes over the caller's reference
  // to the area set.
  int32_t CreateSelectionReuse(int32_t areaSetId);
  int32_t GetSelectionCount() const { return static_cast<int32_t>(selections_.size()); }
  RefPtr<ISelectionData> GetSelection(int32_t id) const;
  RefPtr<CSelectionData> GetSelectionData(int32_t id) const;
  // Empty for an id without a selection.
  RangeList GetSelectionRanges(int32_t id) const;
  RefPtr<ISelectionDataIterator> CreateSelectionIterator() const;
  void ReleaseSelection(int32_t id);

  // Drops every selection (holders outside must not outlive this).
  void Reset();

  // ---- a load from a storage: selections put at their stored ids with their stored counts,
  // then FinishLoad. XOVM when an id is out of range or taken.
  void PlaceLoadedSelection(int32_t id, int32_t refCount, int32_t areaSetId, int32_t flags);
  void FinishLoad();
  const std::deque<CSelectionData*>& Table() const { return selections_; }

  // Called by dying selections only.
  void DropSelectionSlot(int32_t id);

 private:
  int32_t CreateSelectionEntry(int32_t areaSetId);

  StoreShared& shared_;
  CAreaSetTable& areaSets_;

  std::deque<CSelectionData*> selections_;
  CIdHoles selectionHoles_;
};

}  // namespace sheet::storage
