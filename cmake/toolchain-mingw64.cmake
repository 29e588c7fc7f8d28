# Cross-compiles for Windows x64 with Debian's MinGW-w64 (posix threads) and runs the
# resulting executables under Wine's 64-bit loader, so CTest and gtest discovery work unchanged.
# PELTO_WINDOWS_DEPS names the prefix that scripts/setup-windows filled with the cross-built
# dependencies (Boost headers and Serialization, log4cplus, pplx, GoogleTest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_pelto_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_pelto_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_pelto_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_pelto_triple}-windres)

# Carry the prefix into try_compile projects, which only see listed variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELTO_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${_pelto_triple})
if(PELTO_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PELTO_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libgcc, libstdc++, winpthread) goes into every binary, so the DLL depends on
# system DLLs only and the test executables start under Wine without a WINEPATH.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Wine's own launcher script picks a loader by sniffing the binary; the 64-bit loader is named
# directly so that a missing 64-bit Wine fails here, not as a wall of failed tests.
find_program(PELTO_WINE64 NAMES wine64
  PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /usr/lib64/wine
  NO_CMAKE_FIND_ROOT_PATH)
if(PELTO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELTO_WINE64})
endif()
