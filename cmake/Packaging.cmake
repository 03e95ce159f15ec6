# Where `cmake --install` puts Kelvaro, and its Debian packages (`make package`, CPack): the
# server package holds kelvaro-server, kelvaro-render, the browser app's files, the systemd unit
# and the operator's documents; the app package holds the Qt app and its menu entry.
include(GNUInstallDirs)

install(TARGETS kelvaro-server kelvaro-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT server)
install(TARGETS kelvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)

# The browser app as `make web` built it (kelvaro-server bakes in the same files; these serve
# with --web /usr/share/kelvaro/web, for a newer build of the page without a new server).
if(EXISTS "${KELVARO_WEB_SITE}/index.html")
  install(DIRECTORY "${KELVARO_WEB_SITE}/" DESTINATION ${CMAKE_INSTALL_DATADIR}/kelvaro/web
          COMPONENT server)
endif()
# The unit goes below the prefix (/usr/lib/systemd/system for the package), where systemd
# looks for the units of packages.
install(FILES packaging/kelvaro-server.service packaging/kelvaro-server.socket
        DESTINATION lib/systemd/system COMPONENT server)
install(FILES README.md docs/nginx-kelvaro.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelvaro-server COMPONENT server)
install(FILES packaging/kelvaro.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT app)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvaro)
set(CPACK_PACKAGE_VENDOR "Kelvaro developers")
set(CPACK_PACKAGE_CONTACT "Kelvaro developers <developers@kelvaro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A shared painting application")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server app)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kelvaro-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "Kelvaro's server: stores every canvas's strokes (SQLite or PostgreSQL), streams each change to the painters watching, draws pictures, and serves the app for phones' browsers")
set(CPACK_DEBIAN_APP_PACKAGE_NAME kelvaro)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_APP_DESCRIPTION "Kelvaro's desktop app: paint on one canvas with others")
include(CPack)
