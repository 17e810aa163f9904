# The Windows programs' version resource (the program's version, product name "Orbika Agent") and
# application icon, compiled with windres into the executable. The icon is drawn at build time by
# scripts/make_appicon.py, each size at its own size.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORBIKA_APPICON_ICO ${CMAKE_BINARY_DIR}/appicon.ico)
add_custom_command(OUTPUT ${ORBIKA_APPICON_ICO}
                   COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/make_appicon.py --ico ${ORBIKA_APPICON_ICO}
                   DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make_appicon.py
                   COMMENT "Drawing the Windows program icon")
add_custom_target(orbika_appicon DEPENDS ${ORBIKA_APPICON_ICO})

# "1.2.30" gives the numbers 1,2,30,0; a version without numbers ("dev", empty) gives 0,0,0,0.
set(ORBIKA_RC_VERSION "${ORBIKA_VERSION}")
if(ORBIKA_RC_VERSION STREQUAL "")
  set(ORBIKA_RC_VERSION "dev")
endif()
set(ORBIKA_RC_VERSION_NUMBERS 0 0 0 0)
if(ORBIKA_RC_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(ORBIKA_RC_VERSION_NUMBERS ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} 0)
endif()
string(REPLACE ";" "," ORBIKA_RC_VERSION_NUMBERS "${ORBIKA_RC_VERSION_NUMBERS}")

# orbika_windows_resources(<target> <description>): the resource of a program we ship.
function(orbika_windows_resources target description)
  set(ORBIKA_RC_NAME ${target})
  set(ORBIKA_RC_DESCRIPTION "${description}")
  set(ORBIKA_RC_ICON ${ORBIKA_APPICON_ICO})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${ORBIKA_APPICON_ICO})
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} orbika_appicon)
endfunction()
