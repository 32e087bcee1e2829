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

# mg_add_library(name SOURCES ... [LIBS ...])
# LIBS lists our own libraries (which get _tsan twins) and outside ones.
function(mg_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;OUTSIDE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS} ${A_OUTSIDE})
  set_property(TARGET ${name} PROPERTY MG_OWN_LIBS "${A_LIBS}")
  if(MG_SANITIZE)
    _mg_sanitize(${name} "${MG_ASAN_FLAGS}")
    add_library(${name}_tsan STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
    target_include_directories(${name}_tsan PUBLIC ${PROJECT_SOURCE_DIR}/src)
    set(tsan_libs)
    foreach(lib ${A_LIBS})
      list(APPEND tsan_libs ${lib}_tsan)
    endforeach()
    target_link_libraries(${name}_tsan PUBLIC ${tsan_libs} ${A_OUTSIDE})
    _mg_sanitize(${name}_tsan "${MG_TSAN_FLAGS}")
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

# mg_add_test(name SOURCES ... LIBS ... [TSAN])
# One test program per source file; its cases are registered with ctest.
# Test programs are listed and run in MG_TEST_WORK_DIR: every process that
# links mg_core opens a start-up journal file in its working directory, and
# those files belong there, not among the build outputs.
set(MG_TEST_WORK_DIR ${CMAKE_BINARY_DIR}/test-work)
file(MAKE_DIRECTORY ${MG_TEST_WORK_DIR})
function(mg_add_test name)
  cmake_parse_arguments(A "TSAN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/local_zone_pin.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE MG_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             MG_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                             MG_GENERATED_DATA_DIR="${MG_GENERATED_DATA_DIR}")
  if(MG_SANITIZE)
    _mg_sanitize(${name} "${MG_ASAN_FLAGS}")
  endif()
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
    add_executable(${name}_tsan ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/local_zone_pin.cpp)
    target_include_directories(${name}_tsan PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tsan PRIVATE ${tsan_libs} GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${name}_tsan PRIVATE MG_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                    MG_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                    MG_GENERATED_DATA_DIR="${MG_GENERATED_DATA_DIR}"
                                                    MG_UNDER_TSAN=1)
    _mg_sanitize(${name}_tsan "${MG_TSAN_FLAGS}")
    gtest_discover_tests(${name}_tsan TEST_SUFFIX ".tsan" WORKING_DIRECTORY ${MG_TEST_WORK_DIR}
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
