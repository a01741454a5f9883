// The data handler's row properties and function catalogue.
#include <optional>

#include "data_handler/data_handler.h"

namespace sheet::data_handler {

namespace {

// Row-property writes go straight to the store from the caller's thread: the worker's request
// application and result storing (which hold the structure lock for writing) are held off
// meanwhile. On the worker itself nothing needs holding.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(CChangeManager& manager) {
    if (!manager.OnWorkerThread()) lock_.emplace(manager.StructureLock(), true);
  }

 private:
  std::optional<QueuingRwMutex::scoped_lock> lock_;
};

}  // namespace

EErrorValue CDataHandler::DefineRowProperty(int32_t flags, int32_t sheet, int32_t kind,
                                            int32_t size) {
  return ReadChecked(flags, [&]() -> EErrorValue {
    StoreWriteLock lock(*manager_);
    return memory_->DefineRowProperty(flags, sheet, kind, size);
  });
}

EErrorValue CDataHandler::SetRowProperty(int32_t flags, CellAddress key, const void* bytes) {
  if (bytes == nullptr) return base::InvalidArgument;
  StoreWriteLock lock(*manager_);
  return memory_->SetRowProperty(flags, key, bytes);
}

EErrorValue CDataHandler::GetRowProperty(int32_t flags, CellAddress key, void* buffer) {
  if (buffer == nullptr) return base::InvalidArgument;
  return ReadChecked(flags,
                     [&]() -> EErrorValue { return memory_->GetRowProperty(flags, key, buffer); });
}

EErrorValue CDataHandler::GetFunctionCatalog(std::u16string* xml) {
  if (xml == nullptr) return base::InvalidArgument;
  *xml = engine_->GetFunctionCatalogueXml();
  return base::NoError;
}

}  // namespace sheet::data_handler
