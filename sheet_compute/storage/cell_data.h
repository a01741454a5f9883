// CCellData: the one-cell view of a stored cell. Every operation goes to the memory handler with
// the cell's address; the object takes no reference on the memory handler, which must outlive
// it. Made by the memory handler (for an address) and by cell-data iterators.
#pragma once

#include "storage/set_interfaces.h"

namespace sheet::storage {

class CSetTables;

class CCellData final : public base::CReferenceCountImpl<ICellData> {
 public:
  CCellData(CSetTables& sets, const CellAddress& address) : sets_(&sets), address_(address) {}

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
  CSetTables* sets_;
  CellAddress address_;
};

// The truth of a stored cell: true for no value, an empty text, the text "FALSE", integer 0
// and a number or date kind equal to 0.0. What ICellData::IsFalse answers.
class IMemoryHandler;
bool StoredCellIsFalse(IMemoryHandler& memory, const CellAddress& cell);

}  // namespace sheet::storage
