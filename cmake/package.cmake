# The installed libraries, made from the same objects as the tree's but exporting only what the
# public headers mark IPC_CHANNEL_API: libipc_channel (the channel and the platform under it)
# and libipc_messages (the messages API, over the channel's public calls).
#
# Shared (BUILD_SHARED_LIBS=ON): the hidden names stay inside each library, which carries the
# project's version and a soname of its major version (the region layout is fixed within one).
# Static: hidden visibility does not stop a static link, so on ELF systems each library is one
# object made by a partial link of its objects, its hidden names then made local: a program
# can link only what is exported. Windows (COFF has no hidden names) installs the objects as
# they are; there the internal names are out of the headers' reach but linkable.
set(IPC_PACKAGE_BUILD_DIR ${PROJECT_BINARY_DIR}/package)
set(channel_objects $<TARGET_OBJECTS:ipc_channel_objects> $<TARGET_OBJECTS:ipc_platform_objects>)
# libipc_messages carries the topics too: they stand on the messages layer's errors and on the
# platform directly, so it holds a copy of the platform's objects of its own, hidden inside it
# (shared) or made local (the partial link). Where the names stay linkable (Windows' and the
# plain static archives) the copy is left out and the topics link libipc_channel's.
set(messages_objects $<TARGET_OBJECTS:ipc_messages_objects> $<TARGET_OBJECTS:ipc_topic_objects>
    $<TARGET_OBJECTS:ipc_topic_region_objects>)
set(messages_object_targets ipc_messages_objects ipc_topic_objects ipc_topic_region_objects)
set(channel_object_targets ipc_channel_objects ipc_platform_objects)
if(BUILD_SHARED_LIBS OR NOT (WIN32 OR NOT CMAKE_OBJCOPY OR NOT CMAKE_READELF))
  list(APPEND messages_objects $<TARGET_OBJECTS:ipc_platform_objects>)
  list(APPEND messages_object_targets ipc_platform_objects)
endif()

if(BUILD_SHARED_LIBS)
  add_library(ipc_channel_package SHARED ${channel_objects})
  add_library(ipc_messages_package SHARED ${messages_objects})
  # $ORIGIN: libipc_messages finds libipc_channel beside it under whatever prefix it is moved to.
  set_target_properties(ipc_channel_package ipc_messages_package PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(NOT WIN32 AND NOT APPLE)
    set_target_properties(ipc_messages_package PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  # A Windows program imports the calls from the DLL.
  target_compile_definitions(ipc_channel_package INTERFACE IPC_CHANNEL_SHARED)
elseif(WIN32 OR NOT CMAKE_OBJCOPY OR NOT CMAKE_READELF)
  add_library(ipc_channel_package STATIC ${channel_objects})
  add_library(ipc_messages_package STATIC ${messages_objects})
else()
  foreach(part IN ITEMS channel messages)
    set(merged ${IPC_PACKAGE_BUILD_DIR}/ipc_${part}.o)
    add_custom_command(OUTPUT ${merged}
      COMMAND ${CMAKE_COMMAND} -DLINKER=${CMAKE_LINKER} -DOBJCOPY=${CMAKE_OBJCOPY} -DREADELF=${CMAKE_READELF}
              -DOUTPUT=${merged} "-DOBJECTS=${${part}_objects}" -P ${PROJECT_SOURCE_DIR}/cmake/partial-link.cmake
      DEPENDS ${${part}_objects} ${${part}_object_targets} ${PROJECT_SOURCE_DIR}/cmake/partial-link.cmake
      VERBATIM
      COMMENT "Partial link of libipc_${part}, hidden names made local")
    add_library(ipc_${part}_package STATIC ${merged})
  endforeach()
  add_dependencies(ipc_channel_package ipc_platform_objects)
endif()

set_target_properties(ipc_channel_package PROPERTIES OUTPUT_NAME ipc_channel EXPORT_NAME ipc_channel)
set_target_properties(ipc_messages_package PROPERTIES OUTPUT_NAME ipc_messages EXPORT_NAME ipc_messages)
set_target_properties(ipc_channel_package ipc_messages_package PROPERTIES
  LINKER_LANGUAGE CXX
  ARCHIVE_OUTPUT_DIRECTORY ${IPC_PACKAGE_BUILD_DIR} LIBRARY_OUTPUT_DIRECTORY ${IPC_PACKAGE_BUILD_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${IPC_PACKAGE_BUILD_DIR})
foreach(target IN ITEMS ipc_channel_package ipc_messages_package)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
# The C++ standard each header needs: the block-level headers C++17, messages.h C++20.
target_compile_features(ipc_channel_package INTERFACE cxx_std_17)
target_compile_features(ipc_messages_package INTERFACE cxx_std_20)
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(ipc_channel_package PUBLIC Threads::Threads)
endif()
target_link_libraries(ipc_messages_package PUBLIC ipc_channel_package)
# ipc_channel::ipc_topic, as in the tree: topic.h's calls are in libipc_messages.
add_library(ipc_topic_package INTERFACE)
set_target_properties(ipc_topic_package PROPERTIES EXPORT_NAME ipc_topic)
target_link_libraries(ipc_topic_package INTERFACE ipc_messages_package)
