// The counted interfaces of the store's shared sets and of its walkers: range sets (lists of
// references, relative to a base cell), selections, named attributes, the one-cell view and the
// eight iterators.
//
// Every creating operation hands its object out with one reference for the caller. Objects
// point into the memory handler without keeping it alive: they are made and used by the change
// manager's worker or by readers holding the consistency guard, and never kept across changes.
// None of them locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "base/reference_count.h"
#include "storage/interfaces/attribute_value.h"
#include "storage/references/cell_range.h"
#include "storage/references/cell_reference.h"
#include "storage/common/stored_objects.h"

namespace sheet::storage {

// ---------------------------------------------------------------------------------- iterators
// Positioned on the first element when made. Next on a finished iterator returns false at once.

// The cells of a list of ranges, each range column by column, each column top to bottom.
class IAreaSetIterator : public base::IReferenceCount {
 public:
  // {-1, -1, -1} when done.
  virtual CellAddress GetAddress() const = 0;
  // Whether the iterator is not done after the step.
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
};

// The cells of a range set's disjoint pieces.
class IRangeSetIterator : public base::IReferenceCount {
 public:
  // Valid only while not done.
  virtual CellAddress GetAddress() const = 0;
  // Total number of cells that the references name (before any cut to the sheet's extent).
  virtual int64_t GetCount() const = 0;
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
};

// Cell blocks (row band x column band) that meet a list of ranges.
class ICellBlockIterator : public base::IReferenceCount {
 public:
  struct Size {
    int32_t columns = 0;
    int32_t rows = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  // Valid only while not done.
  virtual CellAddress GetOrigin() const = 0;
  virtual Size GetSize() const = 0;
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
};

// Row bands that meet a list of ranges.
class IRowPropBlockIterator : public base::IReferenceCount {
 public:
  // {sheet, 0, first row of the band}.
  virtual CellAddress GetOrigin() const = 0;
  // {1, rows of the band}.
  virtual ICellBlockIterator::Size GetSize() const = 0;
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
};

class IAttribute;
class ISelectionData;
class ICellData;

class IAttributeIterator : public base::IReferenceCount {
 public:
  virtual RefPtr<IAttribute> GetAttribute() const = 0;  // null when done
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
};

class IFormulaIterator : public base::IReferenceCount {
 public:
  virtual RefPtr<IFormula> GetFormula() const = 0;  // null when done
  // Always true; callers test IsDone.
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
};

class ISelectionDataIterator : public base::IReferenceCount {
 public:
  virtual RefPtr<ISelectionData> GetSelection() const = 0;  // null when done
  // Always true; callers test IsDone.
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
};

// The cells of one range, column by column, each column top to bottom.
class ICellDataIterator : public base::IReferenceCount {
 public:
  virtual RefPtr<ICellData> GetCellData() const = 0;  // null when done
  virtual CellAddress GetAddress() const = 0;
  // Always true; callers test IsDone.
  virtual bool Next() = 0;
  virtual bool IsDone() const = 0;
  // The range as given (not resolved).
  virtual CellRange GetRange() const = 0;
};

// --------------------------------------------------------------------------------- the sets

// A list of references, relative to a base cell (the formula's cell) where not absolute.
// Immutable once registered.
class IRangeSet : public base::IReferenceCount {
 public:
  // Walks the disjoint cells of the references resolved against `base`. The walk skips cells
  // outside the sheet's allocated extent (they hold nothing), so a reference to a huge area of
  // a small sheet costs no more than the sheet; GetCount still counts every named cell.
  virtual RefPtr<IRangeSetIterator> CreateIterator(const CellAddress& base) const = 0;
  // Top-left cell of the first reference; {-1, -1, -1} when empty.
  virtual CellAddress GetFirstAddress(const CellAddress& base) const = 0;
  virtual bool ContainsRange(const CellRange& range, const CellAddress& base) const = 0;
  virtual bool ContainsAddress(const CellAddress& address, const CellAddress& base) const = 0;
  virtual bool IntersectsRange(const CellRange& range, const CellAddress& base) const = 0;
  // Registered sets (an equal registered set is shared), with one reference for the caller.
  virtual RefPtr<IRangeSet> Intersect(const IRangeSet& other, const CellAddress& base) const = 0;
  virtual RefPtr<IRangeSet> Union(const IRangeSet& other) const = 0;
  virtual int32_t GetCount() const = 0;
  // Null unless 0 <= index < GetCount().
  virtual const CellReference* GetReference(int32_t index) const = 0;
  virtual bool IsEmpty() const = 0;
  virtual bool IsSingleCell() const = 0;
  // The stored bracket texts, joined without separator.
  virtual std::u16string GetText() const = 0;
  // The A1 texts relative to base, joined without separator.
  virtual std::u16string GetDisplayText(const CellAddress& base) const = 0;
};

// A selection: a flags word (opaque here) and an interned area set.
class ISelectionData : public base::IReferenceCount {
 public:
  virtual int32_t GetId() const = 0;
  virtual void SetFlags(int32_t flags) = 0;
  virtual int32_t GetFlags() const = 0;
  virtual void Clear() = 0;
  virtual void AddSelection(const ISelectionData& other) = 0;
  virtual void AddRanges(const RangeList& ranges) = 0;
  virtual void AddRange(const CellRange& range) = 0;
  // A copy of the ranges; empty when the selection has no area set.
  virtual RangeList GetRanges() const = 0;
  // Moves the ranges of `sheet` within columns c1..c2 (-1: unlimited) for `count` rows inserted
  // before `row` or deleted from it; true when a range was affected.
  virtual bool AdjustForRows(int32_t sheet, int32_t row, int32_t count, int32_t firstColumn,
                             int32_t lastColumn, bool remove) = 0;
  virtual bool AdjustForColumns(int32_t sheet, int32_t column, int32_t count, int32_t firstRow,
                                int32_t lastRow, bool remove) = 0;
};

// A named attribute: a name, a text or byte value and the cells that carry it (none: a document
// attribute).
class IAttribute : public base::IReferenceCount {
 public:
  virtual RefPtr<IAreaSet> GetAreaSet() const = 0;  // null for a document attribute
  virtual std::u16string GetName() const = 0;
  virtual RefPtr<CAttributeValue> GetValue() const = 0;
};

// ------------------------------------------------------------------------------- one cell

// One cell's view (CCellData over a stored cell; the formula engine's value cell over a value).
class ICellData : public base::IReferenceCount {
 public:
  virtual double GetNumber() = 0;
  virtual void SetNumber(double value, int32_t kind, bool unlink) = 0;
  virtual int64_t GetInteger() = 0;
  virtual void SetInteger(int64_t value, bool unlink) = 0;
  virtual std::u16string GetText() = 0;
  virtual void SetText(std::u16string_view text, bool unlink) = 0;
  virtual void SetFormula(std::u16string_view text) = 0;
  virtual RefPtr<IFormula> GetFormula() = 0;
  virtual RefPtr<IRangeSet> GetAttributes() = 0;
  virtual void AddAttribute(CellReference reference) = 0;
  virtual void RemoveAttribute(CellReference reference) = 0;
  virtual int32_t GetValueType() = 0;
  virtual bool HasFormula() = 0;
  virtual bool HasAttributes() = 0;
  virtual bool HasValue() = 0;
  virtual bool IsError() = 0;
  virtual base::EErrorValue GetErrorCode() = 0;
  virtual bool NeedsCalculation() = 0;
  virtual bool IsText() = 0;
  // Kinds 2 and 3 only; the date and time kinds are not numeric here.
  virtual bool IsNumeric() = 0;
  // Truth as the logical functions take it: no value, "", "FALSE" (exact), integer 0, 0.0.
  virtual bool IsFalse() = 0;
};

}  // namespace sheet::storage
