# SPDX-License-Identifier: MIT
# Configures the project afresh with no build type given and checks that
# the build it sets up is Release.
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DGENERATOR=... \
#     -DCXX_COMPILER=... [-DTOOLCHAIN_FILE=... -DTARGET=...] \
#     -P default_build_type.cmake
# TARGET is the toolchain's row of cmake/targets.txt, RECORD_DEMO_TARGET.

# A multi-configuration generator has no one build type to default;
# its single-configuration sibling does.
if(GENERATOR STREQUAL "Ninja Multi-Config")
  set(GENERATOR Ninja)
endif()
set(toolchain "")
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
    -DRECORD_DEMO_TARGET=${TARGET})
endif()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_BUILD_TYPE
    ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${toolchain}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with no build type failed:\n${output}")
endif()
file(STRINGS "${SCRATCH_DIR}/CMakeCache.txt" build_type
  REGEX "^CMAKE_BUILD_TYPE:")
file(REMOVE_RECURSE "${SCRATCH_DIR}")
if(NOT build_type STREQUAL "CMAKE_BUILD_TYPE:STRING=Release")
  message(FATAL_ERROR
    "configured with no build type, the build is not Release: ${build_type}")
endif()
message(STATUS "configured with no build type, the build is Release")
