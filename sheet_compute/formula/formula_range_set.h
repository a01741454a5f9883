// The references of one range token, and the walk over their cells.
//
// A range set is an immutable, counted list of CellReference (relative parts are offsets from
// the formula's cell, the base). The context of the formula engine makes them from reference
// texts (IFormulaContext::ParseRangeSet); CFormulaRangeSet is the plain implementation that a
// context may hand out. Range sets are never changed after they are made, so they may be read
// by any thread that holds one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formula/counted.h"
#include "storage/references/cell_range.h"
#include "storage/references/cell_reference.h"

namespace sheet::formula {

using storage::CellAddress;
using storage::CellRange;
using storage::CellReference;

class IFormulaRangeSet : public IReferenceCount {
 public:
  virtual int32_t GetCount() = 0;
  // Null unless 0 <= index < GetCount().
  virtual const CellReference* GetReference(int32_t index) = 0;
  virtual bool IsEmpty() = 0;
  // Exactly one reference of one column and one row.
  virtual bool IsSingleCell() = 0;
  // Top-left cell of the first reference resolved against base; {-1, -1, -1} when empty.
  virtual CellAddress GetFirstAddress(const CellAddress& base) = 0;
  // The stored bracket texts of the references, joined without separator.
  virtual std::u16string GetText() = 0;
  // The A1 texts of the references relative to base, joined without separator.
  virtual std::u16string GetDisplayText(const CellAddress& base) = 0;

 protected:
  virtual ~IFormulaRangeSet() = default;
};

class CFormulaRangeSet final : public CReferenceCountImpl<IFormulaRangeSet> {
 public:
  explicit CFormulaRangeSet(std::vector<CellReference> references);

  int32_t GetCount() override;
  const CellReference* GetReference(int32_t index) override;
  bool IsEmpty() override;
  bool IsSingleCell() override;
  CellAddress GetFirstAddress(const CellAddress& base) override;
  std::u16string GetText() override;
  std::u16string GetDisplayText(const CellAddress& base) override;

  const std::vector<CellReference>& References() const { return references_; }

 private:
  std::vector<CellReference> references_;
};

// Reads a reference text as the store's range-set parser does: an empty text or one ending in
// "]" is a run of stored bracket references (refused unless storedForm), anything else one A1
// reference whose sheet part is looked up by name first. False when the text does not parse.
bool ParseReferenceText(std::u16string_view text, const CellAddress& base, bool storedForm,
                        const storage::SheetIndexLookup& lookup,
                        std::vector<CellReference>& references);

// Walk over the cells of a range set: every cell once, the references resolved against the
// base and cut into disjoint pieces in order, each piece column by column, each column top to
// bottom. Positioned on the first cell at construction.
class IFormulaRangeIterator : public IReferenceCount {
 public:
  virtual bool IsDone() = 0;
  // Valid only while not done.
  virtual CellAddress GetAddress() = 0;
  // Moves one cell on; false when the walk is finished.
  virtual bool Next() = 0;
  // Moves past the cells from the position on that the store holds nothing for because they lie
  // past their sheet's written area (each would read as a cell without a value); answers how
  // many. A walk that cannot tell moves nowhere and answers 0.
  virtual int64_t SkipBlanks() { return 0; }

 protected:
  virtual ~IFormulaRangeIterator() = default;
};

class CFormulaRangeIterator final : public CReferenceCountImpl<IFormulaRangeIterator> {
 public:
  CFormulaRangeIterator(IFormulaRangeSet& rangeSet, const CellAddress& base);

  bool IsDone() override;
  CellAddress GetAddress() override;
  bool Next() override;

 private:
  std::vector<CellRange> pieces_;
  size_t current_ = 0;
  uint64_t position_ = 0;
};

}  // namespace sheet::formula
