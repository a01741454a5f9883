// CAttributeData: one named attribute of the attribute table.
#include <memory>

#include "storage/memory_handler.h"
#include "storage/set_tables.h"

namespace sheet::storage {

// Gives back the ids this attribute holds in the owner's string and area-set tables; with no owner
// there is no table to give them to.
CAttributeData::~CAttributeData() {
  if (owner_ == nullptr) return;
  CMemoryHandler& memory = owner_->Memory();
  memory.Strings().ReleaseString(nameId_);
  memory.Strings().ReleaseString(valueId_);
  memory.AreaSets().ReleaseAreaSet(areaSetId_);
}

RefPtr<IAreaSet> CAttributeData::GetAreaSet() const {
  if (owner_ == nullptr) return nullptr;
  return owner_->Memory().AreaSets().GetAreaSet(areaSetId_);
}

std::u16string CAttributeData::GetName() const {
  return owner_ == nullptr ? std::u16string() : owner_->Memory().Strings().ReadString(nameId_);
}

// Tries the value as raw bytes first and falls back to text when ReadBytes answers false. The
// first call passes no buffer and serves to learn the size; the second fills the buffer.
RefPtr<CAttributeValue> CAttributeData::GetValue() const {
  if (owner_ == nullptr) return base::MakeRef<CAttributeValue>(std::u16string());
  CMemoryHandler& memory = owner_->Memory();
  int32_t size = 0;
  if (memory.Strings().ReadBytes(valueId_, &size, nullptr)) {
    // A size of 0 still allocates one byte.
    auto bytes = std::make_unique<unsigned char[]>(static_cast<size_t>(size > 0 ? size : 1));
    memory.Strings().ReadBytes(valueId_, &size, bytes.get());
    // release() ends this function's ownership of the array, so nothing here frees it afterwards.
    return base::MakeRef<CAttributeValue>(size, bytes.release(), false);
  }
  return base::MakeRef<CAttributeValue>(memory.Strings().ReadString(valueId_));
}

}  // namespace sheet::storage
