# 32-bit Windows programs cross-built with mingw-w64 and run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The posix thread model: GoogleTest needs std::thread and std::mutex, which the win32 model
# of this compiler version lacks.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's runtime (libgcc, libstdc++, winpthread) in, so each .exe runs on its own
# without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests run the test programs through Wine. Each build tree has a
# Wine prefix of its own, so tests neither depend on nor change the user's ~/.wine and a fresh
# machine needs nothing set up by hand; cmake/wine-tests.cmake makes it once, at build time.
# The emulator carries the environment itself because discovery runs the binary from the
# build, where the tests' ENVIRONMENT property does not apply. The overrides keep Wine from
# offering to install its .NET and HTML engines, which a test run can never answer. Without
# Wine the programs are still built; the tests are not.
find_program(IPC_WINE NAMES wine)
if(IPC_WINE)
  set(IPC_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${IPC_WINEPREFIX} WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= ${IPC_WINE})
endif()
