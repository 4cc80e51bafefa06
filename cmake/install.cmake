# What `cmake --install` puts under the prefix: the public headers as <ipc_channel/...>, the
# two libraries (static, or shared with BUILD_SHARED_LIBS=ON; see package.cmake), the package
# `ipc_channel` for find_package (targets ipc_channel::ipc_channel, ipc_channel::ipc_messages and
# ipc_channel::ipc_topic, which names libipc_messages: it holds the topics), ipc_channel.pc for
# pkg-config, and the programs IPC, IPC_byte and ipc_inspect.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

set(IPC_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ipc_channel)

# Exactly the public headers, which are all of include/ipc_channel/ and include nothing else of
# the tree: the private headers stay beside their code and are never installed.
install(DIRECTORY include/ipc_channel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(TARGETS ipc_topic_package ipc_messages_package ipc_channel_package EXPORT ipc_channel_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ipc_channel_targets NAMESPACE ipc_channel:: FILE ipc_channelTargets.cmake
        DESTINATION ${IPC_PACKAGE_DIR} COMPONENT development)

configure_package_config_file(cmake/ipc_channelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ipc_channelConfig.cmake INSTALL_DESTINATION ${IPC_PACKAGE_DIR})
# The region layout is fixed within a major version: a 1.x library talks to any 1.y peer.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ipc_channelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/ipc_channelConfig.cmake
              ${PROJECT_BINARY_DIR}/package/ipc_channelConfigVersion.cmake
        DESTINATION ${IPC_PACKAGE_DIR} COMPONENT development)

# pkg-config finds the prefix from the file's own place, so the file is right under whatever
# prefix `cmake --install --prefix` is given. POSIX events and threads need -pthread.
file(RELATIVE_PATH IPC_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" IPC_PC_TO_PREFIX ${IPC_PC_TO_PREFIX})
if(WIN32)
  set(IPC_PC_SYSTEM_LIBS "")
else()
  set(IPC_PC_SYSTEM_LIBS " -pthread")
endif()
configure_file(cmake/ipc_channel.pc.in ${PROJECT_BINARY_DIR}/package/ipc_channel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ipc_channel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# `cmake --install --component development` installs the headers, libraries and package files
# alone, from a build of only the two libraries' targets.
install(TARGETS IPC IPC_byte ipc_inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
