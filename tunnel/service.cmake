# tavitunnel: the service that plays the VPN framework's part on Linux and
# hosts PacketTunnelProvider.
add_library(tavi_tunnel_service STATIC
  "${CMAKE_CURRENT_LIST_DIR}/service/client_memory.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/service/configuration_store.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/service/peer_credentials.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/service/socket_server.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/service/tunnel_service.cpp")
target_link_libraries(tavi_tunnel_service PUBLIC tavi_vpn_linux tavi_vpn_socket_protocol TaviCore tavi_shared Boost::headers)

add_executable(tavitunnel
  "${CMAKE_CURRENT_LIST_DIR}/service/tavitunnel_main.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/service/released_memory_wipe.cpp")
target_link_libraries(tavitunnel PRIVATE tavi_tunnel_service tavi_tunnel_provider tavi_platform_network)
tavi_copy_bundle(tavitunnel)
