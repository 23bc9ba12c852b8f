# tw_module(<module> [DEPS tw_x ...])
# Declares the static library tw_<module> from every .cpp/.c/.S file in the
# calling folder (an interface library while the folder has no sources yet).
function(tw_module module)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  if(_src)
    add_library(tw_${module} STATIC ${_src})
    target_link_libraries(tw_${module} PUBLIC tw_common ${M_DEPS})
  else()
    add_library(tw_${module} INTERFACE)
    target_link_libraries(tw_${module} INTERFACE tw_common ${M_DEPS})
  endif()
endfunction()
