# The engine as a library for C programs: libmorvosdbm.so (linked against
# libstdc++, so that a C program needs nothing more) and libmorvosdbm.a
# (the archive sdbm_engine, whose C++ runtime pkg-config's --static adds),
# the header sdbm.h in include/morvosdbm, and morvosdbm.pc, so that
#   cc app.c $(pkg-config --cflags --libs morvosdbm)
# builds a program against an installed engine. Component "dev".
include(GNUInstallDirs)

# The shared library is built from the archive's sources again, with the
# symbols of sdbm.h the only ones it exports (libmorvosdbm.map); the
# archive keeps its hidden visibility for the extension and the tool.
get_target_property(engine_sources sdbm_engine SOURCES)
add_library(morvosdbm_shared SHARED ${engine_sources})
target_include_directories(morvosdbm_shared PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(morvosdbm_shared PRIVATE -fno-exceptions -fno-rtti)
target_link_options(morvosdbm_shared PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/libmorvosdbm.map)
# Every symbol resolved at the link (libstdc++ named in the library), but
# for the sanitizers, whose runtime clang leaves to the program.
if(NOT MORVO_SANITIZE)
  target_link_options(morvosdbm_shared PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(morvosdbm_shared PROPERTIES
  OUTPUT_NAME morvosdbm
  VERSION ${PROJECT_VERSION}.0
  SOVERSION 1
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/libmorvosdbm.map)
set_target_properties(sdbm_engine PROPERTIES OUTPUT_NAME morvosdbm)

install(TARGETS morvosdbm_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_COMPONENT dev)
install(TARGETS sdbm_engine ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES sdbm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvosdbm COMPONENT dev)

# The .pc file names the prefix the files are installed under, which
# `cmake --install --prefix` may choose only then: it is written at
# install time.
install(CODE "set(MORVO_PC_VERSION ${PROJECT_VERSION})
  set(MORVO_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(MORVO_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(MORVO_PC_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/morvosdbm.pc.in)" COMPONENT dev)
install(CODE [[
  set(MORVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(pc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${MORVO_PC_LIBDIR}/pkgconfig/morvosdbm.pc")
  message(STATUS "Installing: ${pc}")
  configure_file("${MORVO_PC_TEMPLATE}" "${pc}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")
]] COMPONENT dev)
