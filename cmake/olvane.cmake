# Shared build settings for every Olvane target.

# The platform suffix of source files that only build on one system: foo_linux.cpp, foo_win.cpp.
if(WIN32)
  set(OLVANE_PLATFORM win)
else()
  set(OLVANE_PLATFORM linux)
endif()

add_library(olvane_warnings INTERFACE)
target_compile_options(olvane_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 14 with libstdc++ does not detect asio's coroutine support on its own.
  target_compile_definitions(olvane_warnings INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
target_compile_definitions(olvane_warnings INTERFACE ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
if(WIN32)
  # Windows 10 APIs; windows.h without min/max macros and rarely used parts.
  target_compile_definitions(olvane_warnings INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
endif()

if(OLVANE_FUZZ)
  # Coverage for libFuzzer in every library; only the fuzz programs link its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(OLVANE_SANITIZE)
  # clang 14 cannot assemble coroutines instrumented by -fsanitize=function ("Cannot
  # represent a difference across sections"); every other undefined-behaviour check stays.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# olvane_module(NAME SOURCES... [DEPS targets...])
# One library per src/<module>. Sources named *_linux.cpp or *_win.cpp are kept only on
# their own platform, so callers never see an #ifdef.
function(olvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  set(kept)
  foreach(src IN LISTS M_SOURCES)
    if(src MATCHES "_(linux|win)\\.cpp$" AND NOT src MATCHES "_${OLVANE_PLATFORM}\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${src})
  endforeach()
  add_library(olvane_${name} STATIC ${kept})
  target_include_directories(olvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(olvane_${name} PUBLIC ${M_DEPS} PRIVATE olvane_warnings)
  # The modules it declares, for the layering check (olvane_write_layers).
  set(ours)
  foreach(dep IN LISTS M_DEPS)
    if(dep MATCHES "^olvane_(.+)$")
      list(APPEND ours ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(JOIN ours " " ours)
  set_property(GLOBAL APPEND PROPERTY OLVANE_LAYERS "${name}: ${ours}")
endfunction()

# Writes layers.txt into the build folder: one line per module, in the order they were added,
# with the modules each declares; tests/layering checks the includes against it.
function(olvane_write_layers)
  get_property(layers GLOBAL PROPERTY OLVANE_LAYERS)
  list(JOIN layers "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}\n")
endfunction()

# olvane_test(MODULE SOURCES... [DEPS targets...]) — one GoogleTest program per module.
function(olvane_test module)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  set(exe olvane_${module}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE olvane_${module} ${T_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main olvane_warnings)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# olvane_bench(MODULE SOURCES... [DEPS targets...]) — one Google Benchmark program per module.
function(olvane_bench module)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  set(exe olvane_${module}_bench)
  add_executable(${exe} ${B_SOURCES})
  target_link_libraries(${exe} PRIVATE olvane_${module} ${B_DEPS} benchmark::benchmark olvane_warnings)
endfunction()

# olvane_fuzz(NAME SOURCES... [DEPS targets...] [SECONDS n]) — a libFuzzer program
# olvane_fuzz_NAME, and a CTest test that runs it for a few seconds from the seed corpus in
# the folder corpus/NAME beside the CMakeLists (copied, since the fuzzer adds to it).
function(olvane_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  set(exe olvane_fuzz_${name})
  add_executable(${exe} ${F_SOURCES})
  target_link_libraries(${exe} PRIVATE ${F_DEPS} olvane_warnings)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME fuzz.${name}
           COMMAND $<TARGET_FILE:${exe}> -max_total_time=${F_SECONDS} -rss_limit_mb=4096
                   -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300)
  # The fuzz build needs only these programs and what they link: scripts/test builds this
  # target rather than every library of the program.
  if(NOT TARGET olvane_fuzzers)
    add_custom_target(olvane_fuzzers)
  endif()
  add_dependencies(olvane_fuzzers ${exe})
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt (one per module).
function(olvane_add_module_folders)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
