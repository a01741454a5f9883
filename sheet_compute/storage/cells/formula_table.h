// CFormulaTable: the memory handler's formula entries, one per distinct formula text under a
// 1-based id, shared by every cell that holds the text. An entry holds one reference to its
// text's string and the list of its cells; every cell holds one reference to its entry.
//
// Threads: the writer thread only, readers while it is held off; no lock of its own. Lookups
// answer null for 0, ids beyond the table and holes.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <set>

#include "storage/areas/area_set_table.h"
#include "storage/common/store_shared.h"
#include "storage/common/stored_objects.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

class CFormulaTable {
 public:
  CFormulaTable(StoreShared& shared, CStringHeap& strings, CAreaSetTable& areaSets)
      : shared_(shared), strings_(strings), areaSets_(areaSets) {}
  CFormulaTable(const CFormulaTable&) = delete;
  CFormulaTable& operator=(const CFormulaTable&) = delete;

  // The entry of a text's string id, with one reference for the caller; takes over the caller's
  // text reference when it creates the entry and drops it otherwise. Ids beyond the 24 bits of a
  // cell record throw XOVM 0xA0048210.
  int32_t FindOrCreateFormula(int32_t textId);
  // The entry of an id with one reference for the caller; null for 0, unknown ids and holes.
  RefPtr<CFormulaData> GetFormulaEntry(int32_t id);
  // The entry of a live id without a reference; null for 0, unknown ids and holes.
  CFormulaData* EntryAt(int32_t id) const {
    if (id <= 0 || static_cast<size_t>(id) > formulas_.size()) return nullptr;
    return formulas_[id - 1];
  }
  void ReleaseFormula(int32_t id);
  int32_t GetFormulaTableSize() const { return static_cast<int32_t>(formulas_.size()); }
  const std::deque<CFormulaData*>& Table() const { return formulas_; }
  CStringHeap& Strings() const { return strings_; }
  CAreaSetTable& AreaSets() const { return areaSets_; }

  // ---- a full write: each entry with cells takes the area set of its cells (interned, the
  // entry holding one reference), an entry without cells none; the stored id of each entry is
  // then what its record names.
  void StoreCellSets();

  // ---- a load from a storage: entries put at their stored ids with their stored counts and
  // the area set of their cells (0: found from the cell records), then FinishLoad. XOVM when an
  // id is out of range or taken.
  void PlaceLoaded(int32_t id, int32_t refCount, int32_t textId, int32_t cellsSetId);
  void FinishLoad();

  // Called by a dying entry only.
  void DropFormulaSlot(int32_t id, int32_t textId);
  // Drops every entry (holders outside must not outlive this).
  void Reset();

 private:
  StoreShared& shared_;
  CStringHeap& strings_;
  CAreaSetTable& areaSets_;
  std::deque<CFormulaData*> formulas_;                         // by id - 1; null = hole
  boost::unordered_flat_map<int32_t, int32_t> formulaByText_;  // text string id -> formula id
  std::set<int32_t> holes_;                                    // table positions of holes
};

}  // namespace sheet::storage
