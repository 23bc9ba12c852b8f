# tw_add_test(<name> SOURCES a.cpp ... LIBS tw_util ...)
# Builds one GoogleTest executable and registers each of its cases with CTest.
find_package(GTest)
include(GoogleTest)
# The test programs' own files are compiled at -O1: they are most of the
# build's compile time, and -O1 takes about a third less than -O2; what they
# test (the libraries) keeps the build type's flags.
set(TW_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation flag of the test programs' own files (empty: the build type's)")
# TW_TEST_WHOLE registers, beside each case, the whole executable as the CTest
# case whole/<executable>: once, in one process, its cases shuffled with seed
# TW_TEST_SEED, so that a case that leaves state behind for the next one
# fails (tools/run_whole.py does the same outside CTest). The test command
# switches it on, so that the whole runs share CTest's pool with the cases.
option(TW_TEST_WHOLE "Also run each test executable whole, shuffled, as CTest case whole/<name>" OFF)
set(TW_TEST_SEED "4242" CACHE STRING "Shuffle seed of the whole/<name> cases")
# The test programs' own files share one precompiled header: GoogleTest and
# the standard headers most of them include, which are most of each file's
# parse time. It is compiled once, with the flags of those files
# (_tw_test_flags), by tw_test_pch; every test program reuses it. Off by
# default under a compiler launcher: ccache caches nothing that uses a
# precompiled header unless its sloppiness setting allows pch_defines.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_tw_pch_default OFF)
else()
  set(_tw_pch_default ON)
endif()
option(TW_TEST_PCH "Precompile GoogleTest and common standard headers for the test programs" ${_tw_pch_default})
set(TW_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <chrono> <cstring> <filesystem> <fstream> <thread>)

# The flags a test program's own files are compiled with, beside those of
# the libraries it links.
function(_tw_test_flags target)
  target_link_libraries(${target} PRIVATE tw_common GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               TW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(TW_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${TW_TEST_OPTIMIZE}>)
  endif()
endfunction()

function(tw_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(TW_TEST_PCH AND NOT TARGET tw_test_pch)
    set(_stub ${PROJECT_BINARY_DIR}/tw_test_pch.cpp)
    file(CONFIGURE OUTPUT ${_stub} CONTENT "// The precompiled header of the test programs is built with this file.\n")
    add_library(tw_test_pch OBJECT ${_stub})
    _tw_test_flags(tw_test_pch)
    target_precompile_headers(tw_test_pch PRIVATE ${TW_TEST_PCH_HEADERS})
  endif()
  # Every executable puts back the environment and working folder each case
  # changed (tests/support/process_guard.cpp).
  if(NOT TARGET tw_process_guard)
    add_library(tw_process_guard OBJECT ${PROJECT_SOURCE_DIR}/tests/support/process_guard.cpp)
    target_link_libraries(tw_process_guard PRIVATE GTest::gtest)
  endif()
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:tw_process_guard>)
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  _tw_test_flags(${name})
  if(TW_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM tw_test_pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 300)
  if(TW_TEST_WHOLE)
    add_test(NAME whole/${name} COMMAND ${name} --gtest_shuffle --gtest_random_seed=${TW_TEST_SEED}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(whole/${name} PROPERTIES TIMEOUT 1200 LABELS whole)
  endif()
endfunction()

# tw_attach_layers(<target> ...): the executables start as the program does,
# with the feature layers above the console (overlay tier, mod runtime, HD
# textures) linked with it before the first test (tests/support/layers_attached.cpp).
function(tw_attach_layers)
  if(NOT TARGET tw_layers_attached)
    add_library(tw_layers_attached OBJECT ${PROJECT_SOURCE_DIR}/tests/support/layers_attached.cpp)
    target_link_libraries(tw_layers_attached PRIVATE tw_overlay tw_mods tw_hd tw_common GTest::gtest)
  endif()
  foreach(t ${ARGN})
    target_sources(${t} PRIVATE $<TARGET_OBJECTS:tw_layers_attached>)
    target_link_libraries(${t} PRIVATE tw_overlay tw_mods tw_hd)
  endforeach()
endfunction()

# tw_test_folder(<module> [ATTACH_LAYERS] LIBS tw_x ...)
# One test executable <module>_<stem> per *_test.cpp in the calling folder;
# ATTACH_LAYERS: each with the feature layers attached (tw_attach_layers).
function(tw_test_folder module)
  cmake_parse_arguments(F "ATTACH_LAYERS" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${_tests})
    get_filename_component(stem ${t} NAME_WE)
    tw_add_test(${module}_${stem} SOURCES ${t} LIBS ${F_LIBS})
    if(F_ATTACH_LAYERS)
      tw_attach_layers(${module}_${stem})
    endif()
  endforeach()
endfunction()
