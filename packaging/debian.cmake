# The Debian package tavivpn_<version>_<arch>.deb (cpack -G DEB, or
# scripts/package for a product build): every install rule of the tree but
# the reference server's (component "devserver"). Build it from a tree
# configured with -DCMAKE_INSTALL_PREFIX=/usr: the binaries keep that prefix
# (the activation check compares the application's folder with it).
set(tavi_debian_dir "${CMAKE_CURRENT_LIST_DIR}/debian")

# What Debian wants in every package: the copyright file and a changelog
# (changelog.gz: the version has no Debian revision, a native package).
set(tavi_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/tavivpn")
set(tavi_changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT "${tavi_changelog}"
  COMMAND gzip -9n -c "${tavi_debian_dir}/changelog" > "${tavi_changelog}"
  DEPENDS "${tavi_debian_dir}/changelog"
  COMMENT "Compressing the Debian changelog")
add_custom_target(tavi_debian_changelog ALL DEPENDS "${tavi_changelog}")
install(FILES "${tavi_debian_dir}/copyright" "${tavi_changelog}" DESTINATION "${tavi_doc_dir}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tavivpn")
set(CPACK_PACKAGE_VERSION "${TAVI_BUILD_VERSION}")
set(CPACK_PACKAGE_VENDOR "TaviVPN")
set(CPACK_PACKAGE_CONTACT "TaviVPN <support@tavivpn.ru>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split-tunnel VPN client")
# The extended description: CPack puts the summary first and indents these
# lines (an empty line becomes " .").
set(CPACK_PACKAGE_DESCRIPTION "TaviVPN sends the traffic of the chosen online services through an
encrypted tunnel and leaves everything else on the direct connection.

This package holds the desktop application (tavivpn) with its tray item,
the command-line client (tavictl) and the tunnel service (tavitunnel) that
configures the tunnel device, its routes and split DNS.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavivpn.ru")
# Libraries from the binaries; the tunnel's split DNS is configured through
# systemd-resolved and the service runs under systemd, whose sysusers makes
# its user and group (and procps's kill tells it of an upgrade). What is loaded only
# at run time is named here: polkit, which
# reads the rule that lets group tavivpn start the service (and the service's
# user set the tunnel's DNS through systemd-resolved); the CA store that
# TLS checks the servers against; the QML modules the screens import. The
# screens prefer Inter and draw the servers' flags with the emoji font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "systemd, systemd-resolved, dbus, polkitd, ca-certificates, procps, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates")
# On a Wayland session Qt needs its wayland platform, else it runs under
# XWayland, where the tray panel is placed from a stale pointer position.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-inter, fonts-noto-color-emoji, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${tavi_debian_dir}/postinst;${tavi_debian_dir}/prerm;${tavi_debian_dir}/postrm;${tavi_debian_conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The prefix the tree was configured for, unless the caller overrides it.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

# One package from every component but the reference server's.
get_cmake_property(tavi_components COMPONENTS)
list(REMOVE_ITEM tavi_components devserver)
set(CPACK_COMPONENTS_ALL ${tavi_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
