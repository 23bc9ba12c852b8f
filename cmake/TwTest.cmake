# tw_add_test(<name> SOURCES a.cpp ... LIBS tw_util ...)
# Builds one GoogleTest executable and registers each of its cases with CTest.
find_package(GTest)
include(GoogleTest)
function(tw_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  # Every executable puts back the environment and working folder each case
  # changed (tests/support/process_guard.cpp).
  if(NOT TARGET tw_process_guard)
    add_library(tw_process_guard OBJECT ${PROJECT_SOURCE_DIR}/tests/support/process_guard.cpp)
    target_link_libraries(tw_process_guard PRIVATE GTest::gtest)
  endif()
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:tw_process_guard>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tw_common GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             TW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 300)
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
