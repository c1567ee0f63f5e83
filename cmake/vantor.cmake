# Helpers that keep every package's CMakeLists short.

# vantor_library(NAME src... DEPS lib...): the static library vantor_NAME, include root src/.
function(vantor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vantor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vantor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vantor_${name} PUBLIC ${ARG_DEPS})
endfunction()

# vantor_test(NAME src... DEPS lib... [PROPERTIES prop value...]): one GoogleTest executable,
# discovered by CTest; PROPERTIES go to every test it holds.
#
# Its files are compiled as unity batches: in the sanitizer build every test file pays some
# 10 to 20 CPU-seconds for the test framework and the network headers before its own lines.
# Names that files keep to themselves (anonymous namespaces) must therefore differ between
# the files of one test executable.
function(vantor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(WARNING "test_${name}: no test sources yet, not built")
    return()
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# vantor_bench(NAME src... DEPS lib...): one Google Benchmark executable.
function(vantor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Adds every direct sub-directory of the current one that holds a CMakeLists.txt, so that
# packages can be added without touching a shared list. Target references resolve at
# generate time, so the order does not matter.
function(vantor_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
