# SPDX-License-Identifier: MIT
# record-demo's hardening: the flags, each given only where this toolchain
# takes it, on the INTERFACE target record_demo_hardening, which
# record-demo and the benchmark's plain C reference both link, so that the
# two get the same compiler and linker flags by construction; and, for the
# hardening test, what a build must have and what the flags promise.
#
# The two are kept apart.  What a build must have comes from
# cmake/protections.txt and from how the build is configured, never from
# whether a flag was taken; what it promises is what the flags turned on.
# The test reads both off ${PROJECT_BINARY_DIR}/hardening-<config>.txt,
# and fails when a protection that the build must have is not promised or
# missing, or when a promised one is missing.
#
# Expects multi_config, languages (the enabled languages), gnu_like and
# record_demo_cpu_rows (rows.cmake).

add_library(record_demo_hardening INTERFACE)
set(hardening_promised "")

# Whether this toolchain takes the flags: a program that needs a canary
# compiles and links with them, and no step warns.  A flag that a compiler
# only warns about makes nothing: GCC's -fstack-protector-strong for hppa
# and alpha warns "not supported for this target" and leaves the code
# unprotected.
# Sets taken_NAME.
function(flags_taken name compile_flags link_flags)
  set(CMAKE_REQUIRED_FLAGS "${compile_flags}")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${link_flags})
  string(MAKE_C_IDENTIFIER "RECORD_DEMO_TAKES_${name}" result)
  check_cxx_source_compiles([=[
#include <cstdio>
int main(int argc, char **) { char line[64]; std::snprintf(line, sizeof line, "%d", argc); std::puts(line); }
]=] ${result} FAIL_REGEX "[Ww]arning:")
  set(taken_${name} "${${result}}" PARENT_SCOPE)
endfunction()

# A WebAssembly module is not loaded at an address: its memory is its
# own, numbered from 0, and position-independent code would only make it
# larger.
if(NOT WASI)
  check_pie_supported(LANGUAGES ${languages})
  set_target_properties(record_demo_hardening PROPERTIES
    INTERFACE_POSITION_INDEPENDENT_CODE ON)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    list(APPEND hardening_promised pie)
  endif()
endif()

flags_taken(canary -fstack-protector-strong -fstack-protector-strong)
if(taken_canary)
  target_compile_options(record_demo_hardening INTERFACE
    -fstack-protector-strong)
  target_link_options(record_demo_hardening INTERFACE -fstack-protector-strong)
  list(APPEND hardening_promised canary)
endif()
# A format that is not a literal is an error (-Wformat-security needs
# -Wformat beside it, as Debian's hardening flags give them).
target_compile_options(record_demo_hardening INTERFACE
  "$<${gnu_like}:-Wformat;-Werror=format-security>")

macro(link_protection name flag)
  flags_taken(${name} "" ${flag})
  if(taken_${name})
    target_link_options(record_demo_hardening INTERFACE ${flag})
    list(APPEND hardening_promised ${name})
  endif()
endmacro()
if(WIN32)
  link_protection(dynamicbase -Wl,--dynamicbase)
  link_protection(nxcompat -Wl,--nxcompat)
  link_protection(high-entropy-va -Wl,--high-entropy-va)
elseif(NOT WASI)
  link_protection(relro -Wl,-z,relro)
  link_protection(now -Wl,-z,now)
  link_protection(noexecstack -Wl,-z,noexecstack)
endif()

# glibc checks printf's arguments at run time when _FORTIFY_SOURCE is set
# and the optimiser is on; the check itself needs a GCC extension, so
# clang builds get only the other fortified calls.
check_cxx_source_compiles([=[
#include <cstdio>
#ifndef __GLIBC__
#error not glibc
#endif
int main() { return 0; }
]=] RECORD_DEMO_HAVE_GLIBC)

# The configurations whose flags turn the optimiser on.
set(optimised_configs "")
if(multi_config)
  set(configs ${CMAKE_CONFIGURATION_TYPES})
else()
  set(configs ${CMAKE_BUILD_TYPE})
endif()
foreach(config IN LISTS configs)
  string(TOUPPER "${config}" upper)
  set(flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}} ")
  string(REGEX MATCHALL " -O[^ ]*" levels "${flags}")
  list(POP_BACK levels level)
  if(level AND NOT level STREQUAL " -O0")
    list(APPEND optimised_configs ${config})
  endif()
endforeach()
if(optimised_configs)
  # $<CONFIG:...> takes one configuration before CMake 3.19.
  set(matches "")
  foreach(config IN LISTS optimised_configs)
    list(APPEND matches "$<CONFIG:${config}>")
  endforeach()
  string(REPLACE ";" "," optimised "$<OR:${matches}>")
else()
  set(optimised 0)
endif()

set(fortified_printf 0)
if(RECORD_DEMO_HAVE_GLIBC AND NOT RECORD_DEMO_SANITIZE)
  target_compile_options(record_demo_hardening INTERFACE
    "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(fortified_printf "${optimised}")
  endif()
endif()

# What the hardening test must find in every build for this CPU: all that
# its program's format offers (the offers rows of cmake/protections.txt),
# less what the table's rows for this CPU leave out.  An ELF build is
# linked either fully static or against libc alone.
if(WASI)
  set(program_format wasm)
elseif(WIN32)
  set(program_format pe)
elseif(RECORD_DEMO_STATIC)
  set(program_format elf-static)
else()
  set(program_format elf-dynamic)
endif()
set(offered "")
set(known_protections "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/protections.txt offers REGEX "^offers ")
foreach(row IN LISTS offers)
  string(REPLACE " | " ";" fields "${row}")
  list(LENGTH fields count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "cmake/protections.txt: not three fields "
      "(offers | FORMATS | PROTECTIONS): ${row}")
  endif()
  list(GET fields 1 formats)
  list(GET fields 2 names)
  separate_arguments(formats)
  separate_arguments(names)
  list(APPEND known_protections ${names})
  if(program_format IN_LIST formats)
    list(APPEND offered ${names})
  endif()
endforeach()
list(REMOVE_DUPLICATES offered)
set(left_out "")
record_demo_cpu_rows(${CMAKE_CURRENT_LIST_DIR}/protections.txt 4 rows all_rows)
foreach(row IN LISTS all_rows)
  string(REPLACE "\t" ";" fields "${row}")
  list(GET fields 2 names)
  separate_arguments(names)
  foreach(name IN LISTS names)
    if(NOT name IN_LIST known_protections)
      message(FATAL_ERROR "cmake/protections.txt: no such protection: "
        "${name}")
    endif()
  endforeach()
endforeach()
foreach(row IN LISTS rows)
  string(REPLACE "\t" ";" fields "${row}")
  list(GET fields 2 names)
  list(GET fields 3 why)
  separate_arguments(names)
  foreach(name IN LISTS names)
    if(name IN_LIST offered AND NOT DEFINED why_${name})
      list(APPEND left_out ${name})
      set(why_${name} "${why}")
    endif()
  endforeach()
endforeach()
# And what follows from how the build is configured.
macro(leave_out name why)
  if(NOT name IN_LIST left_out)
    list(APPEND left_out ${name})
    set(why_${name} "${why}")
  endif()
endmacro()
if(RECORD_DEMO_SANITIZE)
  leave_out(fortify "the sanitizers are built without _FORTIFY_SOURCE")
  leave_out(libc-only "the sanitizers bring run-time libraries of their own")
elseif(NOT RECORD_DEMO_HAVE_GLIBC)
  leave_out(fortify "printf is checked at run time only by glibc")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  leave_out(fortify "glibc checks printf at run time only in code that GCC compiles")
endif()

# Stack-clash protection probes each page of a frame larger than a page as
# the frame grows, so that no frame can leap over the guard page below the
# stack.  Only where GCC makes the probes: for some CPUs it takes the flag
# and makes none, which cmake/protections.txt says.  The hardening test
# finds the probes in a function of its own whose frame is larger than a
# page.  Windows probes every such frame through ___chkstk_ms anyway.
if(NOT WIN32 AND NOT WASI AND NOT "stack-clash" IN_LIST left_out)
  flags_taken(stack-clash -fstack-clash-protection -fstack-clash-protection)
  if(taken_stack-clash)
    target_compile_options(record_demo_hardening INTERFACE
      -fstack-clash-protection)
    list(APPEND hardening_promised stack-clash)
  endif()
endif()

# Control-flow marks (x86's IBT and shadow stack, ARM's BTI and PAC) on the
# code that we compile, where the compiler makes them.  The program as a
# whole carries a mark only where every object it is linked from does,
# the C library's start files too; cmake/protections.txt says where they
# do not.  The flag that marks is record_demo_marks_flag, with which the
# test suite builds programs of its own that do carry the mark.
set(record_demo_marks_flag "")
if(NOT WIN32 AND NOT WASI)
  foreach(flag -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "marks${flag}" marks)
    flags_taken(${marks} ${flag} ${flag})
    if(taken_${marks})
      target_compile_options(record_demo_hardening INTERFACE ${flag})
      set(record_demo_marks_flag ${flag})
      break()
    endif()
  endforeach()
endif()

# No segment of an ELF program, and no section of a PE one, is both
# writable and executable: no flag turns that on, the linker lays a
# program out so unless an ABI puts code in writable memory, and the test
# reads it off the program.
if(NOT "w-xor-x" IN_LIST left_out)
  list(APPEND hardening_promised w-xor-x)
endif()

# How record-demo is linked, and so what it may need at run time.  The
# program uses nothing from the C++ run time: --as-needed keeps libstdc++,
# libm and libgcc_s out of the executable's dependencies, so a run costs
# what a C program's does.  A static build is a static PIE where this
# CPU's toolchain makes one, so that the program still moves from run to
# run; elsewhere a plain static executable at a fixed address.
if(RECORD_DEMO_STATIC)
  if(NOT "pie" IN_LIST left_out)
    flags_taken(static-pie "" -static-pie)
  endif()
  if(taken_static-pie)
    # Given among the libraries so that it comes after the -pie that
    # POSITION_INDEPENDENT_CODE adds: the last of the two wins.
    target_link_libraries(record_demo_hardening INTERFACE -static-pie)
  else()
    if(NOT DEFINED why_pie)
      set(why_pie "this toolchain cannot link a static PIE (-static-pie)")
    endif()
    message(STATUS "record-demo is linked as a plain static executable, "
      "at a fixed address: ${why_pie}")
    set_target_properties(record_demo_hardening PROPERTIES
      INTERFACE_POSITION_INDEPENDENT_CODE OFF)
    # Nothing is bound at start-up in such an executable.
    list(REMOVE_ITEM hardening_promised pie now)
    target_link_libraries(record_demo_hardening INTERFACE -static)
  endif()
  list(APPEND hardening_promised static)
elseif(MINGW)
  # Every executable of a MinGW build links its C++ and GCC run time
  # statically (see CMakeLists.txt), so it needs only what Windows ships.
  list(APPEND hardening_promised system-dlls-only)
elseif(WASI)
  list(APPEND hardening_promised wasi-only)
else()
  flags_taken(as-needed "" -Wl,--as-needed)
  if(taken_as-needed)
    target_link_options(record_demo_hardening INTERFACE -Wl,--as-needed)
    if(NOT RECORD_DEMO_SANITIZE)
      list(APPEND hardening_promised libc-only)
    endif()
  endif()
endif()

# The C library and its loader, by the names that the linker puts in an
# executable: the files that the toolchain's libc.so linker script names
# (libc.so.6 and ld-linux-x86-64.so.2 here, libc.so.6.1 on alpha).
# The packaging (packaging.cmake) takes their paths, record_demo_c_library,
# from here too.
set(c_library "")
set(record_demo_c_library "")
if("libc-only" IN_LIST offered AND NOT "libc-only" IN_LIST left_out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so
    OUTPUT_VARIABLE script OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS "${script}")
    file(STRINGS "${script}" groups REGEX "GROUP")
    string(REGEX MATCHALL "[^ ()]+\\.so\\.[0-9.]+" files "${groups}")
    foreach(library IN LISTS files)
      list(APPEND record_demo_c_library "${library}")
      get_filename_component(library "${library}" NAME)
      list(APPEND c_library "${library}")
    endforeach()
  endif()
endif()

set(expectations "")
foreach(name IN LISTS offered)
  if(name IN_LIST left_out)
    string(APPEND expectations "left-out ${name} ${why_${name}}\n")
  elseif(name STREQUAL "fortify")
    # The optimiser is a matter of the configuration, in a multi-config
    # build too.
    string(APPEND expectations "$<IF:${optimised},must fortify,left-out "
      "fortify the optimiser is off in this configuration>\n")
  else()
    string(APPEND expectations "must ${name}\n")
    if(NOT name IN_LIST hardening_promised)
      message(WARNING "This toolchain does not take the flags for "
        "${name}, which a build for ${CMAKE_SYSTEM_PROCESSOR} must have: "
        "the hardening test will fail")
    endif()
  endif()
endforeach()
foreach(name IN LISTS hardening_promised)
  string(APPEND expectations "promised ${name}\n")
endforeach()
string(APPEND expectations "$<${fortified_printf}:promised fortify\n>")
foreach(library IN LISTS c_library)
  string(APPEND expectations "c-library ${library}\n")
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/hardening-$<CONFIG>.txt
  CONTENT "${expectations}")
