# The bridge's fuzz targets: every reader of bytes that come from outside
# (clients and sensors). Corpora in tests/fuzz/corpus/<target>/, dictionaries
# in tests/fuzz/dict/.
add_fuzz_target(NAME command_reader_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/command_reader_fuzz.cpp
                LIBRARIES tavo_protocol
                CORPUS tests/fuzz/corpus/command_reader_fuzz
                DICT tests/fuzz/dict/command.dict)
