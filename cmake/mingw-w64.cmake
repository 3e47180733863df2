# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads). The libraries built
# by `scripts/setup --windows` sit in DOVAN_WIN_DEPS; the host's protoc writes the generated
# code, which the cross-built protobuf of the same version compiles.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT DOVAN_WIN_DEPS)
  set(DOVAN_WIN_DEPS $ENV{DOVAN_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${DOVAN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test binaries run under wine, from ctest and from gtest's discovery.
find_program(DOVAN_WINE wine)
if(DOVAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DOVAN_WINE})
endif()
