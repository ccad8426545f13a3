# zf_test(NAME [WINDOWS] SOURCES a.cpp b.cpp LIBS zf_base ...): one gtest binary, one ctest entry.
# WINDOWS: the test is also in the Windows set (cross build, run under Wine) — tests that need no Linux programs
# (Xvfb, D-Bus, Python, dovecot, proxies) and no POSIX processes, and that pay for their build time.
function(zf_test name)
  cmake_parse_arguments(T "WINDOWS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(WIN32)
    if(NOT TARGET zf_gtest_main_win)
      add_library(zf_gtest_main_win STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main_win.cpp)
      target_link_libraries(zf_gtest_main_win PUBLIC GTest::gtest)
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock zf_gtest_main_win)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  if(WIN32)
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/posix_env_win.h)
  endif()
  if(WIN32 AND NOT T_WINDOWS)
    # Outside the Windows set: the target stays (other folders may depend on it) but is neither built nor run.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ZF_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZF_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# zf_library(NAME SOURCES ... LIBS ...): a module's static library with src/ on the include path.
function(zf_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# Adds every direct sub-folder of DIR that has a CMakeLists.txt, so modules never edit a shared list.
# ZF_ONLY (a list of folder names) narrows this to those folders, for quick partial builds.
function(zf_add_children dir)
  file(GLOB children LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/${dir}/*)
  foreach(d IN LISTS children)
    get_filename_component(leaf ${d} NAME)
    if(ZF_ONLY AND NOT leaf IN_LIST ZF_ONLY)
      continue()
    endif()
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    elseif(IS_DIRECTORY ${d})
      # Sources without a CMakeLists.txt would silently leave the build.
      file(GLOB sources ${d}/*.cpp)
      if(sources)
        message(FATAL_ERROR "${d} has sources but no CMakeLists.txt")
      endif()
    endif()
  endforeach()
endfunction()

# zf_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target (clang, ZF_FUZZ build). NAME starts with fuzz_;
# its seed corpus is fuzz/corpus/<NAME without fuzz_>/.
function(zf_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  add_dependencies(fuzz_all ${name})
endfunction()

# zf_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary in build/bench/benchmarks/.
function(zf_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/benchmarks)
endfunction()
