# What `cmake --install` lays out and the Debian package CPack makes of it:
#   lib/fenra-browser/   the launcher's install folder: fenra-browser, fenra-bridge,
#                        chromium/chrome (a link to the system's Chromium) and extension/
#   bin/                 links to both programs (the launcher resolves its link to find its folder)
#   share/applications/, share/icons/hicolor/, share/man/man1/, share/metainfo/ (AppStream)
#   share/doc/fenra-browser/ the package's copyright file and changelog
#   lib/systemd/user/    a user unit for `fenra-bridge serve` on a fixed address (not enabled)
set(FENRA_SYSTEM_CHROMIUM "/usr/lib/chromium/chromium" CACHE FILEPATH
    "The Chromium binary the installed launcher runs (Debian's chromium package puts it here)")
set(FENRA_INSTALL_DIR "lib/fenra-browser")

install(TARGETS fenra-browser fenra-bridge RUNTIME DESTINATION ${FENRA_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/extension DESTINATION ${FENRA_INSTALL_DIR})

# Links are made in the build tree and installed as links, so DESTDIR and CPack keep them.
set(FENRA_LINKS ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${FENRA_LINKS}/bin)
foreach(program fenra-browser fenra-bridge)
  file(CREATE_LINK ../${FENRA_INSTALL_DIR}/${program} ${FENRA_LINKS}/bin/${program} SYMBOLIC)
  install(FILES ${FENRA_LINKS}/bin/${program} DESTINATION bin)
endforeach()

# What depends on where the files end up is written when they are installed, against the prefix
# installed to (DESTDIR apart): the browser link is relative, as a link inside /usr must be, and
# right for the package and for any prefix alike; the user unit names the installed command.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(dir \"\${prefix}/${FENRA_INSTALL_DIR}/chromium\")
  file(RELATIVE_PATH target \"\${dir}\" \"${FENRA_SYSTEM_CHROMIUM}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}/chrome -> \${target}\")
  file(CREATE_LINK \"\${target}\" \"\$ENV{DESTDIR}\${dir}/chrome\" SYMBOLIC)
  set(FENRA_BRIDGE_COMMAND \"\${prefix}/bin/fenra-bridge\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${prefix}/lib/systemd/user/fenra-bridge.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/fenra-bridge.service.in\"
    \"\$ENV{DESTDIR}\${prefix}/lib/systemd/user/fenra-bridge.service\" @ONLY)
  file(CHMOD \"\$ENV{DESTDIR}\${prefix}/lib/systemd/user/fenra-bridge.service\"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/fenra-browser.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.example.fenra_browser.metainfo.xml
        DESTINATION share/metainfo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/icons/hicolor DESTINATION share/icons)
# Man pages are installed compressed, as man and Debian expect; -n keeps the archive the same
# from one build to the next.
set(FENRA_MAN_PAGES)
foreach(page fenra-browser fenra-bridge)
  set(source ${PROJECT_SOURCE_DIR}/packaging/man/${page}.1)
  set(packed ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${packed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9nc ${source} > ${packed}
    DEPENDS ${source} VERBATIM)
  list(APPEND FENRA_MAN_PAGES ${packed})
endforeach()
# The package's changelog names its version and maintainer; compressed like the man pages.
set(FENRA_PACKAGE_MAINTAINER "Fenra Browser <fenra-browser@example.org>" CACHE STRING
    "The Debian package's maintainer (a placeholder address by default: set the real one)")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
set(FENRA_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${FENRA_CHANGELOG}
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/doc/changelog > ${FENRA_CHANGELOG}
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog VERBATIM)
add_custom_target(fenra_man_pages ALL DEPENDS ${FENRA_MAN_PAGES} ${FENRA_CHANGELOG})
install(FILES ${FENRA_MAN_PAGES} DESTINATION share/man/man1)
install(FILES ${FENRA_CHANGELOG} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION share/doc/fenra-browser)

# The Debian package: `cpack --config build/release/CPackConfig.cmake` (see the README).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "fenra-browser")
set(CPACK_PACKAGE_VENDOR "Fenra Browser")
set(CPACK_PACKAGE_CONTACT "${FENRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Opens zarn sites in Chromium, each proved against the chain")
# The summary above is the synopsis line; this is the text below it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Fenra Browser runs Chromium with a local bridge that reads the key pins\n"
    "of every zarn name from a registry contract, agreed between several\n"
    "chain providers, and connects only to a site whose key matches them.\n"
    "fenra-bridge serves the same bridge to other browsers and puts the\n"
    "device's own certificate authority into their trust stores.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Installed into a DESTDIR with the prefix /usr itself, so that what is written at install time
# (the browser link, the user unit) is computed against /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_STRIP_FILES ON)
# The runtime libraries come from dpkg-shlibdeps; the programs it runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
