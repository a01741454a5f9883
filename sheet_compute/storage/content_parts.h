// ContentParts: the memory handler's parts as its content storage loads them from and writes them
// to a backing storage, with the document flags and the reset that empties every store.
//
// Only references: the memory handler owns every part and makes this view of them; each must
// outlive the content storage that keeps the view.
#pragma once

#include <cstdint>

#include "storage/area_set_table.h"
#include "storage/cell_values.h"
#include "storage/document_holders.h"
#include "storage/formula_table.h"
#include "storage/journal_record_table.h"
#include "storage/set_tables.h"
#include "storage/store_shared.h"
#include "storage/string_heap.h"
#include "storage/structural_edits.h"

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
