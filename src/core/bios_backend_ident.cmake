# Identity values of the built-in BIOS image, generated at build time into
# bios_builtin_ident.h (included by bios_backend.cpp). The image is the
# project's boot ROM when the guest programs are built, else whatever
# TW_BUILTIN_BIOS_IMAGE names (empty: zero values). The boot ROM's kernel
# anchors come from its ELF symbols, so they follow the ROM when it changes.
set(_tw_bootrom_default "")
if(TW_BUILD_GUEST AND EXISTS ${PROJECT_SOURCE_DIR}/guest/bootrom/CMakeLists.txt)
  set(_tw_bootrom_default ${PROJECT_BINARY_DIR}/guest/bootrom/bootrom.rom)
endif()
set(TW_BUILTIN_BIOS_IMAGE "${_tw_bootrom_default}" CACHE STRING "Image whose identity the built-in BIOS descriptor carries")

add_executable(tw_bios_ident_gen ${CMAKE_CURRENT_LIST_DIR}/bios_backend_ident_gen.cc)
target_link_libraries(tw_bios_ident_gen PRIVATE tw_util)

set(_tw_ident_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_tw_ident_h ${_tw_ident_dir}/bios_builtin_ident.h)
set(_tw_ident_deps tw_bios_ident_gen)
set(_tw_image_is_bootrom OFF)
set(_tw_image_elf "")
if(NOT "${_tw_bootrom_default}" STREQUAL "" AND "${TW_BUILTIN_BIOS_IMAGE}" STREQUAL "${_tw_bootrom_default}")
  set(_tw_image_is_bootrom ON)
  set(_tw_image_elf ${PROJECT_BINARY_DIR}/guest/bootrom/bootrom.elf)
endif()
if(_tw_image_is_bootrom OR (NOT "${TW_BUILTIN_BIOS_IMAGE}" STREQUAL "" AND EXISTS "${TW_BUILTIN_BIOS_IMAGE}"))
  list(APPEND _tw_ident_deps "${TW_BUILTIN_BIOS_IMAGE}")
endif()
add_custom_command(
  OUTPUT ${_tw_ident_h}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_tw_ident_dir}
  COMMAND tw_bios_ident_gen "${TW_BUILTIN_BIOS_IMAGE}" ${_tw_ident_h} "${_tw_image_elf}"
  DEPENDS ${_tw_ident_deps}
  COMMENT "Identity values of the built-in BIOS image"
  VERBATIM)
add_custom_target(tw_bios_ident DEPENDS ${_tw_ident_h})
if(_tw_image_is_bootrom)
  add_dependencies(tw_bios_ident guest_bootrom)
endif()
add_dependencies(tw_core tw_bios_ident)
target_include_directories(tw_core PRIVATE ${_tw_ident_dir})
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/bios_backend.cpp PROPERTIES OBJECT_DEPENDS ${_tw_ident_h})
