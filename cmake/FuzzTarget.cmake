# add_fuzz_target(NAME name SOURCES file... LIBRARIES target... CORPUS folder
#                 [DICT file] [MAX_LEN bytes] [SECONDS s] [RUNS n])
#
# Builds the fuzz target `name` (a file defining LLVMFuzzerTestOneInput) with
# the mutation driver's main() (tests/fuzz/driver) and registers it with CTest
# under the label `fuzz`:
# - in the sanitizer build (PROJECT_SANITIZE=address), `fuzz.<name>` runs the
#   seed corpus and then seeded mutations for SECONDS (default 7) or RUNS
#   (default 2000000) inputs, whichever ends first; a fault's input goes to
#   <build>/fuzz-artifacts/<name>/ and the test fails;
# - in other builds (PROJECT_FUZZ=ON), `fuzz.<name>.corpus` runs each corpus entry once.
# FUZZ_SECONDS, FUZZ_RUNS and FUZZ_SEED in ctest's environment override the bounds.
# fuzz_instrument(target): with PROJECT_FUZZ_COVERAGE, compiles `target` and
# every library of ours it links (directly or not) with GCC's coverage hooks.
function(fuzz_instrument target)
  get_target_property(done ${target} FUZZ_INSTRUMENTED)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(done OR imported OR type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set_target_properties(${target} PROPERTIES FUZZ_INSTRUMENTED ON)
  target_compile_options(${target} PRIVATE -fsanitize-coverage=trace-pc)
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(TARGET ${link})
      fuzz_instrument(${link})
    endif()
  endforeach()
endfunction()

function(add_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;DICT;MAX_LEN;SECONDS;RUNS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 7)
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 2000000)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE fuzz_driver ${ARG_LIBRARIES})
  project_warnings(${ARG_NAME})
  if(PROJECT_FUZZ_COVERAGE)
    foreach(library IN LISTS ARG_LIBRARIES)
      fuzz_instrument(${library})
    endforeach()
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize-coverage=trace-pc)
  endif()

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
