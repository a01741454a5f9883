#include "data_handler/data_handler.h"

namespace sheet::data_handler {

CDataHandler::CDataHandler()
    : storage_(*this, partners_),
      actions_(*this, partners_),
      values_(*this, partners_),
      objects_(*this, partners_),
      edits_(*this, partners_),
      clipboard_(*this, partners_),
      attributes_(*this, partners_),
      document_(*this, partners_) {}

CDataHandler::~CDataHandler() {
  clipboard_.Release();
  partners_.manager.reset();
  partners_.engine.reset();
  partners_.memory.reset();
}

void CDataHandler::Initialize(RefPtr<formula::CCalculationEngine> engine,
                              RefPtr<storage::CMemoryHandler> memory,
                              RefPtr<CChangeManager> manager) {
  partners_.engine = std::move(engine);
  partners_.memory = std::move(memory);
  partners_.manager = std::move(manager);
}

}  // namespace sheet::data_handler
