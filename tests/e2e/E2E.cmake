# Whole-program tests of the bridge's WebSocket server with Node `ws` clients
# (tests/e2e/package.json; scripts/setup installs the packages).
add_executable(tavo_server_harness ${CMAKE_SOURCE_DIR}/tests/e2e/server_harness.cpp)
target_link_libraries(tavo_server_harness PRIVATE tavo_server)
project_warnings(tavo_server_harness)

find_program(NODE_PROGRAM node)
if(NODE_PROGRAM AND EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/node_modules/ws/package.json)
  add_test(NAME e2e.server_ws
           COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/e2e/server_ws.test.mjs)
  set_tests_properties(e2e.server_ws PROPERTIES
    ENVIRONMENT "TAVO_SERVER_HARNESS=$<TARGET_FILE:tavo_server_harness>;PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 120)
endif()

# The whole bridge program with a Node client on its fixed ports.
if(NODE_PROGRAM AND EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/node_modules/ws/package.json)
  add_test(NAME e2e.tavo_core
           COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/e2e/tavo_core.test.mjs)
  set_tests_properties(e2e.tavo_core PROPERTIES
    ENVIRONMENT "TAVO_CORE=$<TARGET_FILE:tavo_core>;PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    RESOURCE_LOCK bridge_ports TIMEOUT 120)
endif()
