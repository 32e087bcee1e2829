# Helpers that give every library and test the same flags.
#
# In the test configuration (MG_SANITIZE) every target is built with
# AddressSanitizer and UndefinedBehaviorSanitizer. A test marked TSAN gets a
# second copy, "<name>_tsan", built with ThreadSanitizer against "_tsan"
# copies of the libraries it uses; those copies are built only on demand.

set(MG_ASAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(MG_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)

function(_mg_sanitize target flags)
  target_compile_options(${target} PRIVATE ${flags})
  target_link_options(${target} PRIVATE ${flags})
endfunction()

# The standard headers that most of the server's sources include cost about
# a third of compiling each of them under the sanitizers, and the test
# configuration compiles every library twice: there each library compiles
# them once into a precompiled header. Release builds compile every source
# on its own, which keeps each one's includes honest.
function(_mg_sanitize_library target flags)
  _mg_sanitize(${target} "${flags}")
  target_precompile_headers(${target} PRIVATE <algorithm> <atomic> <cstdio> <cstdlib> <cstring>
                            <map> <memory> <mutex> <string> <vector>)
endfunction()

# mg_add_library(name SOURCES ... [LIBS ...])
# LIBS lists our own libraries (which get _tsan twins) and outside ones.
function(mg_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;OUTSIDE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS} ${A_OUTSIDE})
  set_property(TARGET ${name} PROPERTY MG_OWN_LIBS "${A_LIBS}")
  if(MG_SANITIZE)
    _mg_sanitize_library(${name} "${MG_ASAN_FLAGS}")
    add_library(${name}_tsan STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
    target_include_directories(${name}_tsan PUBLIC ${PROJECT_SOURCE_DIR}/src)
    set(tsan_libs)
    foreach(lib ${A_LIBS})
      list(APPEND tsan_libs ${lib}_tsan)
    endforeach()
    target_link_libraries(${name}_tsan PUBLIC ${tsan_libs} ${A_OUTSIDE})
    _mg_sanitize_library(${name}_tsan "${MG_TSAN_FLAGS}")
  endif()
endfunction()

# mg_add_program(name SOURCES ... LIBS ...)
function(mg_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(MG_SANITIZE)
    _mg_sanitize(${name} "${MG_ASAN_FLAGS}")
  endif()
endfunction()

# Every test program includes GoogleTest and GoogleMock, whose headers cost
# more to compile than most test files: they are compiled once per sanitizer
# into a precompiled header that every test program of that sanitizer reuses,
# beside the one object that pins the time zone. The header is only reused
# by targets built with the same flags and definitions.
function(_mg_test_flags target flags)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE MG_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               MG_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                               MG_GENERATED_DATA_DIR="${MG_GENERATED_DATA_DIR}" ${ARGN})
  if(flags)
    _mg_sanitize(${target} "${flags}")
  endif()
endfunction()

function(_mg_test_base name flags)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/support/local_zone_pin.cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            <filesystem> <functional> <map> <memory> <string> <thread> <vector>)
  _mg_test_flags(${name} "${flags}" ${ARGN})
endfunction()

# _mg_test_program(name base flags SOURCES ... LIBS ... [DEFS ...])
function(_mg_test_program name base flags)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;DEFS" ${ARGN})
  _mg_test_base(${base} "${flags}" ${A_DEFS})
  add_executable(${name} ${A_SOURCES} $<TARGET_OBJECTS:${base}>)
  target_precompile_headers(${name} REUSE_FROM ${base})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  _mg_test_flags(${name} "${flags}" ${A_DEFS})
endfunction()

# mg_add_test(name SOURCES ... LIBS ... [TSAN])
# One test program per source file; its cases are registered with ctest.
# Test programs are listed and run in MG_TEST_WORK_DIR: every process that
# links mg_core opens a start-up journal file in its working directory, and
# those files belong there, not among the build outputs.
set(MG_TEST_WORK_DIR ${CMAKE_BINARY_DIR}/test-work)
file(MAKE_DIRECTORY ${MG_TEST_WORK_DIR})
function(mg_add_test name)
  cmake_parse_arguments(A "TSAN" "" "SOURCES;LIBS" ${ARGN})
  set(asan_flags)
  if(MG_SANITIZE)
    set(asan_flags "${MG_ASAN_FLAGS}")
  endif()
  _mg_test_program(${name} mg_test_base "${asan_flags}" SOURCES ${A_SOURCES} LIBS ${A_LIBS})
  gtest_discover_tests(${name} WORKING_DIRECTORY ${MG_TEST_WORK_DIR}
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  if(MG_SANITIZE AND A_TSAN)
    set(tsan_libs)
    foreach(lib ${A_LIBS})
      if(TARGET ${lib}_tsan)
        list(APPEND tsan_libs ${lib}_tsan)
      else()
        list(APPEND tsan_libs ${lib})
      endif()
    endforeach()
    _mg_test_program(${name}_tsan mg_test_base_tsan "${MG_TSAN_FLAGS}"
                     SOURCES ${A_SOURCES} LIBS ${tsan_libs} DEFS MG_UNDER_TSAN=1)
    gtest_discover_tests(${name}_tsan TEST_SUFFIX ".tsan" WORKING_DIRECTORY ${MG_TEST_WORK_DIR}
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
