# PacketTunnelProvider, its start checks and address plan, and the traffic
# statistics it answers.
add_library(tavi_tunnel_provider STATIC
  "${CMAKE_CURRENT_LIST_DIR}/packet_tunnel_provider.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/system_uptime.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/traffic_statistics.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/tunnel_network_plan.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/tunnel_start_check.cpp")
target_include_directories(tavi_tunnel_provider PUBLIC "${CMAKE_CURRENT_LIST_DIR}/..")
target_link_libraries(tavi_tunnel_provider PUBLIC tavi_tunnel_transport tavi_platform_vpn TaviCore tavi_shared
                      nlohmann_json::nlohmann_json)
