// sheet_compute IN OUT: computes the sheets of IN and writes the results to OUT.
#include <malloc.h>

#include <iostream>

#include "data_handler/engine_assembly.h"
#include "frame/sheet_compute_main.h"

namespace {

// Assembles the engine over the two heaps: cell store, change manager with its worker,
// calculation engine and data handler.
sheet::frame::DataHandlerOwner CreateEngine(sheet::frame::ISpreadsheetHeap& a,
                                            sheet::frame::ISpreadsheetHeap& b) {
  return sheet::frame::DataHandlerOwner(sheet::data_handler::CreateSheetEngine(a, b).detach());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // One heap arena for the main thread and the change manager's worker: the worker's engine then
  // reuses the memory that the main thread frees (the input document) instead of growing an arena
  // of its own, which lowers the peak and the page faults. Set before any thread starts.
  mallopt(M_ARENA_MAX, 1);
#endif
  std::ios::sync_with_stdio(true);
  sheet::frame::LogWriter log(std::cout);
  const sheet::frame::ComputeEnvironment env{CreateEngine, &log};
  return sheet::frame::RunSheetCompute(argc, argv, env, std::cerr);
}
