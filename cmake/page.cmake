# SPDX-License-Identifier: MIT
# The page that runs the WebAssembly module in a browser: one file,
# record-demo-VERSION.html, VERSION being the version name, made by
# tools/page in every WASI build after record-demo is defined.  It holds
# the module, traced copies of it and of record-demo-as-written (the same
# source, not optimised), what the line tables of record-demo-lines and of
# the build as written say of their loads, stores and calls, the views of
# the CPUs that the release ships programs for (x86-64 and 32-bit x86),
# the declarations of src/ that the trace steps through, what
# docs/report-lines.txt says of its lines, and the HTML, style and script
# in page/, every file of which is a source of it, one added there too.
# It reads the kinds of target from cmake/targets.txt and the license
# from the top of the source, and is given the version name.
#
# The native views are made here by tools/native-views, in build trees of
# their own under native/: each CPU's program as the release builds and
# strips it, traced under valgrind's lackey, with record-demo-lines of its
# build naming the lines (tools/record_demo/native.py).  The release
# checks that each is the program its artifact ships, byte for byte.
set(RECORD_DEMO_PAGE ${PROJECT_BINARY_DIR}/record-demo-${RECORD_DEMO_VERSION_NAME}.html)
set(RECORD_DEMO_NATIVE_VIEWS ${PROJECT_BINARY_DIR}/native-views.json)
set(RECORD_DEMO_NATIVE_WORK ${PROJECT_BINARY_DIR}/native)
file(GLOB RECORD_DEMO_PAGE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/page/*)
file(GLOB RECORD_DEMO_NATIVE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*
  ${PROJECT_SOURCE_DIR}/cmake/*.cmake ${PROJECT_SOURCE_DIR}/cmake/*.txt
  ${PROJECT_SOURCE_DIR}/cmake/toolchains/* ${PROJECT_SOURCE_DIR}/cmake/presets/*)
add_custom_command(OUTPUT ${RECORD_DEMO_NATIVE_VIEWS}
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/native-views
    ${RECORD_DEMO_NATIVE_WORK} ${RECORD_DEMO_NATIVE_VIEWS} ${RECORD_DEMO_VERSION_NAME}
  DEPENDS ${RECORD_DEMO_NATIVE_SOURCES} ${PROJECT_SOURCE_DIR}/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/CMakePresets.json
    ${PROJECT_SOURCE_DIR}/tools/native-views
    ${PROJECT_SOURCE_DIR}/tools/record_demo/native.py
    ${PROJECT_SOURCE_DIR}/tools/record_demo/trace.py
    ${PROJECT_SOURCE_DIR}/tools/record_demo/packing.py
  COMMENT "Tracing the x86-64 and 32-bit x86 programs under valgrind's lackey"
  VERBATIM)
add_custom_command(OUTPUT ${RECORD_DEMO_PAGE}
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/page
    $<TARGET_FILE:record-demo> ${RECORD_DEMO_PAGE}
    ${RECORD_DEMO_VERSION_NAME} $<TARGET_FILE:record-demo-as-written>
    --lines $<TARGET_FILE:record-demo-lines> --native ${RECORD_DEMO_NATIVE_VIEWS}
  DEPENDS record-demo record-demo-as-written record-demo-lines ${RECORD_DEMO_NATIVE_VIEWS}
    ${RECORD_DEMO_PAGE_SOURCES}
    ${PROJECT_SOURCE_DIR}/tools/page
    ${PROJECT_SOURCE_DIR}/tools/record_demo/page.py
    ${PROJECT_SOURCE_DIR}/tools/record_demo/trace.py
    ${PROJECT_SOURCE_DIR}/tools/record_demo/webassembly.py
    ${PROJECT_SOURCE_DIR}/src/main.cpp
    ${PROJECT_SOURCE_DIR}/src/record.h
    ${PROJECT_SOURCE_DIR}/tools/record_demo/lines.py
    ${PROJECT_SOURCE_DIR}/tools/record_demo/tables.py
    ${PROJECT_SOURCE_DIR}/docs/report-lines.txt
    ${PROJECT_SOURCE_DIR}/cmake/targets.txt
    ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Making record-demo-${RECORD_DEMO_VERSION_NAME}.html around the module"
  VERBATIM)
add_custom_target(record-demo-page ALL DEPENDS ${RECORD_DEMO_PAGE})

# The test opens the page in headless Chromium and Firefox ESR, in every
# setting that it checks, and another that it makes around
# record-demo-static-records, the copy of the program whose records are
# static, which the test suite defines.  That happens after this file is
# read, so the test is added once the whole source tree has been: without
# that module the test checks the rest and then reports a skip (under
# CI=true, a failure).  Without either browser or tests/page/node_modules
# (npm ci --prefix tests/page) it is skipped the same way.
function(record_demo_page_test)
  find_program(RECORD_DEMO_NODE node REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(static_records "")
  if(TARGET record-demo-static-records)
    set(static_records --static-module $<TARGET_FILE:record-demo-static-records>)
  endif()
  add_test(NAME page
    COMMAND ${RECORD_DEMO_NODE} --no-warnings
      ${PROJECT_SOURCE_DIR}/tests/page/page_test.mjs
      --source ${PROJECT_SOURCE_DIR} --page ${RECORD_DEMO_PAGE}
      --module $<TARGET_FILE:record-demo> --version ${RECORD_DEMO_VERSION_NAME}
      --as-written $<TARGET_FILE:record-demo-as-written>
      --lines $<TARGET_FILE:record-demo-lines> --native-work ${RECORD_DEMO_NATIVE_WORK}
      ${static_records})
  set_tests_properties(page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()
if(RECORD_DEMO_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL record_demo_page_test)
endif()
