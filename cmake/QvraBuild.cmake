# Build settings shared by every target of the project.

set(QVRA_WINDOWS OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(QVRA_WINDOWS ON)
endif()

# qvra_warnings: the compiler's settings alone, for a program that takes none of the runtime's
# (the launcher); qvra_settings: those and the runtime's.
set(_flags -Wall -Wextra -Wno-unused-parameter -Werror=return-type -fno-strict-aliasing)
set(_windows_defs WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
set(_windows_link -static -static-libgcc -static-libstdc++)
foreach(_lib qvra_warnings qvra_settings)
  add_library(${_lib} INTERFACE)
  target_include_directories(${_lib} INTERFACE ${PROJECT_SOURCE_DIR})
  target_compile_options(${_lib} INTERFACE ${_flags})
  if(QVRA_WINDOWS)
    target_compile_definitions(${_lib} INTERFACE ${_windows_defs})
    target_link_options(${_lib} INTERFACE ${_windows_link})
  endif()
endforeach()
if(QVRA_WINDOWS)
  # Formatted prints leave in one write (see the file).
  add_library(qvra_stdio_lines STATIC ${PROJECT_SOURCE_DIR}/host/win32/stdio_lines.cpp)
  target_compile_options(qvra_stdio_lines PRIVATE -Wall -Wextra)
  target_link_options(qvra_settings INTERFACE -Wl,--wrap=__mingw_vfprintf)
  target_link_libraries(qvra_settings INTERFACE qvra_stdio_lines)
else()
  # Frame pointers keep host backtraces usable from fault handlers.
  target_compile_options(qvra_settings INTERFACE -fno-omit-frame-pointer)
  target_link_libraries(qvra_settings INTERFACE ${CMAKE_DL_LIBS} pthread)
  # What -pthread and SDL's flags define, for every unit alike: a precompiled header is only taken
  # where the macros match.
  target_compile_definitions(qvra_settings INTERFACE _REENTRANT)
endif()

if(QVRA_SANITIZE AND NOT QVRA_WINDOWS)
  list(JOIN QVRA_SANITIZE "," _san)
  target_compile_options(qvra_settings INTERFACE -fsanitize=${_san} -fno-sanitize-recover=all)
  target_link_options(qvra_settings INTERFACE -fsanitize=${_san})
  if("thread" IN_LIST QVRA_SANITIZE)
    # ThreadSanitizer does not model fences; the process-wide barrier's fence is still right.
    target_compile_options(qvra_settings INTERFACE -Wno-tsan)
    # Test programs read it however they are started (see tests/test_main.cpp).
    set(QVRA_TSAN_SUPPRESSIONS "${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
endif()

# Link-time optimisation for the programs players run and benchmarks measure, not for test programs:
# the libraries' objects carry both forms (fat), so a test program links their machine code at once
# (GCC's linker would run the optimiser over them unless told not to) while `qvra_lto(target)` links
# a program through the optimiser. A program's own sources carry only the form its link takes.
if(QVRA_LTO AND NOT QVRA_WINDOWS)
  set(_library $<IN_LIST:$<TARGET_PROPERTY:TYPE>,OBJECT_LIBRARY;STATIC_LIBRARY>)
  set(_lto_link $<BOOL:$<TARGET_PROPERTY:QVRA_LTO_LINK>>)
  target_compile_options(qvra_settings INTERFACE
    $<IF:${_library},-flto=auto;-ffat-lto-objects,$<IF:${_lto_link},-flto=auto;-fno-fat-lto-objects,-fno-lto>>)
  target_link_options(qvra_settings INTERFACE $<IF:$<BOOL:$<TARGET_PROPERTY:QVRA_LTO_LINK>>,-flto=auto,-fno-lto>)
endif()
function(qvra_lto target)
  set_target_properties(${target} PROPERTIES QVRA_LTO_LINK ON)
endfunction()

# Fuzz builds: every object carries libFuzzer's coverage; the targets link its driver (fuzz/).
if(QVRA_FUZZ)
  target_compile_options(qvra_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Most of a small unit's compile is parsing the standard library's headers: the subsystems share
# one precompiled header of those their sources include most. Only headers those sources name
# themselves are in it, so a unit compiled with it means what it means without.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/runtime_pch.cpp CONTENT "// Carries the subsystems' precompiled header.\n")
add_library(qvra_runtime_pch OBJECT ${CMAKE_BINARY_DIR}/runtime_pch.cpp)
target_link_libraries(qvra_runtime_pch PUBLIC qvra_settings)
target_precompile_headers(qvra_runtime_pch PRIVATE <algorithm> <atomic> <chrono> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <memory> <mutex> <string> <thread> <vector>)

# One object library per subsystem: object files are never dropped by the linker, so every
# static initialiser runs, in the order the libraries are linked.
function(qvra_subsystem name)
  add_library(${name} OBJECT ${ARGN})
  target_link_libraries(${name} PUBLIC qvra_settings)
  target_precompile_headers(${name} REUSE_FROM qvra_runtime_pch)
  # Eight sources a unit, as the test programs: most of a small unit's compile is its headers.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# GoogleTest: Debian's build on Linux, the sources compiled with the cross compiler for Windows.
if(QVRA_WINDOWS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(QVRA_GTEST gtest)
else()
  find_package(GTest REQUIRED)
  set(QVRA_GTEST GTest::gtest)
endif()

# One test program per subsystem or seam (each start costs a process under Wine).
set(QVRA_TEST_SHARDS 4 CACHE STRING "Processes each test program's cases are split across")
set(QVRA_TEST_SHARD_TIMEOUT 900 CACHE STRING "Seconds one shard of a test program may run")
function(qvra_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QVRA_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qvra_test_main)
  target_precompile_headers(${name} REUSE_FROM qvra_test_main)
  if(NOT QVRA_WINDOWS)
    # lld links a test program in a fifth of bfd's time; the programs players run keep the
    # toolchain's linker, which runs GCC's link-time optimiser.
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
  # Eight sources a unit: the test sources' own compile time is most of each build's.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # Its cases run in a few processes of QVRA_TEST_SHARDS (GoogleTest's sharding), not one process
  # each: a process start costs most of a case under the sanitizers and under Wine. Each shard
  # writes its cases' results for scripts/test-counts.sh, at a path relative to the test's folder (a
  # Windows program reads "/..." as a path on its current drive).
  math(EXPR last "${QVRA_TEST_SHARDS} - 1")
  file(RELATIVE_PATH results ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_BINARY_DIR}/test-results)
  foreach(shard RANGE ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_brief=1 --gtest_output=xml:${results}/${name}.${shard}.xml)
    set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT ${QVRA_TEST_SHARD_TIMEOUT} ENVIRONMENT
      "PS3_NO_DIALOGS=1;QVRA_BIN_DIR=$<TARGET_FILE_DIR:${name}>;GTEST_TOTAL_SHARDS=${QVRA_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# A program run during the build (generators). A cross build compiles it with the build machine's
# own compiler. Sets <name>_COMMAND (what to run) and <name>_DEPENDS (what a command depends on).
function(qvra_host_tool name)
  # PKG: libraries of the build machine, found by its own pkg-config (never the cross build's).
  cmake_parse_arguments(H "" "" "SOURCES;PKG" ${ARGN})
  list(TRANSFORM H_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(pkg_flags "")
  if(H_PKG)
    find_program(QVRA_HOST_PKG_CONFIG NAMES pkg-config REQUIRED NO_CMAKE_FIND_ROOT_PATH)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH
                            --unset=PKG_CONFIG_SYSROOT_DIR ${QVRA_HOST_PKG_CONFIG} --cflags --libs ${H_PKG}
                    OUTPUT_VARIABLE pkg_out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE pkg_rc)
    if(NOT pkg_rc EQUAL 0)
      message(FATAL_ERROR "${name} needs the build machine's ${H_PKG} (scripts/setup.sh installs them)")
    endif()
    separate_arguments(pkg_flags UNIX_COMMAND "${pkg_out}")
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${name} ${H_SOURCES})
    target_link_libraries(${name} PRIVATE qvra_settings)
    if(pkg_flags)
      set(pkg_compile ${pkg_flags})
      list(FILTER pkg_compile INCLUDE REGEX "^-I")
      set(pkg_link ${pkg_flags})
      list(FILTER pkg_link EXCLUDE REGEX "^-I")
      list(TRANSFORM pkg_compile REPLACE "^-I" "")
      target_include_directories(${name} SYSTEM PRIVATE ${pkg_compile})
      target_link_libraries(${name} PRIVATE ${pkg_link})
    endif()
    set(${name}_COMMAND $<TARGET_FILE:${name}> PARENT_SCOPE)
    set(${name}_DEPENDS ${name} PARENT_SCOPE)
    return()
  endif()
  find_program(QVRA_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(out ${CMAKE_BINARY_DIR}/host_tools/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host_tools
    COMMAND ${QVRA_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -I${PROJECT_SOURCE_DIR} -MD -MF ${out}.d
            ${H_SOURCES} ${pkg_flags} -o ${out}
    DEPENDS ${H_SOURCES} DEPFILE ${out}.d VERBATIM
    COMMENT "Building build-machine tool ${name}")
  add_custom_target(${name} DEPENDS ${out})
  set(${name}_COMMAND ${out} PARENT_SCOPE)
  set(${name}_DEPENDS ${name} ${out} PARENT_SCOPE)
endfunction()
