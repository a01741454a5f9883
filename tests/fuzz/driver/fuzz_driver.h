// The deterministic mutation driver behind every fuzz target of this project.
//
// A target is one file that defines the libFuzzer entry point
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// (and optionally LLVMFuzzerInitialize), so that the same body builds under
// libFuzzer wherever a compiler can instrument our sources. The driver library
// supplies main(): it reads the seed corpus, runs each entry as it is, then
// runs seeded mutations of them (bit and byte flips, inserts, deletes,
// repeats, splices between entries, interesting integers, dictionary tokens)
// until an iteration count or a time cap is reached. The same seed gives the
// same inputs in the same order.
//
//   <target> [options] [corpus folder | input file]...
//     -runs=N              mutated inputs to run (default 100000; 0: the corpus only)
//     -max_total_time=S    stop after S seconds (default 0: no time cap)
//     -seed=N              mutation seed (default 1)
//     -max_len=N           longest mutated input (default 4096)
//     -dict=FILE           tokens, one per line in libFuzzer/AFL form: name="text" or
//                          "text", with \\, \" and \xNN escapes; '#' starts a comment
//     -timeout=S           one input running longer is a hang (default 10)
//     -malloc_limit_mb=N   one allocation larger is a fault (default 2048; sanitizer builds)
//     -artifact_prefix=P   where fault inputs go: P + "crash-<hash>" (default "./")
//     -replay=1            run every input once, no mutation (folders included)
//     -print_final_stats=1 figures at the end (always printed; accepted for libFuzzer)
//   A file argument is run once (as libFuzzer does); folders are corpora.
//   FUZZ_RUNS, FUZZ_SECONDS and FUZZ_SEED in the environment override -runs,
//   -max_total_time and -seed (longer local runs through ctest).
//
// A crash, a sanitizer report, an abort (a failed FUZZ_CHECK), a hang or an
// oversized allocation writes the input that caused it to a file named in the
// output ("fuzz: input written to <file>"); copy it into the target's corpus
// once the fault is fixed. Exit status: 0 when every input ran clean.
#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant of a target: when `condition` fails, the message goes to
// standard error and the process aborts, which the driver reports as a fault.
#define FUZZ_CHECK(condition, ...)                                                              \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, "  " __VA_ARGS__);                                                   \
      std::fprintf(stderr, "\n");                                                               \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)
