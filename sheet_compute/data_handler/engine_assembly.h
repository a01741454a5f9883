// Builds the whole engine: the memory handler over the two heaps, the change manager, the
// calculation engine and the data handler, wired together, with the worker running.
#pragma once

#include <functional>
#include <string_view>

#include "base/heap.h"
#include "data_handler/data_handler.h"

namespace sheet::data_handler {

struct EngineOptions {
  // False leaves the change manager in inline mode (requests applied on the queuing thread).
  bool startWorker = true;
  // Takes the engine's log messages (faults of the recalculation), on the worker thread; none:
  // not logged.
  std::function<void(std::string_view message)> log;
  // Formulas folding the same range share the fold's result (CRangeResultCache); false folds
  // every time. The values are the same either way.
  bool shareRangeResults = true;
};

// The data handler with one reference held by the result. The heaps are borrowed and must
// outlive the engine. Destroying the data handler stops the worker before the stores go.
RefPtr<CDataHandler> CreateSheetEngine(base::ISpreadsheetHeap& heapA, base::ISpreadsheetHeap& heapB,
                                       const EngineOptions& options = {});

}  // namespace sheet::data_handler
