# vorn_kernels(target UNITS units.json): the kernel units of one deliverable, generated at build
# time from their descriptions and assembled as they stand (no -O, so no encoding is shortened),
# as an object library. Whatever links them links without PIE: the small-core entry block jumps
# to an absolute address.
set(VORN_KGEN ${CMAKE_CURRENT_LIST_DIR}/kgen.py)
find_program(VORN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

#
# vorn_kernels(target UNITS calibrations.json BUILD name): one build of the big-core worker, whose
# units and level table come from its calibration; the table reaches the program as
# "Calibration.inc" on the target's include path.
#
# COUNTED: counted replicas (each unit runs rbp passes and returns), for the benchmarks.
function(vorn_kernels target)
  cmake_parse_arguments(A "COUNTED" "UNITS;BUILD" "" ${ARGN})
  # The generator by this file's place: a caller outside workers/ does not see VORN_KGEN.
  set(kgen ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kgen.py)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.S)
  set(outputs ${source})
  set(build_args)
  if(A_BUILD)
    set(header ${CMAKE_CURRENT_BINARY_DIR}/${target}/Calibration.inc)
    list(APPEND outputs ${header})
    set(build_args ${A_BUILD} ${header})
  endif()
  if(A_COUNTED)
    list(APPEND build_args --counted)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${target}
    COMMAND ${VORN_PYTHON} ${kgen} ${CMAKE_CURRENT_SOURCE_DIR}/${A_UNITS} ${source} ${build_args}
    DEPENDS ${kgen} ${CMAKE_CURRENT_SOURCE_DIR}/${A_UNITS}
    COMMENT "Generating kernel units ${target}")
  add_library(${target} OBJECT ${outputs})
  if(A_BUILD)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/${target})
  endif()
  # GNU as itself: the units need its pseudo-prefixes ({load}, {disp8}, {disp32}), which clang's
  # integrated assembler does not know.
  set(options -Wa,--noexecstack)
  if(CMAKE_ASM_COMPILER_ID STREQUAL "Clang")
    list(APPEND options -fno-integrated-as)
  endif()
  set_source_files_properties(${source} PROPERTIES LANGUAGE ASM COMPILE_OPTIONS "${options}")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# vorn_no_pie(target): links `target` as a position-dependent executable. A test compiled so cannot
# use the tests' shared precompiled header, which is built position-independent.
function(vorn_no_pie target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF DISABLE_PRECOMPILE_HEADERS ON)
  target_compile_options(${target} PRIVATE -fno-pie)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()
