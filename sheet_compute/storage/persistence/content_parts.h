// ContentParts: the memory handler's parts as its content storage loads them from and writes them
// to a backing storage, with the document flags and the reset that empties every store.
//
// Only references: the memory handler owns every part and makes this view of them; each must
// outlive the content storage that keeps the view.
#pragma once

#include <cstdint>

#include "storage/areas/area_set_table.h"
#include "storage/cells/cell_values.h"
#include "storage/common/document_holders.h"
#include "storage/cells/formula_table.h"
#include "storage/persistence/journal_record_table.h"
#include "storage/sets/set_tables.h"
#include "storage/common/store_shared.h"
#include "storage/strings/string_heap.h"
#include "storage/edits/structural_edits.h"

namespace sheet::storage {

struct ContentParts {
  StoreShared& shared;
  CDocumentHolders& holders;
  CStringHeap& strings;
  CFormulaTable& formulas;
  CAreaSetTable& areaSets;
  CCellValues& cells;
  CActionJournal& journal;
  CSetTables& sets;
  CStructuralEdits& edits;
  int32_t& documentFlags;

  // Empties every store (strings, formulas, area sets, journal records, sheets, string blocks),
  // after detaching every backup that still holds data of them, and marks the document modified.
  void ResetStores() const;
};

}  // namespace sheet::storage
