// CAttributeData: one named attribute of the attribute table.
#include <memory>

#include "storage/sets/attribute_table.h"

namespace sheet::storage {

CAttributeData::~CAttributeData() {
  // Without an owner there are no tables to return the name, value and area set references to.
  if (owner_ == nullptr) return;
  owner_->Strings().ReleaseString(nameId_);
  owner_->Strings().ReleaseString(valueId_);
  owner_->AreaSets().ReleaseAreaSet(areaSetId_);
}

RefPtr<IAreaSet> CAttributeData::GetAreaSet() const {
  if (owner_ == nullptr) return nullptr;
  return owner_->AreaSets().GetAreaSet(areaSetId_);
}

std::u16string CAttributeData::GetName() const {
  return owner_ == nullptr ? std::u16string() : owner_->Strings().ReadString(nameId_);
}

// Tries the value as bytes first and falls back to a string when ReadBytes refuses the id. Without
// an owner the result is an empty string value, not null.
RefPtr<CAttributeValue> CAttributeData::GetValue() const {
  if (owner_ == nullptr) return base::MakeRef<CAttributeValue>(std::u16string());
  CStringHeap& strings = owner_->Strings();
  int32_t size = 0;
  // Called with no buffer, this only fetches the size; the second call fills the buffer allocated
  // from it.
  if (strings.ReadBytes(valueId_, &size, nullptr)) {
    auto bytes = std::make_unique<unsigned char[]>(static_cast<size_t>(size > 0 ? size : 1));
    strings.ReadBytes(valueId_, &size, bytes.get());
    // release() gives up the unique_ptr's ownership, so the buffer outlives this block.
    return base::MakeRef<CAttributeValue>(size, bytes.release(), false);
  }
  return base::MakeRef<CAttributeValue>(strings.ReadString(valueId_));
}

}  // namespace sheet::storage
