# The Debian package: tovi_<version>_<arch>.deb with the app, the tunnel
# daemon and its systemd unit. `cmake --build build --target package` (or
# `cpack` in the build folder) writes it to build/package/. Its version is the
# project version, which the app also reports as its build.

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE TOVI_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TOVI_DEB_ARCH)
  message(STATUS "dpkg not found: no Debian package target")
  return()
endif()

set(TOVI_PACKAGE_MAINTAINER "Tovi maintainers <tovi@localhost>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client for WireGuard and OpenVPN profiles")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR with the real prefix, so that files which name
# their own paths (the unit's ExecStart) get the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "tovi_${PROJECT_VERSION}_${TOVI_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOVI_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOVI_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec: updates are installed through it; then what the daemon runs and
# the Qt plugins the app loads at run time (not found by the library scan).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, iproute2, wireguard-tools, qt6-qpa-plugins, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openvpn, wireguard-go, adwaita-icon-theme")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
