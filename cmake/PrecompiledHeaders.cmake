# Precompiled headers: the standard library, and for test programs GoogleTest and GoogleMock, are
# parsed once per build instead of once per unity batch (gtest with gmock alone costs about six
# CPU seconds per batch, the standard headers three).
#
# They come and go with unity builds: with PROJECT_UNITY_BUILD=OFF each file compiles with exactly
# the headers it includes itself, which is the check that none of them is missing. Every file keeps
# its own includes either way. The coverage-instrumented fuzz build compiles some libraries with
# other flags than the rest, which a shared header image does not allow: it goes without.
#
# use_project_pch(target): our library or program takes the shared standard-library image.
# use_project_test_pch(target): a test program takes the image with GoogleTest and GoogleMock.
# The images are built once by two object libraries; GCC checks that the flags of each user match
# (-Winvalid-pch, an error with -Werror), so a mismatch fails the build instead of passing unseen.
if(PROJECT_UNITY_BUILD AND NOT PROJECT_FUZZ_COVERAGE)
  set(PROJECT_PCH ON)
else()
  set(PROJECT_PCH OFF)
endif()

set(project_pch_std_headers
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
    <cstring> <deque> <expected> <filesystem> <fstream> <functional> <limits> <map> <memory>
    <mutex> <optional> <random> <set> <span> <sstream> <string> <string_view> <thread> <tuple>
    <utility> <vector>)

if(PROJECT_PCH)
  add_library(project_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_precompile_headers(project_pch PRIVATE ${project_pch_std_headers})
  project_warnings(project_pch)

  add_library(project_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_precompile_headers(project_test_pch PRIVATE ${project_pch_std_headers}
                            <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(project_test_pch PRIVATE GTest::gmock GTest::gtest)
  project_warnings(project_test_pch)
endif()

function(use_project_pch target)
  if(PROJECT_PCH)
    target_precompile_headers(${target} REUSE_FROM project_pch)
  endif()
endfunction()

function(use_project_test_pch target)
  if(PROJECT_PCH)
    target_precompile_headers(${target} REUSE_FROM project_test_pch)
  endif()
endfunction()
