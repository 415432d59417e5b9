# The tunnel service: its binary, its systemd unit, the group that may use
# its socket and the polkit rule that lets that group start it. (The core's
# resource bundle is installed by TaviCore.)
install(TARGETS tavitunnel RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
# The unit names the binary by the prefix installed to (cmake --install
# --prefix, or the package's /usr), so it is written at install time.
set(tavi_unit_template "${CMAKE_CURRENT_LIST_DIR}/tavitunnel.service.in")
install(CODE "
  set(TAVITUNNEL_INSTALL_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/tavitunnel\")
  set(tavi_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tavitunnel.service\")
  message(STATUS \"Installing: \${tavi_unit}\")
  configure_file(\"${tavi_unit_template}\" \"\${tavi_unit}\" @ONLY)
  file(CHMOD \"\${tavi_unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavivpn.sysusers"
        DESTINATION "lib/sysusers.d" RENAME tavivpn.conf)
# polkit lets the group start and restart the unit without a password.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavivpn.rules"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d" RENAME 60-tavivpn.rules)
