# tavitunnel: the process that hosts PacketTunnelProvider in the VPN
# framework's service (platform/vpn/service) over a TUN device, with the
# process-wide pieces (the released-memory wipe).
add_executable(tavitunnel
  "${CMAKE_CURRENT_LIST_DIR}/tavitunnel/tavitunnel_main.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/tavitunnel/released_memory_wipe.cpp")
target_link_libraries(tavitunnel PRIVATE tavi_vpn_service tavi_vpn_linux tavi_tunnel_provider tavi_platform_network)
tavi_copy_bundle(tavitunnel)
