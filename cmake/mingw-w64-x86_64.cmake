# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread
# model, so std::thread and std::mutex work) and running the target's programs
# through Wine. Used by scripts/build-windows.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ML_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ML_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ML_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ML_MINGW_TRIPLE}-windres)

# Libraries and headers for the target come from the mingw packages only;
# programs (python3, the compilers) from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${ML_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests (and gtest's discovery) run under Wine. The caller chooses the Wine
# prefix through WINEPREFIX; the build script makes a private one per run.
find_program(ML_WINE64 NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(ML_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ML_WINE64})
endif()
