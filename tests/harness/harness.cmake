# SPDX-License-Identifier: MIT
# The process tests of a WebAssembly build.  A module cannot start another
# program, so the tests that run record-demo as a process are built for
# this machine, by the project in this directory, and start each module
# through the runner; the target's facts (tests/target.h) are handed to
# them from the toolchain, never taken from the harness's own build, in a
# header that names the runner too.
# CTest runs them with the rest of this build's tests.
include(ExternalProject)

set(harness_dir ${CMAKE_CURRENT_BINARY_DIR}/harness)
set(facts ${harness_dir}/target_facts.h)
set(text "// Made by tests/harness/harness.cmake from the toolchain.\n")
string(APPEND text "#define RECORD_DEMO_TARGET_POINTER_BYTES "
  "${CMAKE_SIZEOF_VOID_P}\n#define RECORD_DEMO_EMULATOR ${emulator_words}\n")
foreach(fact RECORD_DEMO_TARGET_WHY_STACK_STAYS
    RECORD_DEMO_TARGET_WHY_ARGUMENTS_OFF_STACK
    RECORD_DEMO_RUNNER_WHY_NO_CLOSED_STDOUT
    RECORD_DEMO_RUNNER_WHY_NO_DEATH_BY_SIGNAL)
  if(DEFINED ${fact})
    string(APPEND text "#define ${fact} \"${${fact}}\"\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${facts} CONTENT "${text}" @ONLY)

string(REPLACE ";" "|" warnings "${gnu_warnings}")
ExternalProject_Add(harness
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/harness
  BINARY_DIR ${harness_dir}/build
  LIST_SEPARATOR |
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DHARNESS_WARNINGS=${warnings}
    -DHARNESS_FACTS=${facts}
    -DHARNESS_PROGRAM=$<TARGET_FILE:record-demo>
    -DHARNESS_PRINT_ARGS=$<TARGET_FILE:print_args>
    -DHARNESS_ERROR_TEXT=$<TARGET_FILE:error_text>
    -DHARNESS_BACK_TO_BACK_RUNS=${back_to_back_runs}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS record-demo print_args error_text)
# Until the harness is built its tests are not known: then one test that
# fails says so, and the others of this build still run (the release runs
# only the hardening check, and builds no harness).
set(harness_tests ${harness_dir}/build/CTestTestfile.cmake)
file(CONFIGURE OUTPUT ${harness_dir}/tests.cmake CONTENT [[
if(EXISTS "@harness_tests@")
  include("@harness_tests@")
else()
  add_test(process_tests_not_built "@CMAKE_COMMAND@" -E false)
endif()
]] @ONLY)
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${harness_dir}/tests.cmake)
