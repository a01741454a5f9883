# The bridge's fuzz targets: every reader of bytes that come from outside
# (clients and sensors). Corpora in tests/fuzz/corpus/<target>/, dictionaries
# in tests/fuzz/dict/.
add_fuzz_target(NAME command_reader_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/command_reader_fuzz.cpp
                LIBRARIES tavo_protocol
                CORPUS tests/fuzz/corpus/command_reader_fuzz
                DICT tests/fuzz/dict/command.dict)
add_fuzz_target(NAME client_commands_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/client_commands_fuzz.cpp
                LIBRARIES tavo_server tavo_ky_stand_in_images
                CORPUS tests/fuzz/corpus/client_commands_fuzz
                DICT tests/fuzz/dict/command.dict)
# Long enough for a text line or frame that overflows the reader's ring.
add_fuzz_target(NAME ky_line_reader_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/ky_line_reader_fuzz.cpp
                LIBRARIES tavo_ky_protocol tavo_ky_stand_in_images
                CORPUS tests/fuzz/corpus/ky_line_reader_fuzz
                DICT tests/fuzz/dict/ky.dict
                MAX_LEN 40000)
add_fuzz_target(NAME ky_sensor_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/ky_sensor_fuzz.cpp
                LIBRARIES tavo_ky tavo_ky_stand_in_images
                CORPUS tests/fuzz/corpus/ky_sensor_fuzz
                DICT tests/fuzz/dict/ky.dict)
add_fuzz_target(NAME godirect_packets_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/godirect_packets_fuzz.cpp
                LIBRARIES tavo_godirect_protocol
                CORPUS tests/fuzz/corpus/godirect_packets_fuzz
                DICT tests/fuzz/dict/godirect.dict)
add_fuzz_target(NAME godirect_device_fuzz
                SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge/godirect_device_fuzz.cpp
                LIBRARIES tavo_godirect tavo_sim tavo_ky_stand_in_images
                CORPUS tests/fuzz/corpus/godirect_device_fuzz
                DICT tests/fuzz/dict/godirect.dict)
