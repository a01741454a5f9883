// Runs the sheet_compute program of this build on one folder of fixture cases. CTest names both
// (tests/e2e/E2E.cmake): e2e.sheet_compute runs tests/e2e/sheet (exit codes, input handling,
// output shape), e2e.sheet_engine runs tests/e2e/sheet_engine (formulas, recalculation, cycles,
// sheets). Without a program the test fails; it never skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "sheet_program_fixtures.h"

namespace sheet::e2e {
namespace {

// The value of a variable that CTest sets, or a failure naming it.
::testing::AssertionResult FromEnvironment(const char* name, fs::path& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return ::testing::AssertionFailure() << name << " is not set: run this test through ctest";
  }
  value = text;
  return ::testing::AssertionSuccess();
}

TEST(SheetComputeProgramTest, FixtureCases) {
  fs::path program, cases;
  ASSERT_TRUE(FromEnvironment("SHEET_COMPUTE", program));
  ASSERT_TRUE(FromEnvironment("SHEET_CASES", cases));
  // Sanitizer builds stretch every limit (SHEET_SECONDS_SCALE, set by CTest).
  const char* scaleText = std::getenv("SHEET_SECONDS_SCALE");
  const double scale = scaleText != nullptr ? std::max(1.0, std::atof(scaleText)) : 1.0;
  RunProgramFixtures(
      program, cases, "sheet_e2e_" + cases.filename().string() + "_",
      [scale](const std::string& name) {
        if (name.starts_with("teardown")) return 1.0 * scale;
        // Reading up to the input limit from a device without end takes seconds of page faults.
        if (name == "input_is_endless") return 60.0;
        return 10.0 * scale;
      },
      10);
}

}  // namespace
}  // namespace sheet::e2e
