# The desktop application: its desktop entry (the binary and icons are
# installed by TaviVPN/app), and the start at login: `tavivpn --tray` puts
# the tray item up without the window and ends quietly where the desktop has
# no tray. The user turns it off in the desktop's start-up settings.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavivpn.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
# Desktops read /etc/xdg/autostart, beside /usr rather than under it: a
# prefix ending in /usr (the package's, a system install) puts the entry
# there, any other prefix (the test stage) under itself.
set(tavi_autostart_entry "${CMAKE_CURRENT_LIST_DIR}/tavivpn-autostart.desktop")
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"/usr/?$\")
    get_filename_component(tavi_autostart \"\${CMAKE_INSTALL_PREFIX}/../etc/xdg/autostart\" ABSOLUTE)
  else()
    set(tavi_autostart \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
  endif()
  file(INSTALL \"${tavi_autostart_entry}\" DESTINATION \"\${tavi_autostart}\" RENAME tavivpn.desktop)")
