# Shared helpers for the project's libraries and tests.

# Warnings fail the build only where scripts/dev and CI build: a user's plain
# `cmake` build of any build type must not stop on a compiler's warning.
option(VELTRANI_WERROR "Treat compiler warnings as errors" OFF)

# At -O2 and above GCC 12 gives false reports on patterns we use everywhere:
# optional members of coroutine frames (maybe-uninitialized), the frame
# allocator of Asio's awaitables (mismatched-new-delete), vector inserts of
# bytes (array-bounds) and inlined std::string copies (restrict,
# stringop-overflow and -overread, GCC bugs 105329 and 105651). Those stay off; every other
# warning counts.
set(VELTRANI_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELTRANI_WARNINGS -Wno-maybe-uninitialized -Wno-mismatched-new-delete -Wno-array-bounds
    -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread)
endif()
if(VELTRANI_WERROR)
  list(APPEND VELTRANI_WARNINGS -Werror)
endif()
# Unity builds: every library and test program compiles its sources in
# batches, so the headers they share (Asio above all) are parsed once per
# batch rather than once per file. File-local names (anonymous namespaces,
# statics, file-scope using-declarations) must then be unique within a
# library or test program, whatever the batches. Off by default: tools that
# read compile_commands.json need one entry per source.
option(VELTRANI_UNITY "Compile each target's sources in unity batches" OFF)
set(VELTRANI_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
if(VELTRANI_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VELTRANI_UNITY_BATCH})
  # In a batch each source is an included file to GCC, which then takes a
  # file-local type used in that file's own classes for a header's fault.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VELTRANI_WARNINGS -Wno-subobject-linkage)
  endif()
endif()
# Options for the test programs' own sources only (the libraries they test
# keep the build type's): -O0 builds them in half the time, and what they
# test is the libraries' code.
set(VELTRANI_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test programs' own sources")
set(VELTRANI_PYTHON "/usr/bin/python3" CACHE FILEPATH "Debian's own python3, the oracle of several tests")

# Headers that nearly every test includes: parsed once per build into one
# precompiled header shared by every test program (they all compile with the
# same options and the same library definitions).
option(VELTRANI_PCH "Precompile the common headers of the test programs" ON)
set(VELTRANI_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp>
  <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/post.hpp>
  <asio/ip/tcp.hpp> <asio/experimental/awaitable_operators.hpp>
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional>
  <span> <string> <string_view> <thread> <variant> <vector>)

# veltrani_module(<target> SOURCES_DIR <dir> [INCLUDE_DIR <dir>] [DEPS ...])
# A static library from every .cpp below SOURCES_DIR, or an interface library
# when the folder has none yet.
function(veltrani_module target)
  cmake_parse_arguments(M "" "SOURCES_DIR;INCLUDE_DIR" "DEPS" ${ARGN})
  if(NOT M_INCLUDE_DIR)
    set(M_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  set(srcs)
  if(M_SOURCES_DIR AND EXISTS ${M_SOURCES_DIR})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${M_SOURCES_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${M_INCLUDE_DIR} PRIVATE ${M_SOURCES_DIR})
    target_compile_options(${target} PRIVATE ${VELTRANI_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${M_INCLUDE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# veltrani_tests(<prefix> TESTS_DIR <dir> DEPS ...)
# One test program, <prefix>_tests, from every .cpp below TESTS_DIR. ctest
# still runs each test case in a process of its own.
function(veltrani_tests prefix)
  cmake_parse_arguments(T "" "TESTS_DIR" "DEPS" ${ARGN})
  if(NOT EXISTS ${T_TESTS_DIR})
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${T_TESTS_DIR}/*.cpp)
  if(COMMAND veltrani_windows_filter_tests)
    veltrani_windows_filter_tests(srcs)
  endif()
  if(NOT srcs)
    return()
  endif()
  set(exe ${prefix}_tests)
  add_executable(${exe} ${srcs})
  target_compile_options(${exe} PRIVATE ${VELTRANI_WARNINGS} ${VELTRANI_TEST_COMPILE_OPTIONS})
  # Definitions the shared precompiled header was not built with are fine
  # (it does not use them); one it was built with differently would be not.
  target_compile_definitions(${exe} PRIVATE
    VELTRANI_PYTHON="${VELTRANI_PYTHON}"
    VELTRANI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTRANI_TEST_DIR="${T_TESTS_DIR}")
  target_include_directories(${exe} PRIVATE ${T_TESTS_DIR})
  # veltrani_test_main is defined in testing/, which may come later.
  target_link_libraries(${exe} PRIVATE ${T_DEPS} veltrani_test_main)
  set_property(GLOBAL APPEND PROPERTY VELTRANI_TEST_PROGRAMS ${exe})
  if(CMAKE_CROSSCOMPILING)
    # Listing the cases would run the program at build time; the cross
    # build runs each program whole (scripts/windows).
    add_test(NAME ${exe} COMMAND ${exe})
  else()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Called once every folder is added: the test programs share the
# precompiled header built by veltrani_test_pch (testing/).
function(veltrani_finish_tests)
  if(NOT VELTRANI_PCH)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY VELTRANI_TEST_PROGRAMS)
  foreach(exe ${programs})
    target_precompile_headers(${exe} REUSE_FROM veltrani_test_pch)
  endforeach()
endfunction()
