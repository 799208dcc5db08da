# morvo_tcl_test(NAME FILE) registers the tcltest file FILE as the CTest
# test NAME, run by tclsh with TCLLIBPATH pointing at the packages built in
# ${PROJECT_BINARY_DIR}/tcl. In the sanitizer build the uninstrumented tclsh
# gets the ASan runtime preloaded, so that the instrumented extensions load.
# Shell-script tests get MORVO_SHELL_ENV instead, which names the runtime in
# MORVO_TCL_PRELOAD for the script to preload into tclsh alone (other
# programs of the script must not run under LeakSanitizer).

set(MORVO_TCL_ENV "TCLLIBPATH=${PROJECT_BINARY_DIR}/tcl")
set(MORVO_SHELL_ENV "TCLLIBPATH=${PROJECT_BINARY_DIR}/tcl")
if(MORVO_SANITIZE)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE MORVO_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND MORVO_TCL_ENV
    "LD_PRELOAD=${MORVO_ASAN_RUNTIME}"
    "ASAN_OPTIONS=detect_leaks=1")
  list(APPEND MORVO_SHELL_ENV
    "MORVO_TCL_PRELOAD=${MORVO_ASAN_RUNTIME}"
    "ASAN_OPTIONS=detect_leaks=1")
endif()

#
# Each file runs twice: with the engine reading through its mappings, and
# as pread.NAME with MORVOSDBM_MMAP=0. Arguments after ENV are further
# environment settings for both.

function(morvo_tcl_test name file)
  cmake_parse_arguments(ARG "" "" "ENV" ${ARGN})
  foreach(mode mapped pread)
    set(test ${name})
    set(env ${MORVO_TCL_ENV} ${ARG_ENV})
    if(mode STREQUAL "pread")
      set(test pread.${name})
      list(APPEND env "MORVOSDBM_MMAP=0")
    endif()
    add_test(NAME ${test}
      COMMAND ${TCLSH} ${PROJECT_SOURCE_DIR}/tests/support/run_tcltest.tcl
              ${file} ${CMAKE_CURRENT_BINARY_DIR}/${test}.tmp)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}")
  endforeach()
endfunction()
