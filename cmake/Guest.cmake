# Guest.cmake - building MIPS R3000 guest programs (test programs, the boot
# ROM, demos) with Debian's cross compiler, plus bootable test discs.
#
# Functions (call them from a CMakeLists.txt under guest/):
#
#   tw_guest_exe(<name> SOURCES a.c b.S ... [LIBS <guest lib> ...]
#                [INCLUDES dir ...] [DEFINES X=1 ...] [OPTIONS -O0 ...] [NO_RUNTIME]
#                [TEXT_ADDR <addr>] [STACK <addr>] [REGION na|eu|jp|none])
#       ${CMAKE_CURRENT_BINARY_DIR}/<name>.exe, a PS-X EXE with its text at
#       0x80010000 or TEXT_ADDR (also <name>.elf, <name>.map and the raw
#       <name>.raw next to it), header stack STACK (default 0x801FFFF0), built by the
#       target guest_<name>. Links crt0 and the runtime in guest/lib (header
#       "tw_guest.h": TTY output, printf, check()/check_eq(); "tw_io.h": I/O
#       register addresses and DMA steps; "tw_cdrom.h": the CD-ROM controller
#       driven by polling) unless NO_RUNTIME is given, in which case the
#       program supplies _start itself.
#       OPTIONS adds compiler flags after the common ones (-O0 builds the
#       program without optimisation, as some homebrew SDKs ship).
#
#   tw_guest_rom(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINES ...]
#                [NO_CRT0] [RAM_BASE <addr>])
#       <name>.rom, a 512 KiB image linked at 0xBFC00000 (zero padded), target
#       guest_<name>. Without NO_CRT0 the reset entry is guest/lib/rom_crt0.S
#       (stack, .data copy, .bss clear, main). .data/.bss live in RAM at
#       RAM_BASE (default 0x80008000). With NO_CRT0 the program's own code in
#       section ".entry" comes first (the reset vector). The same holds for
#       NO_RUNTIME programs: their _start goes in section ".entry".
#
#   tw_guest_disc(<name> EXE <guest exe name, guest_ target or path>
#                 [FILES f1 f2 ...] [PUT DIR/NAME.EXT file ...]
#                 [AUDIO t1.wav t2.pcm ...] [NO_SYSTEM_CNF]
#                 [EXE_NAME <NAME.EXE>] [VOLUME <id>])
#       <name>.cue + <name>.bin, a bootable MODE2/2352 disc (SYSTEM.CNF with
#       BOOT = cdrom:\<EXE>;1, TCB, EVENT and STACK lines, the EXE, the FILES
#       in the root directory under their 8.3 upper-case names; PUT pairs
#       place a file under a given name in the root or one directory down), target
#       guest_disc_<name>. The EXE keeps its file name in upper case, or
#       EXE_NAME; with NO_SYSTEM_CNF it is PSX.EXE (the console's fallback)
#       unless EXE_NAME says otherwise. Each AUDIO file (WAVE or raw 16-bit
#       stereo 44.1 kHz PCM) becomes an audio track (tracks 2, 3, ...) after
#       the data track, each with a 2-second stored pregap. A guest EXE given
#       by name must be defined (tw_guest_exe) before the disc.
#
#   tw_guest_library(<name> SOURCES ... [INCLUDES ...] [DEFINES ...])
#       lib<name>.a for LIBS of the functions above, target guestlib_<name>.
#
# Finding the outputs from host tests: every function records the absolute
# path in a global property, read with get_property(... GLOBAL PROPERTY ...):
#   TW_GUEST_EXE_<name>, TW_GUEST_ELF_<name>, TW_GUEST_ROM_<name>,
#   TW_GUEST_CUE_<name>, TW_GUEST_BIN_<name>.
# Outputs also sit at fixed places: ${PROJECT_BINARY_DIR}/guest/<folder>/<name>.exe
# (TW_BINARY_DIR "/guest/hello/hello.exe" inside a test).
# tw_guest_depends(<host target> <guest target> ...) makes a host target (a
# test executable) build the guest targets first; it does nothing when the
# guest build is switched off (TW_BUILD_GUEST=OFF), so tests should then skip.
# The global property TW_GUEST_ENABLED is ON when guest programs are built.
#
# Example: guest/cputest/CMakeLists.txt holds
#     tw_guest_exe(cputest SOURCES cputest.c shifts.S)
# and tests/core/CMakeLists.txt, after tw_add_test(core_cputest_test ...):
#     get_property(_exe GLOBAL PROPERTY TW_GUEST_EXE_cputest)
#     target_compile_definitions(core_cputest_test PRIVATE CPUTEST_EXE="${_exe}")
#     tw_guest_depends(core_cputest_test guest_cputest)
# (tests/ is configured after guest/, so the property is set by then.)
#
# Guest code is MIPS I only: Debian's libgcc for MIPS is never linked (it holds
# MIPS32r2 instructions); guest/lib/gcc_helpers.c supplies 64-bit shifts,
# multiplies and divides and the bit-count helpers. Floating point is not
# available (soft-float helpers are not provided).

find_program(TW_GUEST_CC mipsel-linux-gnu-gcc)
find_program(TW_GUEST_AR mipsel-linux-gnu-ar)
find_program(TW_GUEST_OBJCOPY mipsel-linux-gnu-objcopy)
if(NOT TW_GUEST_CC OR NOT TW_GUEST_AR OR NOT TW_GUEST_OBJCOPY)
  message(FATAL_ERROR
    "Guest programs need the MIPS cross toolchain (mipsel-linux-gnu-gcc, -ar, -objcopy): "
    "run tools/setup.sh (packages gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu), "
    "or configure with -DTW_BUILD_GUEST=OFF.")
endif()
find_program(TW_GENISOIMAGE genisoimage)

set(TW_GUEST_DIR ${CMAKE_CURRENT_LIST_DIR}/../guest)
get_filename_component(TW_GUEST_DIR ${TW_GUEST_DIR} ABSOLUTE)
set(TW_GUEST_LIB_DIR ${TW_GUEST_DIR}/lib)

set(TW_GUEST_CFLAGS
    -march=r3000 -msoft-float -mno-abicalls -fno-pic -G0 -nostdlib -ffreestanding -O2 -g
    -std=gnu11 -Wall -Wextra -Wno-unused-parameter
    # C division by zero gives the CPU's own result instead of a BREAK trap.
    -mno-check-zero-division
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
    # memset/memcpy must not be turned into calls to themselves.
    -fno-tree-loop-distribute-patterns
    -I${TW_GUEST_LIB_DIR}/include)
set(TW_GUEST_LDFLAGS -static -nostdlib -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments)

set_property(GLOBAL PROPERTY TW_GUEST_ENABLED ON)

# _tw_guest_compile(<out var> <tag> SOURCES ... INCLUDES ... DEFINES ... OPTIONS ...)
# One custom command per source; objects under <binary dir>/<tag>.obj/.
function(_tw_guest_compile out tag)
  cmake_parse_arguments(C "" "" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
  set(flags ${TW_GUEST_CFLAGS} ${C_OPTIONS})
  foreach(i ${C_INCLUDES})
    get_filename_component(i ${i} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND flags -I${i})
  endforeach()
  foreach(d ${C_DEFINES})
    list(APPEND flags -D${d})
  endforeach()
  set(objs)
  foreach(src ${C_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(fname ${abs} NAME)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(MAKE_C_IDENTIFIER "${rel}" ident)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${tag}.obj/${ident}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${tag}.obj
      COMMAND ${TW_GUEST_CC} ${flags} -MMD -MT ${obj} -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Guest compile ${fname}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# _tw_guest_lib_files(<out files var> <out targets var> <lib names...>)
function(_tw_guest_lib_files out_files out_targets)
  set(files)
  set(targets)
  foreach(l ${ARGN})
    get_property(f GLOBAL PROPERTY TW_GUEST_LIB_${l})
    if(NOT f)
      message(FATAL_ERROR "Guest library '${l}' is not defined (tw_guest_library must come first)")
    endif()
    list(APPEND files ${f})
    list(APPEND targets guestlib_${l})
  endforeach()
  set(${out_files} ${files} PARENT_SCOPE)
  set(${out_targets} ${targets} PARENT_SCOPE)
endfunction()

function(tw_guest_library name)
  cmake_parse_arguments(L "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  _tw_guest_compile(objs lib${name} SOURCES ${L_SOURCES} INCLUDES ${L_INCLUDES} DEFINES ${L_DEFINES})
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/lib${name}.a)
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${lib}
    COMMAND ${TW_GUEST_AR} rcs ${lib} ${objs}
    DEPENDS ${objs}
    COMMENT "Guest library lib${name}.a"
    VERBATIM)
  add_custom_target(guestlib_${name} ALL DEPENDS ${lib})
  set_property(GLOBAL PROPERTY TW_GUEST_LIB_${name} ${lib})
endfunction()

# The runtime every program links (unless NO_RUNTIME), built once here in the
# top-level build directory.
tw_guest_library(twguest SOURCES
  ${TW_GUEST_LIB_DIR}/kernel.S ${TW_GUEST_LIB_DIR}/tty.c ${TW_GUEST_LIB_DIR}/format.c
  ${TW_GUEST_LIB_DIR}/string.c ${TW_GUEST_LIB_DIR}/check.c ${TW_GUEST_LIB_DIR}/gcc_helpers.c
  ${TW_GUEST_LIB_DIR}/cdrom.c ${TW_GUEST_LIB_DIR}/font.c)
_tw_guest_compile(_tw_crt0_obj twguest_crt0 SOURCES ${TW_GUEST_LIB_DIR}/crt0.S)
_tw_guest_compile(_tw_rom_crt0_obj twguest_rom_crt0 SOURCES ${TW_GUEST_LIB_DIR}/rom_crt0.S)
add_custom_target(guestlib_crt0 ALL DEPENDS ${_tw_crt0_obj} ${_tw_rom_crt0_obj})
set(TW_GUEST_CRT0 ${_tw_crt0_obj})
set(TW_GUEST_ROM_CRT0 ${_tw_rom_crt0_obj})

# _tw_guest_link(<name> <linker script> <extra objs> <lib files> <extra ldflags>)
function(_tw_guest_link elf script objs libs ldflags deps)
  get_filename_component(n ${elf} NAME_WE)
  add_custom_command(
    OUTPUT ${elf}
    COMMAND ${TW_GUEST_CC} ${TW_GUEST_CFLAGS} ${TW_GUEST_LDFLAGS} ${ldflags}
            -T ${script} -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${n}.map
            ${objs} -Wl,--start-group ${libs} -Wl,--end-group -o ${elf}
    DEPENDS ${objs} ${libs} ${script} ${deps}
    COMMENT "Guest link ${n}"
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()

function(tw_guest_exe name)
  cmake_parse_arguments(E "NO_RUNTIME" "TEXT_ADDR;STACK;REGION" "SOURCES;LIBS;INCLUDES;DEFINES;OPTIONS" ${ARGN})
  _tw_guest_compile(objs ${name} SOURCES ${E_SOURCES} INCLUDES ${E_INCLUDES} DEFINES ${E_DEFINES}
                    OPTIONS ${E_OPTIONS})
  set(libs ${E_LIBS})
  set(deps)
  if(NOT E_NO_RUNTIME)
    list(PREPEND objs ${TW_GUEST_CRT0})
    list(APPEND libs twguest)
    list(APPEND deps guestlib_crt0)
  endif()
  _tw_guest_lib_files(lib_files lib_targets ${libs})
  set(ldflags)
  if(E_TEXT_ADDR)
    list(APPEND ldflags -Wl,--defsym=TW_TEXT_ADDR=${E_TEXT_ADDR})
  endif()
  set(exe_opts)
  if(E_STACK)
    list(APPEND exe_opts --stack ${E_STACK})
  endif()
  if(E_REGION)
    list(APPEND exe_opts --region ${E_REGION})
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  _tw_guest_link(${base}.elf ${TW_GUEST_LIB_DIR}/exe.ld "${objs}" "${lib_files}" "${ldflags}" "${deps}")
  add_custom_command(
    OUTPUT ${base}.exe
    COMMAND ${TW_GUEST_OBJCOPY} -O binary ${base}.elf ${base}.raw
    COMMAND $<TARGET_FILE:psxexe> --elf ${base}.elf ${exe_opts} -o ${base}.exe ${base}.raw
    BYPRODUCTS ${base}.raw
    DEPENDS ${base}.elf psxexe
    COMMENT "Guest PS-X EXE ${name}.exe"
    VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS ${base}.exe)
  if(lib_targets OR deps)
    add_dependencies(guest_${name} ${lib_targets} ${deps})
  endif()
  set_target_properties(guest_${name} PROPERTIES TW_GUEST_OUTPUT ${base}.exe)
  set_property(GLOBAL PROPERTY TW_GUEST_EXE_${name} ${base}.exe)
  set_property(GLOBAL PROPERTY TW_GUEST_ELF_${name} ${base}.elf)
endfunction()

function(tw_guest_rom name)
  cmake_parse_arguments(R "NO_CRT0" "RAM_BASE" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  _tw_guest_compile(objs ${name} SOURCES ${R_SOURCES} INCLUDES ${R_INCLUDES} DEFINES ${R_DEFINES})
  set(deps)
  if(NOT R_NO_CRT0)
    list(PREPEND objs ${TW_GUEST_ROM_CRT0})
    list(APPEND deps guestlib_crt0)
  endif()
  set(ldflags)
  if(R_RAM_BASE)
    list(APPEND ldflags -Wl,--defsym=TW_ROM_RAM_BASE=${R_RAM_BASE})
  endif()
  set(libs ${R_LIBS} twguest)
  _tw_guest_lib_files(lib_files lib_targets ${libs})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  _tw_guest_link(${base}.elf ${TW_GUEST_LIB_DIR}/rom.ld "${objs}" "${lib_files}" "${ldflags}" "${deps}")
  add_custom_command(
    OUTPUT ${base}.rom
    # objcopy sees the 32-bit MIPS addresses sign-extended to 64 bits, so the
    # end of the 512 KiB window at 0xBFC80000 is written that way.
    COMMAND ${TW_GUEST_OBJCOPY} -O binary --gap-fill 0x00 --pad-to 0xFFFFFFFFBFC80000 ${base}.elf ${base}.rom
    DEPENDS ${base}.elf
    COMMENT "Guest ROM ${name}.rom"
    VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS ${base}.rom)
  add_dependencies(guest_${name} ${lib_targets} ${deps})
  set_target_properties(guest_${name} PROPERTIES TW_GUEST_OUTPUT ${base}.rom)
  set_property(GLOBAL PROPERTY TW_GUEST_ROM_${name} ${base}.rom)
  set_property(GLOBAL PROPERTY TW_GUEST_ELF_${name} ${base}.elf)
endfunction()

function(tw_guest_disc name)
  cmake_parse_arguments(D "NO_SYSTEM_CNF" "EXE;VOLUME;EXE_NAME" "FILES;AUDIO;PUT" ${ARGN})
  if(NOT D_EXE)
    message(FATAL_ERROR "tw_guest_disc(${name}): EXE is required")
  endif()
  if(NOT TW_GENISOIMAGE)
    message(FATAL_ERROR "tw_guest_disc needs genisoimage: run tools/setup.sh")
  endif()
  set(exe_target)
  if(TARGET ${D_EXE})
    set(exe_target ${D_EXE})
  elseif(TARGET guest_${D_EXE})
    set(exe_target guest_${D_EXE})
  endif()
  if(exe_target)
    get_target_property(exe_path ${exe_target} TW_GUEST_OUTPUT)
  else()
    get_filename_component(exe_path ${D_EXE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(files)
  foreach(f ${D_FILES})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${f})
  endforeach()
  set(opts)
  set(files_deps)
  if(D_NO_SYSTEM_CNF)
    list(APPEND opts --no-system-cnf)
  endif()
  if(D_VOLUME)
    list(APPEND opts --volume ${D_VOLUME})
  endif()
  if(D_EXE_NAME)
    list(APPEND opts --exe-name ${D_EXE_NAME})
  endif()
  list(LENGTH D_PUT put_len)
  math(EXPR put_odd "${put_len} % 2")
  if(put_odd)
    message(FATAL_ERROR "tw_guest_disc(${name}): PUT takes pairs: DIR/NAME.EXT file")
  endif()
  while(D_PUT)
    list(POP_FRONT D_PUT disc_path host)
    get_filename_component(host ${host} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND opts --put ${disc_path} ${host})
    list(APPEND files_deps ${host})
  endwhile()
  foreach(a ${D_AUDIO})
    get_filename_component(a ${a} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND opts --audio ${a})
    list(APPEND files_deps ${a})
  endforeach()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${base}.bin ${base}.cue
    COMMAND $<TARGET_FILE:mkdisc> --genisoimage ${TW_GENISOIMAGE} ${opts}
            -o ${base}.bin --cue ${base}.cue --exe ${exe_path} ${files}
    DEPENDS ${exe_path} ${files} ${files_deps} mkdisc ${exe_target}
    COMMENT "Guest disc ${name}.cue"
    VERBATIM)
  add_custom_target(guest_disc_${name} ALL DEPENDS ${base}.bin ${base}.cue)
  if(exe_target)
    add_dependencies(guest_disc_${name} ${exe_target})
  endif()
  set_property(GLOBAL PROPERTY TW_GUEST_CUE_${name} ${base}.cue)
  set_property(GLOBAL PROPERTY TW_GUEST_BIN_${name} ${base}.bin)
endfunction()

function(tw_guest_depends host_target)
  if(NOT TARGET ${host_target})
    return()  # e.g. the test suite is not configured
  endif()
  foreach(t ${ARGN})
    if(TARGET ${t})
      add_dependencies(${host_target} ${t})
    endif()
  endforeach()
endfunction()
