# The management-channel model lives in the daemon's tree.
target_sources(${target} PRIVATE
  ${PROJECT_SOURCE_DIR}/tunneld/openvpn/OpenVPNManagement.cpp
  ${PROJECT_SOURCE_DIR}/tunneld/openvpn/OpenVPNAuth.cpp
  ${PROJECT_SOURCE_DIR}/tunneld/openvpn/OpenVPNSessionModel.cpp
  ${PROJECT_SOURCE_DIR}/tunneld/openvpn/OpenVPNClientConfig.cpp)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tunneld)
