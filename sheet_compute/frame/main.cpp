// sheet_compute IN OUT: computes the sheets of IN and writes the results to OUT.
#include <iostream>

#include "frame/memory_data_handler.h"
#include "frame/sheet_compute_main.h"

namespace {

// Assembles the engine over the two heaps. Until the cell store, change manager and calculation
// engine are wired here, the in-memory data handler stands in (values stored, nothing computed).
sheet::frame::DataHandlerOwner CreateEngine(sheet::frame::ISpreadsheetHeap&,
                                            sheet::frame::ISpreadsheetHeap&) {
  return sheet::frame::DataHandlerOwner(new sheet::frame::CMemoryDataHandler());
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  sheet::frame::LogWriter log(std::cout);
  const sheet::frame::ComputeEnvironment env{CreateEngine, &log};
  return sheet::frame::RunSheetCompute(argc, argv, env, std::cerr);
}
