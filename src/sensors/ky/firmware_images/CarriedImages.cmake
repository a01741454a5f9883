# The Ky firmware images built into tavo_ky. The maker's images are not part of
# this tree: by default our own tool makes stand-ins with the published header
# values, lengths and CRCs; TAVO_KY_FIRMWARE_DIR names a folder holding the
# real files instead. Either way the tool embeds the four files as a source.
set(TAVO_KY_FIRMWARE_DIR "" CACHE PATH
    "Folder with the real Ky firmware image files (empty: build-made stand-ins)")

add_executable(make_ky_firmware_images
               ${CMAKE_SOURCE_DIR}/src/sensors/ky/firmware_images/make_ky_firmware_images.cpp)
target_include_directories(make_ky_firmware_images PRIVATE ${TAVO_INCLUDE})
project_warnings(make_ky_firmware_images)

set(ky_image_names KyBioPotentialSensor.zrnfw JQForce500gSensorV2.zrnfw
                   JQGalvanicSkinResponse.zrnfw JQStimulator.zrnfw)
if(TAVO_KY_FIRMWARE_DIR)
  list(TRANSFORM ky_image_names PREPEND ${TAVO_KY_FIRMWARE_DIR}/ OUTPUT_VARIABLE ky_image_files)
else()
  set(ky_image_dir ${CMAKE_BINARY_DIR}/generated/ky_firmware)
  list(TRANSFORM ky_image_names PREPEND ${ky_image_dir}/ OUTPUT_VARIABLE ky_image_files)
  add_custom_command(OUTPUT ${ky_image_files}
                     COMMAND make_ky_firmware_images generate ${ky_image_dir}
                     DEPENDS make_ky_firmware_images
                     COMMENT "Making the stand-in Ky firmware images")
endif()

set(ky_image_source ${CMAKE_BINARY_DIR}/generated/ky_carried_images.cpp)
add_custom_command(OUTPUT ${ky_image_source}
                   COMMAND make_ky_firmware_images embed ${ky_image_source} ${ky_image_files}
                   DEPENDS make_ky_firmware_images ${ky_image_files}
                   COMMENT "Embedding the Ky firmware images")
target_sources(tavo_ky PRIVATE ${ky_image_source})
