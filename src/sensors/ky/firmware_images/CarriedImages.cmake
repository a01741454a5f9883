# The Ky firmware images, chosen per program at link time: tavo_ky_protocol only
# asks for carried_image_file() (sensors/ky/protocol/carried_image_files.h), and
# each program that links it links exactly one image set.
#
# - tavo_ky_carried_images, the set of tavo_core: the maker's image files from
#   the folder TAVO_KY_FIRMWARE_DIR, embedded at build time; without that
#   folder, no image at all, so the bridge never offers or starts an update.
# - tavo_ky_stand_in_images, test material only (the tests, benchmarks, fuzz
#   targets and tavo_core_sim): our own tool's images with the published
#   header values, lengths and CRCs but bodies of filler. They must never
#   reach a real sensor.
set(TAVO_KY_FIRMWARE_DIR "" CACHE PATH
    "Folder with the maker's Ky firmware image files (empty: tavo_core carries no image)")

add_executable(make_ky_firmware_images
               ${CMAKE_SOURCE_DIR}/src/sensors/ky/firmware_images/make_ky_firmware_images.cpp)
target_include_directories(make_ky_firmware_images PRIVATE ${TAVO_INCLUDE})
project_warnings(make_ky_firmware_images)

set(ky_image_names KyBioPotentialSensor.zrnfw JQForce500gSensorV2.zrnfw
                   JQGalvanicSkinResponse.zrnfw JQStimulator.zrnfw)

# embed_ky_images(<library> <source> <files>...): an object library over the files.
function(embed_ky_images library source)
  add_custom_command(OUTPUT ${source}
                     COMMAND make_ky_firmware_images embed ${source} ${ARGN}
                     DEPENDS make_ky_firmware_images ${ARGN}
                     COMMENT "Embedding the Ky firmware images of ${library}")
  add_library(${library} OBJECT ${source})
  target_link_libraries(${library} PUBLIC tavo_ky_protocol)
endfunction()

set(ky_stand_in_dir ${CMAKE_BINARY_DIR}/generated/ky_stand_in_firmware)
list(TRANSFORM ky_image_names PREPEND ${ky_stand_in_dir}/ OUTPUT_VARIABLE ky_stand_in_files)
add_custom_command(OUTPUT ${ky_stand_in_files}
                   COMMAND make_ky_firmware_images generate ${ky_stand_in_dir}
                   DEPENDS make_ky_firmware_images
                   COMMENT "Making the stand-in Ky firmware images")
embed_ky_images(tavo_ky_stand_in_images ${CMAKE_BINARY_DIR}/generated/ky_stand_in_images.cpp
                ${ky_stand_in_files})

if(TAVO_KY_FIRMWARE_DIR)
  list(TRANSFORM ky_image_names PREPEND ${TAVO_KY_FIRMWARE_DIR}/ OUTPUT_VARIABLE ky_maker_files)
  foreach(file IN LISTS ky_maker_files)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "TAVO_KY_FIRMWARE_DIR: ${file} does not exist")
    endif()
    file(SIZE ${file} size)
    if(size EQUAL 0)
      message(FATAL_ERROR "TAVO_KY_FIRMWARE_DIR: ${file} is empty")
    endif()
  endforeach()
  embed_ky_images(tavo_ky_carried_images ${CMAKE_BINARY_DIR}/generated/ky_maker_images.cpp
                  ${ky_maker_files})
else()
  add_library(tavo_ky_carried_images OBJECT
              ${CMAKE_SOURCE_DIR}/src/sensors/ky/firmware_images/no_carried_images.cpp)
  target_link_libraries(tavo_ky_carried_images PUBLIC tavo_ky_protocol)
  project_warnings(tavo_ky_carried_images)
endif()

# link_ky_stand_in_images(target...): test programs that link tavo_ky_protocol.
function(link_ky_stand_in_images)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE tavo_ky_stand_in_images)
  endforeach()
endfunction()

link_ky_stand_in_images(tavo_ky_protocol_tests tavo_ky_tests)

# The image set of tavo_core, checked on its own: without the maker's folder
# it carries nothing, and a sensor with other firmware is offered no update.
add_executable(tavo_ky_carried_images_tests
               ${CMAKE_SOURCE_DIR}/src/sensors/ky/firmware_images/carried_images_test.cpp)
target_link_libraries(tavo_ky_carried_images_tests PRIVATE tavo_sim tavo_ky tavo_ky_carried_images
                      GTest::gtest GTest::gtest_main)
if(TAVO_KY_FIRMWARE_DIR)
  target_compile_definitions(tavo_ky_carried_images_tests PRIVATE TAVO_KY_MAKER_IMAGES=1)
endif()
project_warnings(tavo_ky_carried_images_tests)
if(PROJECT_SANITIZE)
  add_test(NAME tavo_ky_carried_images_tests COMMAND tavo_ky_carried_images_tests)
else()
  gtest_discover_tests(tavo_ky_carried_images_tests DISCOVERY_MODE PRE_TEST)
endif()
