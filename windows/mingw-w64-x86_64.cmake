# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
#   cmake -S windows -B build-win -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# One self-contained .exe each: no mingw runtime DLLs to find under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The libraries windows/build-deps.sh built from Debian's sources, where
# it put them.
if(NOT "$ENV{SNAGPOST_WINDOWS_DEPS}" STREQUAL "")
  set(_snagpost_deps "$ENV{SNAGPOST_WINDOWS_DEPS}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_snagpost_deps "$ENV{XDG_CACHE_HOME}/snagpost-windows-deps")
else()
  set(_snagpost_deps "$ENV{HOME}/.cache/snagpost-windows-deps")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${_snagpost_deps}")
