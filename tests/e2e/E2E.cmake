# Whole-program tests of the bridge's WebSocket server with Node `ws` clients
# (tests/e2e/package.json; scripts/setup installs the packages).
add_executable(tavo_server_harness ${CMAKE_SOURCE_DIR}/tests/e2e/server_harness.cpp)
target_link_libraries(tavo_server_harness PRIVATE tavo_server)
link_ky_stand_in_images(tavo_server_harness)
project_warnings(tavo_server_harness)

# The Node cases need node and the packages of tests/e2e/package.json. Without
# them a developer's build leaves those cases out with a warning; in CI (CI set,
# as CI services do) configuring fails, so that they never go missing unnoticed.
find_program(NODE_PROGRAM node)
set(E2E_NODE_TESTS OFF)
if(NODE_PROGRAM AND EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/node_modules/ws/package.json)
  set(E2E_NODE_TESTS ON)
else()
  set(e2e_ci "$ENV{CI}")
  set(e2e_missing "The bridge's Node whole-program tests (e2e.*) need node and tests/e2e/node_modules (cd tests/e2e && npm ci; scripts/setup does it)")
  if(e2e_ci)
    message(FATAL_ERROR "${e2e_missing}: missing in CI.")
  else()
    message(WARNING "${e2e_missing}: left out of this build.")
  endif()
endif()

# The bridge listens on fixed ports. Where the machine gives a process a network namespace of its
# own (unshare, with iproute2's ip to bring its loopback up), every test that starts a bridge runs
# on a private loopback, so those tests run side by side; elsewhere they take the ports in turn.
find_program(UNSHARE_PROGRAM unshare)
set(E2E_PRIVATE_LOOPBACK OFF)
if(UNSHARE_PROGRAM)
  execute_process(COMMAND ${UNSHARE_PROGRAM} -rn ${CMAKE_SOURCE_DIR}/tests/e2e/private_loopback true
                  RESULT_VARIABLE e2e_loopback_result OUTPUT_QUIET ERROR_QUIET)
  if(e2e_loopback_result EQUAL 0)
    set(E2E_PRIVATE_LOOPBACK ON)
  endif()
endif()
# add_bridge_port_test(name command...): registers the CTest test `name`, which starts a bridge on
# its fixed ports.
function(add_bridge_port_test name)
  if(E2E_PRIVATE_LOOPBACK)
    add_test(NAME ${name}
             COMMAND ${UNSHARE_PROGRAM} -rn ${CMAKE_SOURCE_DIR}/tests/e2e/private_loopback ${ARGN})
  else()
    add_test(NAME ${name} COMMAND ${ARGN})
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK bridge_ports)
  endif()
endfunction()

if(E2E_NODE_TESTS)
  add_test(NAME e2e.server_ws
           COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/e2e/server_ws.test.mjs)
  set_tests_properties(e2e.server_ws PROPERTIES
    ENVIRONMENT "TAVO_SERVER_HARNESS=$<TARGET_FILE:tavo_server_harness>;PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 120)
endif()

# The whole bridge program with a Node client on its fixed ports.
if(E2E_NODE_TESTS)
  add_bridge_port_test(e2e.tavo_core
                       ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/e2e/tavo_core.test.mjs)
  set_tests_properties(e2e.tavo_core PROPERTIES
    ENVIRONMENT "TAVO_CORE=$<TARGET_FILE:tavo_core>;PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 120)
endif()

# The whole calculator program on the fixture cases of tests/e2e/sheet and tests/e2e/sheet_engine,
# always against the sheet_compute of this build: building the runner builds the program, and a
# missing program fails the test.
add_executable(sheet_compute_e2e_tests ${CMAKE_SOURCE_DIR}/tests/e2e/sheet_compute_e2e_test.cpp)
target_link_libraries(sheet_compute_e2e_tests PRIVATE GTest::gtest GTest::gtest_main)
project_warnings(sheet_compute_e2e_tests)
add_dependencies(sheet_compute_e2e_tests sheet_compute)
# A sanitizer build runs the program several times slower, and its tests share the machine with
# the fuzz targets: the cases' time limits stretch there (SHEET_SECONDS_SCALE); the default build
# holds them as written.
if(PROJECT_SANITIZE)
  set(sheet_seconds_scale 5)
else()
  set(sheet_seconds_scale 1)
endif()
add_test(NAME e2e.sheet_compute COMMAND sheet_compute_e2e_tests)
set_tests_properties(e2e.sheet_compute PROPERTIES
  ENVIRONMENT "SHEET_COMPUTE=$<TARGET_FILE:sheet_compute>;SHEET_CASES=${CMAKE_SOURCE_DIR}/tests/e2e/sheet;SHEET_SECONDS_SCALE=${sheet_seconds_scale}"
  TIMEOUT 300)
add_test(NAME e2e.sheet_engine COMMAND sheet_compute_e2e_tests)
set_tests_properties(e2e.sheet_engine PROPERTIES
  ENVIRONMENT "SHEET_COMPUTE=$<TARGET_FILE:sheet_compute>;SHEET_CASES=${CMAKE_SOURCE_DIR}/tests/e2e/sheet_engine;SHEET_SECONDS_SCALE=${sheet_seconds_scale}"
  TIMEOUT 300)

# add_sim_bridge_test(name timeout [LOAD] [LABELS label] [ENVIRONMENT "VAR=value"...]): the Node
# test tests/e2e/<name>.test.mjs as CTest test e2e.<name>, against tavo_core_sim on the bridge's
# ports. LOAD: the test loads the bridge to its limits and times what still gets through; such
# tests run one at a time, so that none of them starves another of the CPU it is timing.
function(add_sim_bridge_test name timeout)
  cmake_parse_arguments(SIM "LOAD" "LABELS" "ENVIRONMENT" ${ARGN})
  if(NOT (TARGET tavo_core_sim AND E2E_NODE_TESTS))
    return()
  endif()
  add_bridge_port_test(e2e.${name}
                       ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/e2e/${name}.test.mjs)
  set(environment "TAVO_CORE_SIM=$<TARGET_FILE:tavo_core_sim>" "PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                  ${SIM_ENVIRONMENT})
  set_tests_properties(e2e.${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${timeout})
  if(SIM_LABELS)
    set_tests_properties(e2e.${name} PROPERTIES LABELS ${SIM_LABELS})
  endif()
  if(SIM_LOAD)
    set_property(TEST e2e.${name} APPEND PROPERTY RESOURCE_LOCK bridge_load)
  endif()
endfunction()

# The command handler end to end: Node `ws` clients and a page in headless
# Chromium (Debian `chromium`, driven by npm `playwright-core`) against tavo_core.
if(E2E_NODE_TESTS)
  add_bridge_port_test(e2e.command_handler
                       ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/e2e/command_handler.test.mjs)
  set_tests_properties(e2e.command_handler PROPERTIES
    ENVIRONMENT "TAVO_CORE=$<TARGET_FILE:tavo_core>;PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 180)
endif()

# The bridge over simulated sensors: tavo_core_sim with scenarios, from Node `ws`
# clients and a page in headless Chromium.
add_sim_bridge_test(core_sim 240)

# One client's flood of commands for a sensor: stops, other clients and the
# busy notices, floods of stops and closes, through tavo_core_sim.
add_sim_bridge_test(command_flood 180 LOAD ENVIRONMENT "PROJECT_SANITIZE=${PROJECT_SANITIZE}")

# Line noise on sampling Ky and GoDirect sensors, through tavo_core_sim.
add_sim_bridge_test(line_noise 120)

# Load and fault runs of the whole bridge over simulated sensors (CI counts;
# bench/load/run has the full ones). Left out of the sanitizer run of
# scripts/test for CI time (a minute there on six cores); run it there by
# name (ctest --test-dir build-san -R e2e.load_faults).
add_sim_bridge_test(load_faults 180 LOAD LABELS no_sanitizer ENVIRONMENT "PROJECT_SANITIZE=${PROJECT_SANITIZE}")

# A random session drawn from a fixed seed (TAVO_RANDOM_SEED explores others): clients coming and
# going with random valid and invalid commands, devices plugged, pulled and garbled, hostile
# connections; the bridge answers, stops what was stopped, stays bounded and exits cleanly.
add_sim_bridge_test(random_session 120 LOAD ENVIRONMENT "PROJECT_SANITIZE=${PROJECT_SANITIZE}")

# The server under the usual desktop limits of open files, with hundreds of idle clients.
if(E2E_NODE_TESTS)
  add_test(NAME e2e.server_limits
           COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/e2e/server_limits.test.mjs)
  set_tests_properties(e2e.server_limits PROPERTIES
    ENVIRONMENT "TAVO_SERVER_HARNESS=$<TARGET_FILE:tavo_server_harness>;PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 120)
endif()

# Peers that stall inside their ClientHello, against the whole bridge over simulated sensors.
add_sim_bridge_test(handshake_slots 120 LOAD)

# 500 hostile peers that stall in or after their ClientHello, each opened anew as soon as the bridge
# closes it, against the whole bridge over simulated sensors: newcomers still connect within a second.
add_sim_bridge_test(handshake_renewal 120 LOAD ENVIRONMENT "PROJECT_SANITIZE=${PROJECT_SANITIZE}")

# Slow and fast clients at the client cap (512 open files) while renewed peers that stall after
# their ClientHello hold the free places: all are served, the fast ones within about 2 s.
add_sim_bridge_test(client_cap 60 LOAD ENVIRONMENT "PROJECT_SANITIZE=${PROJECT_SANITIZE}")

# What one hostile local process or client can still try against everyone else:
# an oversized GoDirect mode text, a sample period no device delivers, a flood of
# a device's lock pipe; the well-behaved client keeps being answered.
if(TARGET tavo_core_sim)
  add_executable(tavo_lock_pipe_flood ${CMAKE_SOURCE_DIR}/tests/e2e/lock_pipe_flood.cpp
                                      ${CMAKE_SOURCE_DIR}/tests/sim/lock_pipe_client.cpp)
  target_include_directories(tavo_lock_pipe_flood PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tavo_lock_pipe_flood PRIVATE tavo_device_lock)
  project_warnings(tavo_lock_pipe_flood)
endif()
add_sim_bridge_test(hostile_local 180 LOAD ENVIRONMENT "TAVO_LOCK_PIPE_FLOOD=$<TARGET_FILE:tavo_lock_pipe_flood>")
