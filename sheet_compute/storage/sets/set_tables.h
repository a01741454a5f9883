// CSetTables: the memory handler's tables of range sets (with the per-cell attribute sets),
// selections and named attributes, each a part of its own with its fields and its locks:
//   CRangeSetTable   range sets and per-cell attribute sets (range_set_table.h)
//   CSelectionTable  selections (selection_table.h)
//   CAttributeTable  named attributes and the cell format (attribute_table.h)
// Callers reach the parts through the accessors; the face itself only resets and finishes a
// load of all three, in the order their holdings need.
//
// Locks, in order: the attribute mutex (CAttributeTable) before the area-set mutex; range-set
// registration takes the store mutex, never while the attribute mutex is held by it.
#pragma once

#include "storage/areas/area_set_table.h"
#include "storage/cells/cell_values.h"
#include "storage/common/store_shared.h"
#include "storage/sets/attribute_table.h"
#include "storage/sets/range_set_table.h"
#include "storage/sets/selection_table.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

class CSetTables final {
 public:
  // The parts must outlive the tables: they keep the strings, area sets and cell records.
  CSetTables(StoreShared& shared, CStringHeap& strings, CAreaSetTable& areaSets, CCellValues& cells)
      : rangeSets_(shared, cells),
        selections_(shared, areaSets),
        attributes_(shared, strings, areaSets, cells) {}
  ~CSetTables() { Reset(); }
  CSetTables(const CSetTables&) = delete;
  CSetTables& operator=(const CSetTables&) = delete;

  CRangeSetTable& RangeSets() { return rangeSets_; }
  CSelectionTable& Selections() { return selections_; }
  CAttributeTable& Attributes() { return attributes_; }
  const CRangeSetTable& RangeSets() const { return rangeSets_; }
  const CSelectionTable& Selections() const { return selections_; }
  const CAttributeTable& Attributes() const { return attributes_; }

  // Drops every selection, attribute and range set, in that order: the first two hold strings
  // and area sets, cells hold range sets (holders outside must not outlive this).
  void Reset() {
    selections_.Reset();
    attributes_.Reset();
    rangeSets_.Reset();
  }

  // After a load placed range sets and selections: their tables' empty entries become holes.
  void FinishLoad() {
    rangeSets_.FinishLoad();
    selections_.FinishLoad();
  }

 private:
  CRangeSetTable rangeSets_;
  CSelectionTable selections_;
  CAttributeTable attributes_;
};

}  // namespace sheet::storage
