# Installing korvane the way a Debian system expects it, and its .deb.
#
#   cmake --install build                 into /usr (and /etc, /lib/systemd)
#   cpack --config build/CPackConfig.cmake -B build/package
#
# Paths: /usr/sbin/korvane, /usr/share/man/man8/korvane.8.gz,
# /usr/share/doc/korvane/, /lib/systemd/system/korvane.service and the
# example environment file /etc/default/korvane (a conffile: upgrades keep
# the operator's edits). The package makes the korvane system user and
# never touches /var/lib/korvane (packaging/debian/).

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
set(KORVANE_SYSTEMD_UNITDIR /lib/systemd/system CACHE PATH "Where the systemd unit goes")
set(KORVANE_DEFAULTS_DIR /etc/default CACHE PATH "Where the example environment file goes")
set(KORVANE_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(KORVANE_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})

configure_file(packaging/korvane.service.in ${CMAKE_CURRENT_BINARY_DIR}/korvane.service @ONLY)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane.service DESTINATION ${KORVANE_SYSTEMD_UNITDIR})
install(FILES packaging/korvane.default DESTINATION ${KORVANE_DEFAULTS_DIR} RENAME korvane)
install(FILES README.md docs/operations.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# korvane(8), from docs/korvane.8.md, with pandoc where it is installed.
find_program(KORVANE_PANDOC pandoc)
if(KORVANE_PANDOC)
  set(man ${CMAKE_CURRENT_BINARY_DIR}/korvane.8)
  add_custom_command(
    OUTPUT ${man}.gz
    COMMAND ${KORVANE_PANDOC} --standalone --to man -M "footer=korvane ${PROJECT_VERSION}"
            ${CMAKE_CURRENT_SOURCE_DIR}/docs/korvane.8.md -o ${man}
    COMMAND gzip -9nf ${man}
    DEPENDS docs/korvane.8.md
    COMMENT "Making the korvane(8) man page")
  add_custom_target(korvane_manpage ALL DEPENDS ${man}.gz)
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  message(STATUS "pandoc not found: no korvane(8) man page (scripts/install-deps.sh installs it)")
endif()

# The Debian package.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${KORVANE_DEFAULTS_DIR}/korvane\n")
set(CPACK_GENERATOR DEB)
# The package holds exactly what `cmake --install` puts in place, so the
# unit's ExecStart always names the installed program.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Install prefix ${CMAKE_INSTALL_PREFIX}: the Debian package follows it (Debian expects /usr)")
endif()
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "korvane maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "admin API for a fleet of managed kiosk hosts")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "korvane keeps the inventory of a fleet of managed kiosk hosts in one JSON\n"
    "file and serves administrators an HTTP API over mutual TLS (HTTP/2 and\n"
    "HTTP/1.1) to list the hosts and set their desired state. It runs as a\n"
    "hardened systemd service with an optional operations port for health\n"
    "probes and Prometheus metrics.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
