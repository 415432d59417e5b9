# The tunnel service: its binary, its systemd unit and the group that may use
# its socket. (The core's resource bundle is installed by TaviCore.)
if(TARGET tavitunnel)
  install(TARGETS tavitunnel RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
  # The unit names the binary by the prefix configured (e.g. -DCMAKE_INSTALL_PREFIX=/usr).
  set(TAVITUNNEL_INSTALL_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/tavitunnel")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/tavitunnel.service.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/tavitunnel.service" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tavitunnel.service"
          DESTINATION "lib/systemd/system")
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavivpn.sysusers"
          DESTINATION "lib/sysusers.d" RENAME tavivpn.conf)
endif()
