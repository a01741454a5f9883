// sheet_compute IN OUT: computes the sheets of IN and writes the results to OUT.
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
  std::ios::sync_with_stdio(true);
  sheet::frame::LogWriter log(std::cout);
  const sheet::frame::ComputeEnvironment env{CreateEngine, &log};
  return sheet::frame::RunSheetCompute(argc, argv, env, std::cerr);
}
