# cmake --install: the program, the static libraries with the public headers,
# and a CMake package, in two components that a plain install puts in
# together:
#
#   server  the program alone (cmake --install build --component server --strip)
#   dev     the libraries, headers and package files (--component dev)
#
# With the dev component another project writes
#
#   find_package(TurnRelay 0.1 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE TurnRelay::turn)
#
# and gets the headers, every library in link order, and the dependencies
# (Threads, OpenSSL, ZLIB, fmt, Asio's headers), found again on its machine.
# TurnRelay::xdp (the XDP fast path, when it was built) is defined where
# libbpf is found through pkg-config.
include(CMakePackageConfigHelpers)

set(TURN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TurnRelay)
set(TURN_LIBRARIES turn_common turn_logging turn_metrics turn_stun turn_proto turn_client turn_net turn_vnet
  turn_allocation turn_handlers turn_server)

install(TARGETS turn-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

install(TARGETS ${TURN_LIBRARIES} turn_relay
  EXPORT TurnRelayTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

foreach(header IN LISTS TURN_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${TURN_INSTALL_INCLUDEDIR}/${dir}
          COMPONENT dev)
endforeach()

install(EXPORT TurnRelayTargets NAMESPACE TurnRelay:: DESTINATION ${TURN_CMAKE_DIR} COMPONENT dev)

# The XDP fast path, when built: TurnRelay::xdp in an export set of its own,
# which the package loads only where libbpf is found again, so that users who
# do not link it need no libbpf.
if(TARGET turn_xdp)
  install(TARGETS turn_xdp EXPORT TurnRelayXdpTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/src/turn/xdp/channel_fast_path.h ${PROJECT_SOURCE_DIR}/src/turn/xdp/channel_offload.h
          DESTINATION ${TURN_INSTALL_INCLUDEDIR}/turn/xdp COMPONENT dev)
  install(EXPORT TurnRelayXdpTargets NAMESPACE TurnRelay:: DESTINATION ${TURN_CMAKE_DIR} COMPONENT dev)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TurnRelayConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TurnRelayConfig.cmake INSTALL_DESTINATION ${TURN_CMAKE_DIR})
# 0.x: a new minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TurnRelayConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TurnRelayConfig.cmake ${PROJECT_BINARY_DIR}/TurnRelayConfigVersion.cmake
  DESTINATION ${TURN_CMAKE_DIR} COMPONENT dev)
