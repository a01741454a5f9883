// Runs the built sheet_compute program on the cases in tests/e2e/sheet_engine (formulas,
// recalculation, cycles, sheets) with the real engine.
#include <gtest/gtest.h>

#include "app/program_fixtures.h"

namespace sheet::data_handler {
namespace {

using namespace app::testing;

TEST(SheetEngineProgramTest, FixtureCases) {
  if (!fs::exists(ProgramPath())) GTEST_SKIP() << "build the sheet_compute target first";
  RunProgramFixtures(
      SourceRoot() / "tests" / "e2e" / "sheet_engine", "sheet_engine_e2e_",
      [](const std::string& name) { return name.starts_with("teardown") ? 1.0 : 10.0; }, 10);
}

}  // namespace
}  // namespace sheet::data_handler
