#include "data_handler/engine_assembly.h"

namespace sheet::data_handler {

RefPtr<CDataHandler> CreateSheetEngine(frame::ISpreadsheetHeap& heapA,
                                       frame::ISpreadsheetHeap& heapB,
                                       const EngineOptions& options) {
  auto memory = frame::MakeRef<storage::CMemoryHandler>();
  memory->Init(&heapA, &heapB);
  auto manager = frame::MakeRef<CChangeManager>();
  auto engine = frame::MakeRef<formula::CCalculationEngine>();
  manager->Update(engine.get(), memory.get());
  engine->Update(manager->FormulaContext());
  auto handler = frame::MakeRef<CDataHandler>();
  handler->Initialize(engine, memory, manager);
  if (options.startWorker) manager->StartWorker();
  return handler;
}

}  // namespace sheet::data_handler
