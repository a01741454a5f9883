# The calculator's fuzz targets: the input file of sheet_compute, the formula parser and the
# storage loader. Corpora in tests/fuzz/corpus/<target>/, dictionaries in tests/fuzz/dict/.
# Each runs 7 s in the sanitizer build (tests/fuzz/README.md).
add_fuzz_target(NAME sheet_input_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sheet/sheet_input_fuzz.cpp
                LIBRARIES sheet_app
                CORPUS tests/fuzz/corpus/sheet_input_fuzz
                DICT tests/fuzz/dict/sheet_input.dict)
add_fuzz_target(NAME sheet_formula_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sheet/sheet_formula_fuzz.cpp
                LIBRARIES sheet_formula
                CORPUS tests/fuzz/corpus/sheet_formula_fuzz
                DICT tests/fuzz/dict/sheet_formula.dict
                MAX_LEN 1024)
# Its in-memory formula context is a header of the tests' support (nothing there to link).
target_include_directories(sheet_formula_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
# A stored document holds whole string blocks of 16,000 bytes.
add_fuzz_target(NAME sheet_storage_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sheet/sheet_storage_fuzz.cpp
                LIBRARIES sheet_storage
                CORPUS tests/fuzz/corpus/sheet_storage_fuzz
                MAX_LEN 200000)
# Writes that target's seeds in the current stored format (tests/fuzz/README.md).
add_executable(make_storage_seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/sheet/make_storage_seeds.cpp)
target_link_libraries(make_storage_seeds PRIVATE sheet_storage)
project_warnings(make_storage_seeds)
