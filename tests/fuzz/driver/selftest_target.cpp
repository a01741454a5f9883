// A target for the driver's own tests: faults on purpose when the input
// starts with "abort" (a failed FUZZ_CHECK), "heap" (a read past a heap
// buffer) or "hang" (never returns); any other input runs clean.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(!input.starts_with("abort"), "asked to abort");
  if (input.starts_with("heap")) {
    volatile const std::uint8_t* p = data;
    return p[size];  // one past the driver's exact-size copy
  }
  if (input.starts_with("hang"))
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
