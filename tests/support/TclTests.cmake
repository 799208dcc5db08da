# morvo_tcl_test(NAME FILE) registers the tcltest file FILE as the CTest
# test NAME, run by the tclsh of the Tcl the tree is built against (8.6 or
# 9, morvo/) with TCLLIBPATH pointing at the packages built in
# ${PROJECT_BINARY_DIR}/tcl. The tests carry the label "tcl", which the
# Tcl 9 leg of `make test` runs; a file with skipped tests and no failed
# one (exit 77 of the runner, which says how many and why) is a skip, not
# a pass. In the sanitizer build the uninstrumented tclsh
# gets the ASan runtime preloaded, so that the instrumented extensions load.
# Shell-script tests get MORVO_SHELL_ENV instead, which names the runtime in
# MORVO_TCL_PRELOAD for the script to preload into tclsh alone (other
# programs of the script must not run under LeakSanitizer).

# A Tcl 9 built apart does not look in the system's folders of script
# packages, and Debian 12's tcllib (1.21) asks for Tcl 8 in its version
# checks anyway: under Tcl 9 the tests get a copy of its tie, snit and
# cmdline with those checks widened, made by the test tcl9.tcllib_widened
# before them (a fixture; it skips where no tcllib is installed).
set(tcl_lib_path ${PROJECT_BINARY_DIR}/tcl)
set(MORVO_TCL_FIXTURES "")
if(MORVO_TCL_MAJOR EQUAL 9)
  set(widened_tcllib ${PROJECT_BINARY_DIR}/tcllib-widened)
  list(APPEND tcl_lib_path ${widened_tcllib})
  set(MORVO_TCL_FIXTURES widened_tcllib)
  get_property(widened_registered GLOBAL PROPERTY MORVO_WIDENED_TCLLIB)
  if(NOT widened_registered)
    set_property(GLOBAL PROPERTY MORVO_WIDENED_TCLLIB ON)
    add_test(NAME tcl9.tcllib_widened
      COMMAND ${TCLSH} ${PROJECT_SOURCE_DIR}/tests/support/widen_tcllib.tcl
              ${widened_tcllib})
    set_tests_properties(tcl9.tcllib_widened PROPERTIES
      LABELS tcl SKIP_RETURN_CODE 77 FIXTURES_SETUP widened_tcllib)
  endif()
endif()
list(JOIN tcl_lib_path " " tcl_lib_path)
set(MORVO_TCL_ENV "TCLLIBPATH=${tcl_lib_path}")
set(MORVO_SHELL_ENV "TCLLIBPATH=${tcl_lib_path}")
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
# as pread.NAME with MORVOSDBM_MMAP=0, except with ONCE (a file whose
# tests never read a database file, such as those of Storage=Redis
# alone). Arguments after ENV are further environment settings.

function(morvo_tcl_test name file)
  cmake_parse_arguments(ARG "ONCE" "" "ENV" ${ARGN})
  set(modes mapped pread)
  if(ARG_ONCE)
    set(modes mapped)
  endif()
  foreach(mode ${modes})
    set(test ${name})
    set(env ${MORVO_TCL_ENV} ${ARG_ENV})
    if(mode STREQUAL "pread")
      set(test pread.${name})
      list(APPEND env "MORVOSDBM_MMAP=0")
    endif()
    add_test(NAME ${test}
      COMMAND ${TCLSH} ${PROJECT_SOURCE_DIR}/tests/support/run_tcltest.tcl
              ${file} ${CMAKE_CURRENT_BINARY_DIR}/${test}.tmp)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}"
      LABELS tcl SKIP_RETURN_CODE 77 FIXTURES_REQUIRED "${MORVO_TCL_FIXTURES}")
  endforeach()
endfunction()
