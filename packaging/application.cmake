# The desktop application: its desktop entry (the binary and icons are
# installed by TaviVPN/app).
if(TARGET tavivpn)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavivpn.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
endif()
