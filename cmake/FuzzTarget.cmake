# add_fuzz_target(NAME name SOURCES file... LIBRARIES target... CORPUS folder
#                 [DICT file] [MAX_LEN bytes] [SECONDS s] [RUNS n])
#
# Builds the fuzz target `name` (a file defining LLVMFuzzerTestOneInput) with
# the mutation driver's main() (tests/fuzz/driver) and registers it with CTest
# under the label `fuzz`:
# - in the sanitizer build (PROJECT_SANITIZE=address), `fuzz.<name>` runs the
#   seed corpus and then seeded mutations for SECONDS (default 8) or RUNS
#   (default 2000000) inputs, whichever ends first; a fault's input goes to
#   <build>/fuzz-artifacts/<name>/ and the test fails;
# - in other builds, `fuzz.<name>.corpus` runs each corpus entry once.
# FUZZ_SECONDS, FUZZ_RUNS and FUZZ_SEED in ctest's environment override the bounds.
function(add_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;DICT;MAX_LEN;SECONDS;RUNS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 8)
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 2000000)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE fuzz_driver ${ARG_LIBRARIES})
  project_warnings(${ARG_NAME})

  set(corpus ${CMAKE_SOURCE_DIR}/${ARG_CORPUS})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${ARG_NAME})
  file(MAKE_DIRECTORY ${artifacts})
  set(options -max_len=${ARG_MAX_LEN} -artifact_prefix=${artifacts}/)
  if(ARG_DICT)
    list(APPEND options -dict=${CMAKE_SOURCE_DIR}/${ARG_DICT})
  endif()
  if(PROJECT_SANITIZE STREQUAL "address")
    add_test(NAME fuzz.${ARG_NAME}
             COMMAND ${ARG_NAME} ${options} -seed=1 -runs=${ARG_RUNS}
                     -max_total_time=${ARG_SECONDS} ${corpus})
    set_tests_properties(fuzz.${ARG_NAME} PROPERTIES LABELS fuzz WORKING_DIRECTORY ${artifacts}
                         TIMEOUT 600)
  elseif(NOT PROJECT_SANITIZE)
    add_test(NAME fuzz.${ARG_NAME}.corpus COMMAND ${ARG_NAME} ${options} -replay=1 ${corpus})
    set_tests_properties(fuzz.${ARG_NAME}.corpus PROPERTIES LABELS fuzz
                         WORKING_DIRECTORY ${artifacts})
  endif()
endfunction()
