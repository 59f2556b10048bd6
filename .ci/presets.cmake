# SPDX-License-Identifier: MIT
# Lists every test step of every workflow preset, in the order the presets
# are written: one line each of the workflow, the test preset, its
# configuration (or -), its configure preset and that preset's display
# name, separated by tabs.
#   cmake -P .ci/presets.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json" presets)

function(find_preset kind name out)
  string(JSON count LENGTH "${presets}" ${kind})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON found GET "${presets}" ${kind} ${i} name)
    if(found STREQUAL name)
      string(JSON preset GET "${presets}" ${kind} ${i})
      set(${out} "${preset}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no ${kind} entry named ${name}")
endfunction()

string(JSON workflows LENGTH "${presets}" workflowPresets)
math(EXPR last_workflow "${workflows} - 1")
foreach(w RANGE ${last_workflow})
  string(JSON workflow GET "${presets}" workflowPresets ${w} name)
  string(JSON steps LENGTH "${presets}" workflowPresets ${w} steps)
  math(EXPR last_step "${steps} - 1")
  foreach(s RANGE ${last_step})
    string(JSON type GET "${presets}" workflowPresets ${w} steps ${s} type)
    if(NOT type STREQUAL "test")
      continue()
    endif()
    string(JSON test GET "${presets}" workflowPresets ${w} steps ${s} name)
    find_preset(testPresets ${test} test_preset)
    string(JSON configure GET "${test_preset}" configurePreset)
    string(JSON configuration ERROR_VARIABLE none GET "${test_preset}"
      configuration)
    if(none)
      set(configuration -)
    endif()
    find_preset(configurePresets ${configure} configure_preset)
    string(JSON display GET "${configure_preset}" displayName)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo
      "${workflow}\t${test}\t${configuration}\t${configure}\t${display}")
  endforeach()
endforeach()
