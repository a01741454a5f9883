# Fuzz targets (tests/fuzz/README.md): the mutation driver, then each side's targets.
include(${CMAKE_SOURCE_DIR}/cmake/FuzzTarget.cmake)

set(FUZZ_DRIVER_SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/driver/fuzz_driver.cpp
                        ${CMAKE_SOURCE_DIR}/tests/fuzz/driver/fuzz_mutator.cpp
                        ${CMAKE_SOURCE_DIR}/tests/fuzz/driver/fuzz_coverage.cpp)
add_library(fuzz_driver STATIC ${FUZZ_DRIVER_SOURCES})
target_include_directories(fuzz_driver PUBLIC ${CMAKE_SOURCE_DIR}/tests/fuzz/driver)
target_link_libraries(fuzz_driver PUBLIC Threads::Threads)
# The coverage hook runs at every block of the code under test: optimised in every build.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/fuzz/driver/fuzz_coverage.cpp PROPERTIES
                            COMPILE_OPTIONS -O2 SKIP_UNITY_BUILD_INCLUSION ON)
project_warnings(fuzz_driver)

include(${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/Targets.cmake)
include(${CMAKE_SOURCE_DIR}/tests/fuzz/sheet/Targets.cmake)

# The driver's own tests: dictionary lines, mutation determinism, fault reports.
add_executable(fuzz_selftest ${CMAKE_SOURCE_DIR}/tests/fuzz/driver/selftest_target.cpp)
target_link_libraries(fuzz_selftest PRIVATE fuzz_driver)
project_warnings(fuzz_selftest)
add_executable(fuzz_driver_tests ${CMAKE_SOURCE_DIR}/tests/fuzz/driver/fuzz_mutator_test.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/fuzz/driver/fuzz_mutator.cpp)
target_include_directories(fuzz_driver_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/driver)
target_link_libraries(fuzz_driver_tests PRIVATE GTest::gtest GTest::gtest_main)
project_warnings(fuzz_driver_tests)
add_dependencies(fuzz_driver_tests fuzz_selftest)
add_test(NAME fuzz_driver_tests COMMAND fuzz_driver_tests)
set_tests_properties(fuzz_driver_tests PROPERTIES LABELS fuzz
                     ENVIRONMENT "FUZZ_SELFTEST=$<TARGET_FILE:fuzz_selftest>")
