# Wire protocol and PacketTransport.
add_library(tavi_tunnel_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upgrade_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upgrade_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/welcome.cpp)
target_include_directories(tavi_tunnel_transport PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(tavi_tunnel_transport
  PUBLIC tavi_platform_network tavi_shared nlohmann_json::nlohmann_json)
