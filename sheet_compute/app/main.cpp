// sheet_compute IN OUT: computes the sheets of IN and writes the results to OUT.
#include <iostream>

#include "data_handler/engine_assembly.h"
#include "app/sheet_compute_main.h"

namespace {

// Assembles the engine over the two heaps: cell store, change manager with its worker,
// calculation engine and data handler.
sheet::app::DataHandlerOwner CreateEngine(sheet::base::ISpreadsheetHeap& a,
                                            sheet::base::ISpreadsheetHeap& b) {
  return sheet::app::DataHandlerOwner(sheet::data_handler::CreateSheetEngine(a, b).detach());
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  sheet::app::LogWriter log(std::cout);
  const sheet::app::ComputeEnvironment env{CreateEngine, &log};
  return sheet::app::RunSheetCompute(argc, argv, env, std::cerr);
}
