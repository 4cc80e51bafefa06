# What the Windows test binaries need to run under Wine (see toolchain-mingw-i686.cmake).
find_program(IPC_WINESERVER NAMES wineserver REQUIRED)

# Target wine_prefix: the build tree's prefix, made once. Made lazily instead, the first test
# binary to run would spend some ten seconds on it and print a page of messages, and tests run
# in parallel would all start making it at once.
add_custom_command(
  OUTPUT ${IPC_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
  # wineboot returns before the prefix is written out; the server writes it when it exits.
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${IPC_WINEPREFIX} ${IPC_WINESERVER} -w
  COMMENT "Making the Wine prefix ${IPC_WINEPREFIX}"
  VERBATIM)
add_custom_target(wine_prefix DEPENDS ${IPC_WINEPREFIX}/system.reg)

# Fixture wine_session: a Wine session that outlives each test. The first program of a session
# also starts Wine's own services, which inherit its output and keep it open until the session
# ends a few seconds after its last program; ctest waits for that, so every test would take
# seconds longer. Started here with no output to inherit, the session stays up while tests run
# and ends a minute after the last (a server already up makes `wineserver -p60` fail; the
# program still joins that one).
set(IPC_WINE_TEST_PROPERTIES FIXTURES_REQUIRED wine_session)
add_test(NAME wine_session
  COMMAND sh -c "\"$1\" -p60 </dev/null >/dev/null 2>&1; exec \"$2\" cmd /c exit </dev/null >/dev/null 2>&1"
          sh ${IPC_WINESERVER} ${IPC_WINE})
set_tests_properties(wine_session PROPERTIES
  FIXTURES_SETUP wine_session TIMEOUT 120 LABELS windows
  ENVIRONMENT "WINEPREFIX=${IPC_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
