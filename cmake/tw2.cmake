# Helpers shared by every library folder.
#
#   tw2_add_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     Static library from src/*.cpp with include/ as its public include folder.
#   tw2_add_tests(<name> [LABEL unit|integration] [SHARDS <n>] [DEPS <targets...>])
#     One GoogleTest binary from tests/*_test.cpp, registered with CTest.
#   tw2_add_test_program(<target> <source> LIBS <targets...> FOR <tests target> DEFINE <macro>)
#     A helper program a test binary runs (a child the crash tests kill, a
#     probe), built beside the test binary; the macro holds its file name
#     (vossel::testing::test_program gives the path).

set(TW2_WARNINGS -Wall -Wextra)

# Most of a cold build goes into code generation of the same inline and
# template code (asio coroutines, GoogleTest, error sets) once per file. Unity
# builds compile a target's files in batches, so that code is generated once
# per batch (four of the pack tests: 21 s of compiler time as one batch, 46 s
# one by one). Precompiled headers of each target's own headers were tried and
# left out: with g++ 12 they saved at most 15% on heavy files and made small
# ones slower (loading a 160 MB header); the tests and the benchmarks share
# one of the system headers instead (below). Files that cannot share a batch
# (two helpers of one name with internal linkage) are listed in
# cmake/unity_skip.cmake and compile alone. Turn it off to rebuild single
# files quickly while editing.
option(TW2_UNITY "Compile each target's files in batches" ON)
# Batches of 16 rather than 8 took 27% less compiler time for the commit
# library's files and 29% less for the state tests'; batches of 32 rather than
# 16 took 16% less for the libraries of more than 16 files (each batch parses
# and instantiates the library's headers anew). Every test binary's files fit
# one batch (the largest has 54; 30% less compiler time than with the files
# kept apart for their clashing helpers): two of the state tests' batches of
# 16 took 61 s apart, 45 s as one.
set(TW2_UNITY_BATCH 32)
set(TW2_TEST_UNITY_BATCH 64)
include(${CMAKE_CURRENT_LIST_DIR}/unity_skip.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)

# Folders whose files compile in batches. A clash between two files of one
# target is usually a redefinition error; it can also be a silent overload, so
# a file that defines a helper under a name another file of its target also
# uses with internal linkage goes into cmake/unity_skip.cmake.
set(TW2_UNITY_FOLDERS engine/ libs/ desktop/ platform/ tools/ worker/)

# Test code is compiled for a short build rather than fast code: at -O2 with
# line tables most of a test batch's compile time goes into optimising and
# emitting code that runs once (the commit tests' first batch: 80 s at -O2 -g1,
# 45 s at -Og -g0). The libraries under test keep the release flags that users
# and the benchmarks get; failure messages carry their file and line without
# debug info. Debug builds (the sanitizer preset) keep their own flags.
# -O0 saves g++ 12 nothing over -Og here (the test batches' job time: 4707 s
# at -O0, 4604 s at -Og, each built beside a clang build).
set(TW2_TEST_OPTIMIZE "-Og;-g0" CACHE STRING "Optimisation flags of test code in release builds")

function(tw2_test_target target)
  target_compile_options(${target} PRIVATE ${TW2_WARNINGS}
                         $<$<NOT:$<CONFIG:Debug>>:${TW2_TEST_OPTIMIZE}>)
  tw2_use_unity(${target} ${TW2_TEST_UNITY_BATCH})
  tw2_share_pch(${target} test)
endfunction()

# Every test batch parses GoogleTest, the standard library and asio anew
# (about 3 s of each batch); the benchmarks do the same with Google
# Benchmark. One precompiled header of those system headers, built once and
# shared, takes that parse away (four test batches and five benchmarks: 126.9
# -> 114.3 s of compiler time, and about 8 s once for each of the headers).
# Only system headers go in, so an edit of the project's headers never
# rebuilds it. The sharing targets must compile with the flags it was built
# with (g++ refuses it otherwise and parses the headers: slower, not wrong),
# which holds for the test binaries and for the benchmarks. The compiler
# cache keeps the header's build too, so a warm cache hits as before.
option(TW2_PCH "Share a precompiled header of the system headers among the tests and among the benchmarks" ON)
set(_tw2_pch_std <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <expected>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <thread> <variant> <vector>
    <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp> <asio/this_coro.hpp>
    <asio/thread_pool.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>)
set(TW2_PCH_HEADERS_test <gtest/gtest.h> <gmock/gmock.h> ${_tw2_pch_std})
set(TW2_PCH_HEADERS_bench <benchmark/benchmark.h> ${_tw2_pch_std})
# The libraries' batches parse the same system headers (about 2 s of each
# batch at -O2; 0.4 s to load them precompiled), and those that use JSON parse
# nlohmann-json too (1.3 s more; 0.6 s more to load). Each library shares the
# one of its flags (release flags, no test options); the JSON one goes to the
# libraries that link nlohmann-json themselves, since loading it costs the
# others more than they would parse. Every library, both sides built at once at
# -j3 each: 2551 -> 2420 s of compiler CPU (user + system), 5% less, with the
# 20 s of building the two headers. The objects differ only where g++'s
# inlining follows the order of declarations (a few destructors in the commit
# library's batch); state_tree_bench's times did not change.
set(TW2_PCH_HEADERS_libonly ${_tw2_pch_std})
set(TW2_PCH_HEADERS_libjson ${_tw2_pch_std} <nlohmann/json.hpp>)
find_package(nlohmann_json QUIET)

# The shared headers' own targets (the sharing targets must match their flags).
if(TW2_PCH AND NOT TW2_SANITIZE)
  if(TW2_BUILD_TESTS)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/test.cpp CONTENT "// Holds the tests' shared precompiled header.\n")
    add_library(tw2-pch-test STATIC ${CMAKE_BINARY_DIR}/pch/test.cpp)
    target_link_libraries(tw2-pch-test PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(tw2-pch-test PRIVATE ${TW2_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:${TW2_TEST_OPTIMIZE}>
                           -Wno-subobject-linkage)
    target_precompile_headers(tw2-pch-test PRIVATE ${TW2_PCH_HEADERS_test})
  endif()
  if(TW2_BUILD_BENCH)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/bench.cpp CONTENT "// Holds the benchmarks' shared precompiled header.\n")
    add_library(tw2-pch-bench STATIC ${CMAKE_BINARY_DIR}/pch/bench.cpp)
    target_link_libraries(tw2-pch-bench PRIVATE benchmark::benchmark)
    target_compile_options(tw2-pch-bench PRIVATE ${TW2_WARNINGS})
    target_precompile_headers(tw2-pch-bench PRIVATE ${TW2_PCH_HEADERS_bench})
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/lib.cpp CONTENT "// Holds the libraries' shared precompiled header.\n")
  add_library(tw2-pch-libonly STATIC ${CMAKE_BINARY_DIR}/pch/lib.cpp)
  target_compile_options(tw2-pch-libonly PRIVATE ${TW2_WARNINGS})
  target_precompile_headers(tw2-pch-libonly PRIVATE ${TW2_PCH_HEADERS_libonly})
  if(TARGET nlohmann_json::nlohmann_json)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/libjson.cpp
         CONTENT "// Holds the JSON libraries' shared precompiled header.\n")
    add_library(tw2-pch-libjson STATIC ${CMAKE_BINARY_DIR}/pch/libjson.cpp)
    target_link_libraries(tw2-pch-libjson PRIVATE nlohmann_json::nlohmann_json)
    target_compile_options(tw2-pch-libjson PRIVATE ${TW2_WARNINGS})
    target_precompile_headers(tw2-pch-libjson PRIVATE ${TW2_PCH_HEADERS_libjson})
  endif()
endif()

# Targets g++ refuses the header for (-Winvalid-pch): GTK's, OpenEXR's and
# gRPC's flags define _REENTRANT or NOMINMAX, which the standard headers read;
# the loopback tools do not link GoogleTest. They would parse the headers
# they do not need. The libraries listed (GTK's, gRPC's and the secret
# store's flags) parse them in each batch as without the shared header.
set(TW2_PCH_SKIP vossel-host tw2-window-driver tw2-desktop-app_tests tw2-e2e_tests vossel-grpc_tests
    tw2-notification-recorder_tests
    tw2-file-metadata_tests thumbnail_scheduler_bench
    vossel-grpc tw2-git tw2-file-metadata tw2-logging tw2-notifications secret-store tw2-web-shell)

# kind: test, bench or lib (lib picks the JSON header for a library that
# links nlohmann-json).
function(tw2_share_pch target kind)
  if(kind STREQUAL "lib")
    # Once the folder has named every library the target links.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tw2_share_lib_pch [[${target}]])")
  elseif(TARGET tw2-pch-${kind} AND NOT target IN_LIST TW2_PCH_SKIP)
    target_precompile_headers(${target} REUSE_FROM tw2-pch-${kind})
  endif()
endfunction()

function(_tw2_share_lib_pch target)
  get_target_property(links ${target} LINK_LIBRARIES)
  if(TARGET tw2-pch-libjson AND "nlohmann_json::nlohmann_json" IN_LIST links)
    tw2_share_pch(${target} libjson)
  else()
    tw2_share_pch(${target} libonly)
  endif()
endfunction()

function(tw2_use_unity target)
  set(batch ${TW2_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  file(RELATIVE_PATH here ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(batched OFF)
  foreach(folder IN LISTS TW2_UNITY_FOLDERS)
    string(FIND "${here}/" "${folder}" at)
    if(at EQUAL 0)
      set(batched ON)
    endif()
  endforeach()
  if(NOT TW2_UNITY OR NOT batched)
    return()
  endif()
  # Batches are named here rather than by CMake, so that the files kept out of
  # the main batches can share batches of their own (a file compiled alone
  # parses and instantiates the target's headers once more: the commit tests'
  # three kept-out files took 32 s alone, 15 s as one batch).
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # The batch file includes the sources, so g++ takes their anonymous
  # namespaces for a header's and warns about coroutine frames that use them.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  # Sources added after the target's creation (target_sources in the folder's
  # file) join the batches too.
  # (A deferred call reads variables when it runs, so the values go in now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tw2_unity_groups [[${target}]] [[${batch}]])")
endfunction()

function(_tw2_unity_groups target batch)
  get_target_property(srcs ${target} SOURCES)
  set(n 0)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    set(apart "")
    foreach(skip IN LISTS TW2_UNITY_SKIP)
      string(REGEX REPLACE "@[0-9]+$" "" skip_path "${skip}")
      string(FIND "${rel}" "${skip_path}" at)
      if(at EQUAL 0)
        set(apart "alone")
        if(skip MATCHES "@([0-9]+)$")
          set(apart "apart${CMAKE_MATCH_1}")
        endif()
      endif()
    endforeach()
    if(apart STREQUAL "alone")
      continue()
    elseif(apart)
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${target}_${apart})
    else()
      math(EXPR group "${n} / ${batch}")
      math(EXPR n "${n} + 1")
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${target}_${group})
    endif()
  endforeach()
endfunction()

function(tw2_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TW2_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  tw2_use_unity(${name})
  tw2_share_pch(${name} lib)
endfunction()

function(tw2_add_tests name)
  if(NOT TW2_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;SHARDS" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gtest GTest::gmock tw2-test-main)
  tw2_test_target(${name}_tests)
  # Paths reach the tests at run time, not on the compile line, so clones in
  # other folders share the cached objects.
  set(env "TW2_SHARED_DATA=${CMAKE_SOURCE_DIR}/../shared/data;TW2_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 600 ENVIRONMENT "${env}")
    tw2_test_cost(${name})
    return()
  endif()
  # A long binary runs as several processes, each taking every Nth test, so
  # it is not one long pole of the run and no single process nears the limit.
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}/${shard} COMMAND ${name}_tests)
    set_tests_properties(${name}/${shard} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 600
                         ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    tw2_test_cost(${name}/${shard})
  endforeach()
endfunction()

function(tw2_add_test_program target source)
  if(NOT TW2_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FOR;DEFINE" "LIBS" ${ARGN})
  add_executable(${target} ${source})
  # Test code like the binary it serves: the work it does is the libraries'.
  target_compile_options(${target} PRIVATE ${TW2_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:${TW2_TEST_OPTIMIZE}>)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  add_dependencies(${ARG_FOR} ${target})
  target_compile_definitions(${ARG_FOR} PRIVATE ${ARG_DEFINE}="$<TARGET_FILE_NAME:${target}>")
endfunction()
