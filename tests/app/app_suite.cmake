# tw_app_suite(<name>): one test executable per *_test.cpp in the calling
# folder, linked against the whole application and every module below it
# (the feature layers attached as the program attaches them), with the boot
# ROM, the demo disc, the disc tools and the stand-in BIOS builder at hand.
set(TW_APP_ALL_LIBS tw_app tw_gl tw_state tw_overlay tw_hd tw_mods tw_diag tw_config tw_spu tw_cdrom
    tw_gpu tw_gte tw_bus tw_core tw_util tw_platform tw_sdl tw_app tw_core tw_bus tw_gpu tw_gte
    tw_test_support)
function(tw_app_suite name)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_property(_guest GLOBAL PROPERTY TW_GUEST_ENABLED)
  get_property(_rom GLOBAL PROPERTY TW_GUEST_ROM_bootrom)
  get_property(_demo GLOBAL PROPERTY TW_GUEST_CUE_demo)
  get_property(_hello GLOBAL PROPERTY TW_GUEST_CUE_hello)
  get_property(_hello_exe GLOBAL PROPERTY TW_GUEST_EXE_hello)
  foreach(t ${_tests})
    get_filename_component(stem ${t} NAME_WE)
    set(_exe app_${name}_${stem})
    tw_add_test(${_exe} SOURCES ${t} LIBS ${TW_APP_ALL_LIBS})
    tw_attach_layers(${_exe})
    target_compile_definitions(${_exe} PRIVATE
      TW_BOOTROM="${_rom}" TW_DEMO_CUE="${_demo}" TW_HELLO_CUE="${_hello}" TW_HELLO_EXE="${_hello_exe}"
      TW_MKDISC="$<TARGET_FILE:mkdisc>" TW_GENISOIMAGE="${TW_GENISOIMAGE}")
    add_dependencies(${_exe} mkdisc)
    if(TARGET bios_builder_stub)  # the stand-in BIOS-module builder
      add_dependencies(${_exe} bios_builder_stub)
    endif()
    if(_guest AND TARGET guest_bootrom)
      add_dependencies(${_exe} guest_bootrom guest_disc_demo guest_hello)
      if(TARGET guest_disc_hello)
        add_dependencies(${_exe} guest_disc_hello)
      endif()
    endif()
  endforeach()
endfunction()
