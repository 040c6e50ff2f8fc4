# Shared helpers for the project's libraries and tests.

# At -O2 GCC 12 gives false reports on three patterns we use everywhere:
# optional members of coroutine frames (maybe-uninitialized), the frame
# allocator of Asio's awaitables (mismatched-new-delete) and vector inserts of
# bytes (array-bounds). Those three stay off for GCC; every other warning fails.
set(VELTRANI_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELTRANI_WARNINGS -Wno-maybe-uninitialized -Wno-mismatched-new-delete -Wno-array-bounds)
endif()
set(VELTRANI_PYTHON "/usr/bin/python3" CACHE FILEPATH "Debian's own python3, the oracle of several tests")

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
# One test program per *_test.cpp below TESTS_DIR; other .cpp files there are
# shared helpers linked into each of them.
function(veltrani_tests prefix)
  cmake_parse_arguments(T "" "TESTS_DIR" "DEPS" ${ARGN})
  if(NOT EXISTS ${T_TESTS_DIR})
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${T_TESTS_DIR}/*_test.cpp)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${T_TESTS_DIR}/*.cpp)
  set(helpers ${all})
  if(tests)
    list(REMOVE_ITEM helpers ${tests})
  endif()
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${t} ${helpers})
    target_compile_options(${exe} PRIVATE ${VELTRANI_WARNINGS})
    target_compile_definitions(${exe} PRIVATE
      VELTRANI_PYTHON="${VELTRANI_PYTHON}"
      VELTRANI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELTRANI_TEST_DIR="${T_TESTS_DIR}")
    target_include_directories(${exe} PRIVATE ${T_TESTS_DIR})
    target_link_libraries(${exe} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
