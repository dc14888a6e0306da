# Shared build helpers of the project.

# Executables link with lld where the toolchain has it: the test executables are many, carry debug
# information, and lld links them several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VORN_HAVE_LLD)
if(VORN_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Warnings are errors in the project's own code.
function(vorn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
endfunction()

# Targets of several sources compile them in batches (unity build): the shared headers are parsed
# once per batch, not once per file. Names at file scope (anonymous namespaces, static functions)
# must therefore be unique across the sources of a target; a source that cannot be batched is
# marked with SKIP_UNITY_BUILD_INCLUSION. GCC's warning on types of an anonymous namespace used
# from a "header" is off there: in a batch every source counts as included.
function(vorn_unity target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# vorn_library(name SOURCES ... [DEPS ...]): one library per folder, its headers found from the repository root.
function(vorn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  vorn_warnings(${name})
  vorn_unity(${name})
endfunction()

# vorn_executable(name SOURCES ... [DEPS ...])
function(vorn_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  vorn_warnings(${name})
  vorn_unity(${name})
endfunction()

# vorn_pch_host(name OPTIONS ... LINKS ... HEADERS ...): a small executable that builds a
# precompiled header of HEADERS, compiled as the targets that reuse it are (the warnings, OPTIONS,
# and the include folders and definitions of LINKS); built only for the targets that reuse it.
function(vorn_pch_host name)
  cmake_parse_arguments(A "" "" "OPTIONS;LINKS;HEADERS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LINKS} Threads::Threads)
  vorn_warnings(${name})
  target_compile_options(${name} PRIVATE ${A_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
endfunction()

# The test sources spend a good part of their compile time parsing GoogleTest, GoogleMock and
# nlohmann/json: every test target reuses one precompiled header of them.
function(vorn_test_pch_host)
  if(TARGET vorn_test_pch)
    return()
  endif()
  vorn_pch_host(vorn_test_pch
    OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Og>
    LINKS GTest::gtest GTest::gmock
    HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
            <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream>
            <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>)
  target_compile_definitions(vorn_test_pch PRIVATE VORN_BIN_DIR="${VORN_BIN_DIR}" VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# vorn_bench_pch(folder ...): the benchmark programs of the folders share one precompiled header of
# nlohmann/json and the standard headers they use; the few built position-dependent parse their
# headers themselves. Google Benchmark stays out: its header starts the library in every program
# that includes it, and some of them print their figures without it.
function(vorn_bench_pch)
  vorn_pch_host(vorn_bench_pch
    LINKS nlohmann_json::nlohmann_json
    HEADERS <nlohmann/json.hpp>
            <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
            <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)
  foreach(folder IN LISTS ARGN)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
      if(type STREQUAL "EXECUTABLE" AND pic)
        target_precompile_headers(${target} REUSE_FROM vorn_bench_pch)
      endif()
    endforeach()
  endforeach()
endfunction()

# vorn_test(name SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT seconds] [COST n]
#           [RUN_SERIAL])
# Each test case becomes one CTest test, so the suite runs in parallel; CTest starts the cases of
# a higher COST first, so a long case runs beside the short ones, not after them. Tests start in the
# bin folder, beside the executables and the files shipped with them. RUN_SERIAL runs each case
# with no other test beside it, for a case that measures the host's load. The sanitizer build runs
# only the unit tests, so it builds integration tests only on request.
function(vorn_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # gtest_discover_tests passes PROPERTIES on as one flat list of names and values, so a property
  # takes one value here: a second would be read as a property name.
  list(LENGTH A_LABELS label_count)
  list(LENGTH A_RESOURCE_LOCK lock_count)
  if(label_count GREATER 1 OR lock_count GREATER 1)
    message(FATAL_ERROR "vorn_test(${name}): one label and one resource lock at most")
  endif()
  set(exclude)
  if(VORN_SANITIZE AND ("integration" IN_LIST A_LABELS OR "host_load" IN_LIST A_LABELS))
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${exclude} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VORN_BIN_DIR="${VORN_BIN_DIR}" VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  vorn_warnings(${name})
  vorn_unity(${name})
  vorn_test_pch_host()
  target_precompile_headers(${name} REUSE_FROM vorn_test_pch)
  # Test code itself compiles at -Og in the optimised builds: the code under test keeps its
  # optimisation in its libraries, and GoogleTest's macros cost more than twice as much at -O2.
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
  if(exclude)
    return()
  endif()
  # Programs the tests start build their kernels into one PoCL cache of the build tree, which
  # stays warm from run to run (the OpenCL stand-in would give each state folder a cache of its own).
  set(props LABELS "${A_LABELS}" ENVIRONMENT "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache")
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_TIMEOUT)
    list(APPEND props TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_COST)
    list(APPEND props COST ${A_COST})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${VORN_BIN_DIR} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()

# vorn_ship(name file ...): copies configuration and data files beside the executables at build time.
function(vorn_ship name)
  set(outputs)
  foreach(f IN LISTS ARGN)
    get_filename_component(n ${f} NAME)
    add_custom_command(OUTPUT ${VORN_BIN_DIR}/${n}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/${f} ${VORN_BIN_DIR}/${n}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    list(APPEND outputs ${VORN_BIN_DIR}/${n})
  endforeach()
  add_custom_target(ship_${name} ALL DEPENDS ${outputs})
endfunction()
