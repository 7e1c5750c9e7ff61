# Shared helpers: every library globs its modules; its <module>_test.cpp files make its test program.
set(TARNWICK_WARNINGS -Wall -Wextra -Werror)
# clang flags libstdc++ 12's own use of get_temporary_buffer (inside std::stable_sort), which that
# library deprecated for C++20 but still calls; g++ keeps reporting our own deprecated uses.
list(APPEND TARNWICK_WARNINGS $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # g++ 12's optimiser reports false overflows/overlaps inside libstdc++ string and vector code,
  # and, once a batch inlines Asio's coroutine frame allocator into its deallocation, a free of
  # memory from a mismatched operator new (the frame's own operator new and delete pair).
  # (clang, which builds what `make install` ships, knows neither the reports nor these names.)
  foreach(flag -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds -Wno-maybe-uninitialized
               -Wno-stringop-overread -Wno-mismatched-new-delete)
    list(APPEND TARNWICK_WARNINGS $<$<CXX_COMPILER_ID:GNU>:${flag}>)
  endforeach()
endif()

# Test and benchmark programs carry line tables only (-g1: backtraces, breakpoints by line, no
# locals): full debug information made up a fifth of their compile time. Libraries keep full
# information; -DTARNWICK_FULL_TEST_DEBUG=ON gives it to the test programs too.
option(TARNWICK_FULL_TEST_DEBUG "Full debug information in test and benchmark programs" OFF)
set(TARNWICK_TEST_OPTIONS ${TARNWICK_WARNINGS})
if(NOT TARNWICK_FULL_TEST_DEBUG)
  list(APPEND TARNWICK_TEST_OPTIONS $<$<CONFIG:Debug>:-g1>)
endif()

# Debug builds link the libraries as shared objects. Linked statically, every one of the ~150 test
# programs carried its own copy of the engine and its symbol table (about 75 MB each, 6 GB a build
# tree, which has already filled a CI disk), and linking them was a tenth of the build's CPU time.
# Release builds (the benchmarks, what ships) stay static.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(tarnwick_shared_default ON)
else()
  set(tarnwick_shared_default OFF)
endif()
option(TARNWICK_SHARED_LIBS "Build the libraries as shared objects" ${tarnwick_shared_default})
if(TARNWICK_SHARED_LIBS)
  set(TARNWICK_LIBRARY_TYPE SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  set(TARNWICK_LIBRARY_TYPE STATIC)
endif()

# A shared library names every library it uses, so a missing one fails its link instead of a test
# program at run time. (The sanitizers' runtimes are linked into the programs only.)
function(tarnwick_no_undefined target)
  if(TARNWICK_SHARED_LIBS AND NOT TARNWICK_ASAN AND NOT TARNWICK_TSAN AND NOT TARNWICK_FUZZ)
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
endfunction()

# Each library compiles its sources in batches (one unit per TARNWICK_UNITY_BATCH files): the
# Asio, coroutine, json and spdlog instantiations its files share are generated once per batch
# instead of once per file. -DTARNWICK_UNITY=OFF compiles file by file, for quick edits of one file.
option(TARNWICK_UNITY "Compile each library's sources in batches" ON)
set(TARNWICK_UNITY_BATCH 8 CACHE STRING "Sources per batch of a library's unity build")

# Every target that `ARGN` link, directly or through one another, along the link properties
# `properties` (a list), the starting ones included, in the order they are first reached. Entries
# that are no target (flags, generator expressions, system libraries) are passed by.
function(tarnwick_link_closure out properties)
  set(seen)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    foreach(property ${properties})
      get_target_property(deps ${t} ${property})
      if(deps)
        list(APPEND todo ${deps})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The compiled test fixtures (tarnwick_<dir>_testing, from <dir>/*_testing.cpp) of `targets` and
# of every tarnwick library they build on, so a test program that includes e.g.
# engine/testing.hpp links its bodies without naming them.
function(tarnwick_fixtures out)
  tarnwick_link_closure(reached INTERFACE_LINK_LIBRARIES ${ARGN})
  set(found)
  foreach(t ${reached})
    if(t MATCHES "^tarnwick_" AND TARGET ${t}_testing)
      list(APPEND found ${t}_testing)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(TARNWICK_TEST_UNITY_BATCH 4 CACHE STRING "Test files per batch of a library's test program")

# The test program that holds `test_file` (a <module>_test.cpp of `dir`): <dir>_tests, or with
# TARNWICK_UNITY=OFF (and for a test with its own main) <dir>_<module>_test.
function(tarnwick_test_target out dir test_file)
  get_filename_component(name ${test_file} NAME_WE)
  if(TARGET ${dir}_${name})
    set(${out} ${dir}_${name} PARENT_SCOPE)
  else()
    set(${out} ${dir}_tests PARENT_SCOPE)
  endif()
endfunction()

# One test program of the library being declared (uses tarnwick_library's variables).
macro(tarnwick_test_program test_target)
  add_executable(${test_target} ${ARGN})
  target_compile_options(${test_target} PRIVATE ${TARNWICK_TEST_OPTIONS})
  target_link_libraries(${test_target} PRIVATE ${target} ${fixture_libs} ${ARG_TEST_DEPS}
                        tarnwick_test_support GTest::gmock GTest::gtest_main)
  # Labelled with the library, so `ctest -L` runs one library's tests (make tsan does).
  # Listing a program's tests starts it once with its Debug shared libraries; on a loaded 2-core
  # machine that has taken longer than CMake's 5 s, which fails the whole CTest run.
  gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "TW_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${dir}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(TARNWICK_TSAN AND dir MATCHES "^(base|transport|engine|app_lib|daemon|cli)$")
    add_dependencies(tsan_tests ${test_target})
  endif()
endmacro()

# The files matching `pattern` in the library's folder and in its SUBDIRS (uses tarnwick_library's
# variables), in one sorted list.
macro(tarnwick_glob out pattern)
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/${pattern})
  endforeach()
  file(GLOB ${out} CONFIGURE_DEPENDS ${globs})
  list(SORT ${out})
endmacro()

# tarnwick_library(<dir> DEPS <targets...> [PCH <headers...>] [TEST_DEPS <targets...>]
#                  [SUBDIRS <folders...>])
# TEST_DEPS are linked into the library's test programs only (e.g. tarnwick_test_hub). SUBDIRS are
# folders of the library's own sources, tests and fixtures beside those of its top folder: still
# one library, one test program.
function(tarnwick_library dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;TEST_DEPS;SUBDIRS" ${ARGN})
  tarnwick_glob(srcs *.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench|_testing|/main)\\.cpp$")
  set(target tarnwick_${dir})
  if(srcs)
    add_library(${target} ${TARNWICK_LIBRARY_TYPE} ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    tarnwick_no_undefined(${target})
    if(TARNWICK_PCH AND ARG_PCH)
      target_precompile_headers(${target} PRIVATE ${ARG_PCH})
    endif()
    if(TARNWICK_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH})
      # g++ warns of a file-local type inside any included file, as if it were a header's.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  # *_testing.cpp: what the library's tests share (fixtures, coroutine helpers), compiled once into
  # tarnwick_<dir>_testing instead of in every test program that includes it.
  tarnwick_glob(fixtures *_testing.cpp)
  if(fixtures)
    add_library(${target}_testing ${TARNWICK_LIBRARY_TYPE} ${fixtures})
    target_compile_options(${target}_testing PRIVATE ${TARNWICK_TEST_OPTIONS})
    target_link_libraries(${target}_testing PUBLIC ${target} ${ARG_TEST_DEPS} GTest::gtest)
    if(NOT target STREQUAL "tarnwick_base")
      target_link_libraries(${target}_testing PUBLIC tarnwick_base_testing)
    endif()
    tarnwick_no_undefined(${target}_testing)
  endif()
  tarnwick_fixtures(fixture_libs ${target} ${ARG_TEST_DEPS})

  tarnwick_glob(tests *_test.cpp)
  set(batched)
  foreach(test_src ${tests})
    get_filename_component(name ${test_src} NAME_WE)
    # A test file with a main of its own (e.g. one that enters a network namespace before any
    # thread starts) stays a program of its own.
    file(STRINGS ${test_src} own_main REGEX "^int main\\(")
    if(TARNWICK_UNITY AND NOT own_main)
      list(APPEND batched ${test_src})
    else()
      tarnwick_test_program(${dir}_${name} ${test_src})
    endif()
  endforeach()
  # With the unity build, a library's other test files make one program, compiled in batches of
  # TARNWICK_TEST_UNITY_BATCH files: each test file instantiates much the same Asio, coroutine
  # and fixture code, which a batch generates once (four engine test files: 55 → 26 CPU-s).
  if(batched)
    tarnwick_test_program(${dir}_tests ${batched})
    set_target_properties(${dir}_tests PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${TARNWICK_TEST_UNITY_BATCH})
    target_compile_options(${dir}_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()

  if(TARNWICK_FUZZ)
    tarnwick_glob(fuzzers *_fuzz.cpp)
    foreach(fuzz_src ${fuzzers})
      get_filename_component(name ${fuzz_src} NAME_WE)
      add_executable(${dir}_${name} ${fuzz_src})
      target_link_libraries(${dir}_${name} PRIVATE ${target})
      target_link_options(${dir}_${name} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers ${dir}_${name})
    endforeach()
  endif()
endfunction()
