# Run at build time (cmake -P): writes the text naming this build, the
# project version and the git commit it was built from ("unknown" outside a
# git work tree), to OUT, only when it changed.
#   -DSOURCE_DIR=... -DVERSION=... -DOUT=...
set(_commit "unknown")
find_program(_git git)
if(_git)
  execute_process(COMMAND ${_git} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0 AND NOT _out STREQUAL "")
    set(_commit "${_out}")
  endif()
endif()
set(_text "tarnwheel ${VERSION} ${_commit}\n")
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
