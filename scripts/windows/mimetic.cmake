# The mimetic library (MIME parsing) as a static library for the MinGW build; scripts/windows/deps copies this file
# into the unpacked source as its CMakeLists.txt. Tests and examples are left out.
cmake_minimum_required(VERSION 3.16)
project(mimetic VERSION 0.9.8 LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
file(GLOB_RECURSE MIMETIC_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/mimetic/*.cxx)
# The memory-mapped file is POSIX-only; on Windows mimetic reads files through stdio (as its own Visual C++ project).
list(FILTER MIMETIC_SOURCES EXCLUDE REGEX "/os/mmfile\\.cxx$")
add_library(mimetic STATIC ${MIMETIC_SOURCES})
target_include_directories(mimetic PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include>)
target_compile_options(mimetic PRIVATE -w)
install(TARGETS mimetic ARCHIVE DESTINATION lib)
install(DIRECTORY mimetic/ DESTINATION include/mimetic FILES_MATCHING PATTERN "*.h")
