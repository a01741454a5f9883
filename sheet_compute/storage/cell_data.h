// CCellData: the one-cell view of a stored cell, and CCellDataIterator, the walk that hands them
// out over the cells of a range. Every operation goes to the memory handler's cell values and set
// tables with the cell's address; neither object takes a reference on the memory handler, which
// must outlive them. Made by the memory handler (for an address or a range).
#pragma once

#include <cstdint>

#include "storage/cells/cell_store.h"
#include "storage/cells/cell_values.h"
#include "storage/interfaces/set_interfaces.h"
#include "storage/sets/range_set_table.h"

namespace sheet::storage {

class CCellData final : public base::CReferenceCountImpl<ICellData> {
 public:
  CCellData(CRangeSetTable& sets, const CellAddress& address) : sets_(&sets), address_(address) {}

  const CellAddress& Address() const { return address_; }

  double GetNumber() override;
  void SetNumber(double value, int32_t kind, bool unlink) override;
  int64_t GetInteger() override;
  void SetInteger(int64_t value, bool unlink) override;
  std::u16string GetText() override;
  void SetText(std::u16string_view text, bool unlink) override;
  void SetFormula(std::u16string_view text) override;
  RefPtr<IFormula> GetFormula() override;
  RefPtr<IRangeSet> GetAttributes() override;
  void AddAttribute(CellReference reference) override;
  void RemoveAttribute(CellReference reference) override;
  int32_t GetValueType() override;
  bool HasFormula() override;
  bool HasAttributes() override;
  bool HasValue() override;
  bool IsError() override;
  base::EErrorValue GetErrorCode() override;
  bool NeedsCalculation() override;
  bool IsText() override { return GetValueType() == 1; }
  bool IsNumeric() override {
    const int32_t kind = GetValueType();
    return kind == 2 || kind == 3;
  }
  bool IsFalse() override;

 private:
  CRangeSetTable* sets_;
  CellAddress address_;
};

// The truth of a stored cell: true for no value, an empty text, the text "FALSE", integer 0
// and a number or date kind equal to 0.0. What ICellData::IsFalse answers.
bool StoredCellIsFalse(CCellValues& cells, const CellAddress& cell);

// Column by column, each column top to bottom. An open row count runs each column down to that
// column's last used row; an open column count runs to the last used column. Every column yields
// at least the range's first row.
class CCellDataIterator final : public base::CReferenceCountImpl<ICellDataIterator> {
 public:
  CCellDataIterator(CRangeSetTable& sets, const CellRange& range);

  RefPtr<ICellData> GetCellData() const override;
  CellAddress GetAddress() const override;
  bool Next() override;
  bool IsDone() const override { return column_ > lastColumn_; }
  CellRange GetRange() const override { return range_; }

 private:
  int64_t LastRowOf(int64_t column) const;

  CRangeSetTable* sets_;
  CellRange range_;
  int64_t column_;
  int64_t row_;
  int64_t lastRow_ = 0;
  int64_t lastColumn_ = 0;
  SheetSize size_;
};

}  // namespace sheet::storage
