// CStructuralEdits: rows, columns and partial ranges of cells inserted, deleted, cleared, moved
// and copied, and sheets inserted, deleted, moved and renamed. The cell store moves the records;
// the edits check their arguments first, so that a refused edit changes nothing, take the
// references of the cells they write and keep the named attributes' areas in step.
//
// Threads: the change manager's worker only, with the references inside formulas adjusted by the
// caller. Mode 1: rows, cells shifted down or up; mode 0: columns, cells shifted right or left.
// Argument combinations that the operations reject throw XOVM 0xA0048210 before anything
// changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/cells/cell_values.h"
#include "storage/cells/formula_table.h"
#include "storage/common/cell_block.h"
#include "storage/common/store_shared.h"
#include "storage/references/cell_range.h"
#include "storage/sets/attribute_table.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

// Told of every formula cell that a copy from another handler writes, to set the formula through
// the target's change manager.
class IPasteFormulaCallback {
 public:
  virtual void PasteFormula(const CellAddress& target, int32_t sourceFormulaId) = 0;

 protected:
  ~IPasteFormulaCallback() = default;
};

// The text of a source cell by the string id its record holds.
using SourceTextReader = std::function<std::u16string(int32_t stringId)>;

class CStructuralEdits {
 public:
  CStructuralEdits(StoreShared& shared, CCellValues& cells, CStringHeap& strings,
                   CFormulaTable& formulas, CAttributeTable& attributes)
      : shared_(shared),
        cells_(cells),
        strings_(strings),
        formulas_(formulas),
        attributes_(attributes) {}
  CStructuralEdits(const CStructuralEdits&) = delete;
  CStructuralEdits& operator=(const CStructuralEdits&) = delete;

  void InsertRowsOrColumns(int32_t mode, const CellRange& range);
  void DeleteRowsOrColumns(int32_t mode, const CellRange& range);
  // The range's cells inside the sheet's extent: with clearValues their values are cleared,
  // otherwise only their string and formula links are dropped.
  void ClearRange(const CellRange& range, bool clearValues, IFormulaUnlinkObserver* observer);
  // The row count of a deletion resolved against the last used row (0: nothing to delete).
  CellRange ClampRowsToUsed(const CellRange& range);
  // Writes one source column block (frozen from this handler) into place (`offset` is a
  // {sheet, column, row} difference, its sheet unused): column
  // target.column + offset.column, rows as the cell store's WriteBlockIntoRange. The written
  // cells take this handler's references for their texts and formula entries.
  void MoveCells(const CellAddress& target, const SheetSize& size, const CellAddress& offset,
                 const CellRange& sourceRange, CCellBlock* block);
  // As MoveCells for a block of another handler whose texts `sourceText` reads: the texts of
  // the copied range are interned here, and the source's formula ids and per-cell attribute sets
  // are never carried (those ids mean other objects here); formulas go through `paste` when
  // given.
  void CopyCells(const SourceTextReader& sourceText, IPasteFormulaCallback* paste,
                 const CellAddress& target, const SheetSize& size, const CellAddress& offset,
                 const CellRange& sourceRange, const CellRange& copiedRange, CCellBlock* block);

  void SetSheetName(int32_t index, std::u16string_view name);
  void InsertSheets(int32_t first, int32_t count);
  void DeleteSheets(int32_t first, int32_t count);
  void MoveSheets(int32_t first, int32_t count, int32_t target);

 private:
  StoreShared& shared_;
  CCellValues& cells_;
  CStringHeap& strings_;
  CFormulaTable& formulas_;
  CAttributeTable& attributes_;
};

}  // namespace sheet::storage
