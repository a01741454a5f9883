// sheet_compute IN OUT: computes the sheets of IN and writes the results to OUT.
#include <iostream>
#include <string_view>

#include "app/sheet_compute_main.h"
#include "data_handler/engine_assembly.h"

namespace {

// Assembles the engine over the two heaps: cell store, change manager with its worker,
// calculation engine and data handler. The engine's faults go to `log`, which outlives it.
sheet::app::DataHandlerOwner CreateEngine(sheet::base::ISpreadsheetHeap& a,
                                          sheet::base::ISpreadsheetHeap& b,
                                          sheet::app::LogWriter& log) {
  sheet::data_handler::EngineOptions options;
  options.log = [&log](std::string_view message) { log.Write(message); };
  return sheet::app::DataHandlerOwner(
      sheet::data_handler::CreateSheetEngine(a, b, options).detach());
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  sheet::app::LogWriter log(std::cout);
  const sheet::app::ComputeEnvironment env{
      [&log](sheet::base::ISpreadsheetHeap& a, sheet::base::ISpreadsheetHeap& b) {
        return CreateEngine(a, b, log);
      },
      &log};
  return sheet::app::RunSheetCompute(argc, argv, env, std::cerr);
}
