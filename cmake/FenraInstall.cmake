# What `cmake --install` lays out and the Debian package CPack makes of it:
#   lib/fenra-browser/   the launcher's install folder: fenra-browser, fenra-bridge,
#                        chromium/chrome (a link to the system's Chromium) and extension/
#   bin/                 links to both programs (the launcher resolves its link to find its folder)
#   share/applications/, share/icons/hicolor/, share/man/man1/
set(FENRA_SYSTEM_CHROMIUM "/usr/lib/chromium/chromium" CACHE FILEPATH
    "The Chromium binary the installed launcher runs (Debian's chromium package puts it here)")
set(FENRA_INSTALL_DIR "lib/fenra-browser")

install(TARGETS fenra-browser fenra-bridge RUNTIME DESTINATION ${FENRA_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/extension DESTINATION ${FENRA_INSTALL_DIR})

# Links are made in the build tree and installed as links, so DESTDIR and CPack keep them.
set(FENRA_LINKS ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${FENRA_LINKS}/chromium ${FENRA_LINKS}/bin)
file(CREATE_LINK ${FENRA_SYSTEM_CHROMIUM} ${FENRA_LINKS}/chromium/chrome SYMBOLIC)
foreach(program fenra-browser fenra-bridge)
  file(CREATE_LINK ../${FENRA_INSTALL_DIR}/${program} ${FENRA_LINKS}/bin/${program} SYMBOLIC)
  install(FILES ${FENRA_LINKS}/bin/${program} DESTINATION bin)
endforeach()
install(FILES ${FENRA_LINKS}/chromium/chrome DESTINATION ${FENRA_INSTALL_DIR}/chromium)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/fenra-browser.desktop DESTINATION share/applications)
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
add_custom_target(fenra_man_pages ALL DEPENDS ${FENRA_MAN_PAGES})
install(FILES ${FENRA_MAN_PAGES} DESTINATION share/man/man1)

# The Debian package: `cpack --config build/release/CPackConfig.cmake` (see the README).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "fenra-browser")
set(CPACK_PACKAGE_VENDOR "Fenra Browser")
set(CPACK_PACKAGE_CONTACT "Fenra Browser <fenra-browser@localhost>")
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
