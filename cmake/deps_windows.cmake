# Third-party libraries of the Windows cross build (cmake/mingw-w64.cmake): static libraries that scripts/windows/deps
# builds from Debian's source packages into its prefix, and Windows' own system libraries in place of OpenSSL
# (CNG, Schannel), libsecret (DPAPI), GMime (mimetic) and the GTK desktop.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)   # static archives only, never the DLL import libraries
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
if(ZF_TESTS OR ZF_BENCH)
  find_package(GTest CONFIG REQUIRED)
endif()

# zf_win_lib(TARGET LIBRARY HEADER [DEFINES ...] [LIBS ...]): an imported static library of the prefix under the
# target name the Linux build gets from pkg-config, so the modules' CMakeLists stay the same.
function(zf_win_lib target lib header)
  cmake_parse_arguments(W "" "" "DEFINES;LIBS" ${ARGN})
  find_library(ZF_LIB_${lib} NAMES ${lib} REQUIRED)
  find_path(ZF_INC_${lib} NAMES ${header} REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${ZF_LIB_${lib}}
    INTERFACE_INCLUDE_DIRECTORIES ${ZF_INC_${lib}} INTERFACE_COMPILE_DEFINITIONS "${W_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${W_LIBS}")
endfunction()
zf_win_lib(PkgConfig::RE2 re2 re2/re2.h LIBS Threads::Threads)
zf_win_lib(PkgConfig::UTF8PROC utf8proc utf8proc.h DEFINES UTF8PROC_STATIC)
zf_win_lib(PkgConfig::LIBZIP zip zip.h DEFINES ZIP_STATIC LIBS ZLIB::ZLIB bcrypt advapi32)

# Header-only: Boost (Asio, Beast) and nlohmann-json, linked into the prefix from Debian's headers.
find_path(ZF_BOOST_INCLUDE boost/version.hpp REQUIRED)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
# Beast's Win32 file (UTF-8 paths through CreateFileW) instead of its stdio file, which opens ANSI paths only.
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZF_BOOST_INCLUDE}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock" INTERFACE_COMPILE_DEFINITIONS BOOST_BEAST_USE_WIN32_FILE=1)
find_path(ZF_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZF_JSON_INCLUDE})

# Windows 10 API level; no min/max macros; the lean windows.h, so Asio's winsock2.h never meets the old winsock.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Beast and Asio objects exceed the default COFF section count.
add_compile_options(-Wa,-mbig-obj)
