// Runs the built sheet_compute program on the cases in tests/e2e/sheet: exit codes, missing
// input, the number test, bounds lines, sheet order and returnSheets matching.
#include <gtest/gtest.h>

#include "app/program_fixtures.h"

namespace sheet::app {

namespace {

using namespace testing;

TEST(SheetComputeProgramTest, FixtureCases) {
  if (!fs::exists(ProgramPath())) GTEST_SKIP() << "build the sheet_compute target first";
  RunProgramFixtures(
      SourceRoot() / "tests" / "e2e" / "sheet", "sheet_e2e_",
      [](const std::string&) { return 10.0; }, 10);
}

}  // namespace
}  // namespace sheet::app
