#include "storage/cell_data.h"

#include "storage/memory_handler.h"
#include "storage/set_tables.h"

namespace sheet::storage {

double CCellData::GetNumber() { return sets_->Memory().GetNumber(address_); }

void CCellData::SetNumber(double value, int32_t kind, bool unlink) {
  sets_->Memory().SetNumber(address_, value, static_cast<uint32_t>(kind), unlink);
}

int64_t CCellData::GetInteger() { return sets_->Memory().GetInteger(address_); }

void CCellData::SetInteger(int64_t value, bool unlink) {
  sets_->Memory().SetInteger(address_, value, unlink);
}

std::u16string CCellData::GetText() { return sets_->Memory().GetText(address_); }

void CCellData::SetText(std::u16string_view text, bool unlink) {
  sets_->Memory().SetText(address_, text, unlink, true);
}

void CCellData::SetFormula(std::u16string_view text) { sets_->Memory().SetFormula(address_, text); }

RefPtr<IFormula> CCellData::GetFormula() { return sets_->Memory().GetFormula(address_); }

RefPtr<IRangeSet> CCellData::GetAttributes() { return sets_->GetAttributes(address_); }

void CCellData::AddAttribute(CellReference reference) { sets_->AddAttribute(address_, reference); }

void CCellData::RemoveAttribute(CellReference reference) {
  sets_->RemoveAttribute(address_, reference);
}

int32_t CCellData::GetValueType() {
  return static_cast<int32_t>(sets_->Memory().GetValueType(address_));
}

bool CCellData::HasFormula() { return sets_->Memory().HasFormula(address_); }
bool CCellData::HasAttributes() { return sets_->HasAttributes(address_); }
bool CCellData::HasValue() { return sets_->Memory().HasValue(address_); }
bool CCellData::IsError() { return sets_->Memory().IsError(address_); }
base::EErrorValue CCellData::GetErrorCode() { return sets_->Memory().GetErrorCode(address_); }
bool CCellData::NeedsCalculation() { return sets_->Memory().NeedsCalculation(address_); }

bool CCellData::IsFalse() { return StoredCellIsFalse(sets_->Memory(), address_); }

bool StoredCellIsFalse(IMemoryHandler& memory, const CellAddress& cell) {
  const int32_t kind = memory.HasValue(cell) ? static_cast<int32_t>(memory.GetValueType(cell)) : 0;
  switch (kind) {
    case 0:
      return true;
    case 1: {
      const std::u16string text = memory.GetText(cell);
      return text.empty() || text == u"FALSE";
    }
    case 2:
      return memory.GetInteger(cell) == 0;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return memory.GetNumber(cell) == 0.0;
    default:
      return false;
  }
}

}  // namespace sheet::storage
