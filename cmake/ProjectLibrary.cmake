# project_warnings(target): our own code builds warning-free.
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# project_test_code(target): test code compiles without optimisation in every configuration (the
# line tables of -g1 stay): optimising it cost about half of a clean build's CPU time, while the
# cases' work runs in the libraries under test, which keep the build's own optimisation, so the
# code tested is the code shipped. The warnings GCC gives only when optimising are not given for it.
function(project_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# project_sharded_tests(program test-source...): registers the test program with CTest as one
# test, or, with more than eight test files, as one test per gtest shard (program.shard1, ...),
# about eight files' worth each, so that `ctest -j` keeps every core busy. Under ThreadSanitizer,
# where cases run about ten times slower and a few randomised ones take most of the time, a shard
# is three files' worth, so that no shard is left running long after the others. Every case
# still runs exactly once; COST starts the largest programs first.
function(project_sharded_tests program)
  list(LENGTH ARGN files)
  set(per_shard 8)
  if(PROJECT_SANITIZE STREQUAL "thread")
    set(per_shard 3)
  endif()
  math(EXPR shards "(${files} + ${per_shard} - 1) / ${per_shard}")
  if(shards LESS_EQUAL 1)
    add_test(NAME ${program} COMMAND ${program})
    set_tests_properties(${program} PROPERTIES COST ${files}
                         ENVIRONMENT "PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    add_test(NAME ${program}.shard${number} COMMAND ${program})
    set_tests_properties(${program}.shard${number} PROPERTIES COST 8
      ENVIRONMENT "PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# project_library(name ROOT include-root DIRS dir... DEPS target... [TEST_DEPS target...] [NO_TESTS]
#                 [TEST_CODE])
#
# One static library per folder group: every *.cpp in DIRS except tests and
# main.cpp. Every *_test.cpp in DIRS goes into the test program name_tests,
# whose cases CTest lists one by one, compiled as test code. A group without
# sources yet is an interface library, so later work only adds files.
# TEST_CODE: a library of test support, compiled as test code too where no
# benchmark links it (the benchmarks build only without a sanitizer).
function(project_library name)
  cmake_parse_arguments(ARG "NO_TESTS;TEST_CODE" "ROOT" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(sources "")
  set(tests "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    foreach(file IN LISTS found)
      get_filename_component(base ${file} NAME)
      if(base MATCHES "_test\\.cpp$")
        list(APPEND tests ${file})
      elseif(NOT base STREQUAL "main.cpp")
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${ARG_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    project_warnings(${name})
    if(ARG_TEST_CODE AND (PROJECT_SANITIZE OR NOT PROJECT_BENCHMARKS))
      project_test_code(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(tests AND NOT ARG_NO_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest GTest::gmock_main)
    if(name MATCHES "^tavo_")
      target_link_libraries(${name}_tests PRIVATE tavo_sim)
    endif()
    project_warnings(${name}_tests)
    project_test_code(${name}_tests)
    # A test program compiles as one batch, however many files it has: its files share gtest and
    # the same heavy headers and templates, which a second or third batch would compile again
    # (about a third of a large program's compile time).
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    # A process per case would cost more than the cases: a start of a test program takes 30-80 ms
    # of CPU time (a third of a second under a sanitizer), over about 1,500 cases most of the
    # default run's CPU time. So the whole program runs at once, or for a large one, in gtest
    # shards side by side; GTEST_FILTER narrows it, and its output names any failing case.
    project_sharded_tests(${name}_tests ${tests})
  endif()
endfunction()
