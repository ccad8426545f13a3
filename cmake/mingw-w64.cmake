# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so std::thread and std::mutex work).
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Libraries come from the prefix that scripts/windows/deps fills (ZF_WIN_PREFIX, default
# ~/.cache/zelvar-funpay/windows/prefix, see scripts/windows/dirs) and from
# MinGW's own tree (zlib of libz-mingw-w64-dev). ctest runs the test programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZF_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZF_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZF_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZF_MINGW}-windres)

if(DEFINED ENV{ZF_WIN_PREFIX})
  set(ZF_WIN_PREFIX $ENV{ZF_WIN_PREFIX} CACHE PATH "Windows dependency prefix")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(ZF_WIN_PREFIX $ENV{XDG_CACHE_HOME}/zelvar-funpay/windows/prefix CACHE PATH "Windows dependency prefix")
else()
  set(ZF_WIN_PREFIX $ENV{HOME}/.cache/zelvar-funpay/windows/prefix CACHE PATH "Windows dependency prefix")
endif()
set(CMAKE_FIND_ROOT_PATH ${ZF_WIN_PREFIX} /usr/${ZF_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must never answer with the host's Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${ZF_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Self-contained executables and DLLs: libgcc, libstdc++ and winpthread linked in, no MinGW DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
