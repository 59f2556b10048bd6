# SPDX-License-Identifier: MIT
# The install rules of every artifact, from the rows of artifacts.txt: one
# install component per artifact, named like it.  A plain install puts in
# place the rows of install, or on Windows those of zip, which is what a
# Windows user unpacks; every other component is installed only when it is
# named.  Sets rpm_files, the %files section of the rpm's build file.
#
# Expects packaging (the build's packaging/ directory) and, where a row
# wants a file compressed, gzip; a row whose file cannot be made here is
# left out, with a message.

find_program(RECORD_DEMO_GZIP gzip)
if(WIN32)
  set(plain zip)
  set(artifacts zip)
elseif(WASI)
  set(plain wasm)
  set(artifacts wasm)
else()
  set(plain install)
  set(artifacts install portable deb rpm)
endif()

# An octal mode as install()'s list of permissions.
function(record_demo_permissions mode out)
  if(NOT mode MATCHES "^0[0-7][0-7][0-7]$")
    message(FATAL_ERROR "cmake/artifacts.txt: ${mode} is not a mode")
  endif()
  set(permissions "")
  set(digit 1)
  foreach(who OWNER GROUP WORLD)
    string(SUBSTRING "${mode}" ${digit} 1 bits)
    math(EXPR digit "${digit} + 1")
    set(bit 4)
    foreach(what READ WRITE EXECUTE)
      math(EXPR granted "${bits} & ${bit}")
      if(granted)
        list(APPEND permissions ${who}_${what})
      endif()
      math(EXPR bit "${bit} / 2")
    endforeach()
  endforeach()
  set(${out} ${permissions} PARENT_SCOPE)
endfunction()

set(rpm_files "")
set(made "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/artifacts.txt rows REGEX "^[a-z]")
foreach(row IN LISTS rows)
  separate_arguments(fields UNIX_COMMAND "${row}")
  list(LENGTH fields count)
  if(NOT count EQUAL 5)
    message(FATAL_ERROR "cmake/artifacts.txt: not five fields: ${row}")
  endif()
  list(GET fields 0 artifact)
  list(GET fields 1 path)
  list(GET fields 2 mode)
  list(GET fields 3 from)
  list(GET fields 4 as)
  if(NOT artifact MATCHES "^(install|portable|deb|rpm|zip|wasm)$")
    message(FATAL_ERROR "cmake/artifacts.txt: no such artifact: ${row}")
  endif()
  record_demo_permissions(${mode} permissions)
  if(NOT artifact IN_LIST artifacts)
    continue()
  endif()

  # The rpm names every file, and the directories that it owns.
  if(artifact STREQUAL "rpm")
    if(path MATCHES "/$")
      string(REGEX REPLACE "/$" "" directory "${path}")
      string(APPEND rpm_files "%dir /${directory}\n")
    elseif(path MATCHES "^usr/share/licenses/")
      string(APPEND rpm_files "%license /${path}\n")
    else()
      string(APPEND rpm_files "/${path}\n")
    endif()
  endif()
  if(path MATCHES "/$")
    continue()
  endif()

  string(CONFIGURE "${path}" path @ONLY)
  get_filename_component(destination "${path}" DIRECTORY)
  get_filename_component(name "${path}" NAME)
  if(destination STREQUAL "")
    set(destination .)
  endif()
  set(component COMPONENT ${artifact})
  if(NOT artifact STREQUAL plain)
    list(APPEND component EXCLUDE_FROM_ALL)
  endif()

  if(from STREQUAL "program")
    set(executable record-demo${CMAKE_EXECUTABLE_SUFFIX})
    if(NOT name STREQUAL executable)
      message(FATAL_ERROR "cmake/artifacts.txt: the program is "
        "${executable}, not ${name}: ${row}")
    endif()
    install(TARGETS record-demo RUNTIME DESTINATION ${destination}
      PERMISSIONS ${permissions} ${component})
    continue()
  endif()

  if(from MATCHES "^source:(.+)")
    set(file ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
  elseif(from MATCHES "^build:(.+)")
    set(file ${PROJECT_BINARY_DIR}/${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "cmake/artifacts.txt: a file is made from "
      "program, source:PATH or build:PATH, not ${from}: ${row}")
  endif()
  get_filename_component(base "${file}" NAME)
  # The release's packer takes the markers out of what is installed
  # (tools/record_demo/packing.py); a plain install keeps them.
  string(REPLACE "," ";" steps "${as}")
  list(REMOVE_ITEM steps unmarked)
  if(steps STREQUAL "")
    set(as -)
  else()
    list(JOIN steps "," as)
  endif()
  if(as STREQUAL "gzip")
    # gzip -9n: the best compression and no name or time stamp, so that
    # the same text always gives the same bytes.
    if(NOT RECORD_DEMO_GZIP)
      message(STATUS "No gzip: ${artifact} is made without ${path}")
      continue()
    endif()
    set(output ${packaging}/compressed/${base}.gz)
    if(NOT output IN_LIST made)
      add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E copy ${file} ${packaging}/compressed/${base}
        COMMAND ${RECORD_DEMO_GZIP} -9nf ${packaging}/compressed/${base}
        DEPENDS ${file}
        VERBATIM)
      list(APPEND made ${output})
    endif()
    set(file ${output})
  elseif(as STREQUAL "crlf")
    # Windows users read text files with the platform's line ends.
    file(READ ${file} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    set(file ${packaging}/crlf/${base})
    file(WRITE ${file} "${text}")
  elseif(NOT as STREQUAL "-")
    message(FATAL_ERROR "cmake/artifacts.txt: a file is made as gzip, crlf, "
      "unmarked or -, not ${as}: ${row}")
  endif()
  install(FILES ${file} DESTINATION ${destination} RENAME ${name}
    PERMISSIONS ${permissions} ${component})
endforeach()

# What the release builds besides the program: the compressed files.
add_custom_target(record-demo-docs ALL DEPENDS ${made})
