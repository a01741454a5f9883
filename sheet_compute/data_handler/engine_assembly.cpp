/*
 * Creates the engine's parts first and links them afterwards, because the change manager needs the
 * calculation engine and the engine in turn needs the manager's formula context.
 */
#include "data_handler/engine_assembly.h"

#include "formula/formatters.h"

namespace sheet::data_handler {

RefPtr<CDataHandler> CreateSheetEngine(base::ISpreadsheetHeap& heapA, base::ISpreadsheetHeap& heapB,
                                       const EngineOptions& options) {
  auto memory = base::MakeRef<storage::CMemoryHandler>(formula::CreateCellFormatters);
  memory->Init(&heapA, &heapB);
  auto manager = base::MakeRef<CChangeManager>();
  auto engine = base::MakeRef<formula::CCalculationEngine>();
  manager->Update(engine.get(), memory.get());
  manager->SetLogSink(options.log);
  manager->SetSharesRangeResults(options.shareRangeResults);
  engine->Update(manager->FormulaContext());
  auto handler = base::MakeRef<CDataHandler>();
  handler->Initialize(engine, memory, manager);
  // Comes last so that the log sink, the sharing option and the links between the parts are all
  // set before the worker thread exists.
  if (options.startWorker) manager->StartWorker();
  return handler;
}

}  // namespace sheet::data_handler
