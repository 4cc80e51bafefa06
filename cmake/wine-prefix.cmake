# Target wine_prefix: the build tree's Wine prefix (see toolchain-mingw-i686.cmake), made
# once. Made lazily instead, the first test binary to run would spend some ten seconds on it
# and print a page of messages, and tests run in parallel would all start making it at once.
find_program(IPC_WINESERVER NAMES wineserver REQUIRED)
add_custom_command(
  OUTPUT ${IPC_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
  # wineboot returns before the prefix is written out; the server finishes it.
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${IPC_WINEPREFIX} ${IPC_WINESERVER} -w
  COMMENT "Making the Wine prefix ${IPC_WINEPREFIX}"
  VERBATIM)
add_custom_target(wine_prefix DEPENDS ${IPC_WINEPREFIX}/system.reg)
