# The Debian package of the agent (`cpack --preset package`, scripts/package.sh): the program, its
# desktop entry and theme icons, a manual page, and the notices of what the program has built in.
include(GNUInstallDirs)

find_program(ORBIKA_PYTHON3 python3 REQUIRED)
find_program(ORBIKA_GZIP gzip REQUIRED)

set(ORBIKA_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging/linux)
set(ORBIKA_PACKAGE_BUILD ${PROJECT_BINARY_DIR}/package-files)
set(ORBIKA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/orbika-agent)

# A Debian version must start with a digit; a build without a version still packages.
if(ORBIKA_VERSION MATCHES "^[0-9]")
  set(ORBIKA_DEB_VERSION "${ORBIKA_VERSION}")
else()
  set(ORBIKA_DEB_VERSION "0~dev")
endif()

# The licence texts as the copyright format wants them: every line indented, blank lines as " .".
function(orbika_copyright_block file out)
  file(READ ${file} text)
  string(REGEX REPLACE "[ \t\r]+\n" "\n" text "${text}")
  string(STRIP "${text}" text)
  while(text MATCHES "\n\n")
    string(REPLACE "\n\n" "\n.\n" text "${text}")
  endwhile()
  string(REPLACE "\n" "\n " text " ${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

orbika_copyright_block(${PROJECT_SOURCE_DIR}/assets/fonts/LICENSE FONT_LICENSE)
orbika_copyright_block(${PROJECT_SOURCE_DIR}/src/desktop/frontend/icons/LICENSE.txt ICON_LICENSE)
string(REGEX MATCH "^[0-9]+" GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
configure_file(${ORBIKA_PACKAGE_SOURCE}/copyright.in ${ORBIKA_PACKAGE_BUILD}/copyright @ONLY)

# Dated by SOURCE_DATE_EPOCH when set, like the build date, so the package can be rebuilt bit for bit.
string(TIMESTAMP ORBIKA_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${ORBIKA_PACKAGE_SOURCE}/changelog.in ${ORBIKA_PACKAGE_BUILD}/changelog @ONLY)
configure_file(${ORBIKA_PACKAGE_SOURCE}/orbika-agent.1.in ${ORBIKA_PACKAGE_BUILD}/orbika-agent.1 @ONLY)

# -n keeps names and times out of the archives, as Debian requires.
set(packageFiles)
foreach(name orbika-agent.1 changelog)
  add_custom_command(
    OUTPUT ${ORBIKA_PACKAGE_BUILD}/${name}.gz
    COMMAND ${ORBIKA_GZIP} -9nkf ${ORBIKA_PACKAGE_BUILD}/${name}
    DEPENDS ${ORBIKA_PACKAGE_BUILD}/${name}
    VERBATIM)
  list(APPEND packageFiles ${ORBIKA_PACKAGE_BUILD}/${name}.gz)
endforeach()

# The smaller theme icons are drawn at their size by the script that drew assets/appicon-1024.png.
foreach(size 64 128 256)
  set(icon ${ORBIKA_PACKAGE_BUILD}/icons/${size}/orbika-agent.png)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORBIKA_PACKAGE_BUILD}/icons/${size}
    COMMAND ${ORBIKA_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/make_appicon.py ${size} ${icon}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make_appicon.py
    VERBATIM)
  list(APPEND packageFiles ${icon})
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(orbika-package-files ALL DEPENDS ${packageFiles})

install(TARGETS orbika-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped as dh_strip does: also without the compilers' .comment and .note, which nothing reads.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orbika-agent\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${ORBIKA_PACKAGE_SOURCE}/orbika-agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/assets/appicon-1024.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/1024x1024/apps
        RENAME orbika-agent.png)
install(FILES ${ORBIKA_PACKAGE_BUILD}/orbika-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ORBIKA_PACKAGE_BUILD}/copyright DESTINATION ${ORBIKA_DOC_DIR})
# A version without a Debian revision makes a native package, whose changelog has the plain name.
install(FILES ${ORBIKA_PACKAGE_BUILD}/changelog.gz DESTINATION ${ORBIKA_DOC_DIR})
# Packaging installs what scripts/package.sh built (the agent and the files above), not the tests
# and benchmarks that `all` would build first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbika-agent)
set(CPACK_PACKAGE_VERSION ${ORBIKA_DEB_VERSION})
set(CPACK_PACKAGE_VENDOR Orbika)
set(CPACK_PACKAGE_CONTACT "Orbika <support@orbika.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print and payment agent of the Orbika point-of-sale service")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Orbika Agent connects a computer at a venue to the Orbika point-of-sale
service. Once paired with the venue, it prints the receipts the service
sends, laid out by the agent itself, on receipt printers reached through
CUPS or over the network, and carries out card payments on a payment
terminal with a crash-safe journal, so that an interrupted payment is
never taken twice.

It starts at logon and lives in the tray; its control panel opens in a
window of its own, or in the web browser where WebKitGTK is missing.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The support site the program links to (desktop/shell_texts.cpp).
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orbika.app/en/support")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Run, not linked: xdg-open shows the control panel in the browser. The window process will load
# WebKitGTK by dlopen, which aborts at start without the Mesa drivers.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libwebkit2gtk-4.1-0, libgl1-mesa-dri")
# Receipt printers attached to this computer are CUPS queues; a keyring keeps the device token.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cups, gnome-keyring")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
