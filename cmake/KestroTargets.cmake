# The compiler settings every target of the project uses.
add_library(kestro_compile_settings INTERFACE)
target_compile_features(kestro_compile_settings INTERFACE cxx_std_20)
set_target_properties(kestro_compile_settings PROPERTIES INTERFACE_CXX_EXTENSIONS OFF)
# Every target sees {fmt}, tl::expected and the thread library the same way (fmt's FMT_SHARED
# and -pthread's _REENTRANT among them), so that one precompiled header fits them all.
target_link_libraries(kestro_compile_settings INTERFACE fmt::fmt tl::expected Threads::Threads)
target_compile_options(kestro_compile_settings INTERFACE -pthread)
target_compile_options(kestro_compile_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${KESTRO_WARNINGS_AS_ERRORS}>:-Werror>
  $<$<CONFIG:Asan>:${KESTRO_SANITIZER_FLAGS}>
  $<$<CONFIG:Fuzz>:${KESTRO_FUZZ_FLAGS}>
  # g++ 12 reports false "may be used uninitialized" inside the standard library (std::function,
  # std::regex) once the sanitizers instrument the code.
  $<$<AND:$<CONFIG:Asan>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>)
target_link_options(kestro_compile_settings INTERFACE $<$<CONFIG:Asan>:${KESTRO_SANITIZER_FLAGS}>
  $<$<CONFIG:Fuzz>:${KESTRO_FUZZ_FLAGS}>)

# The linker (`-fuse-ld=`): the test preset takes lld (scripts/setup-packages.sh installs it),
# which links the sanitizer build's test binaries in a fraction of GNU ld's time. Empty: the
# compiler's default linker.
set(KESTRO_LINKER "" CACHE STRING "Linker for -fuse-ld= (lld, mold, gold, bfd); empty for the default")
if(KESTRO_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${KESTRO_LINKER}" KESTRO_LINKER_WORKS)
  if(KESTRO_LINKER_WORKS)
    target_link_options(kestro_compile_settings INTERFACE "-fuse-ld=${KESTRO_LINKER}")
  else()
    message(WARNING "-fuse-ld=${KESTRO_LINKER} does not link here: using the default linker")
  endif()
endif()

# kestro_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of one component of kestro_desktop_lib. Headers are included from src/
# ("core/error/error.h"). Every component becomes part of kestro_desktop_lib.
function(kestro_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC kestro_compile_settings ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTRO_COMPONENTS ${name})
endfunction()

# kestro_test(<name> SOURCES ... [DEPS ...] [SHARDS n])
# A GoogleTest binary. Test sources include from tests/ ("support/temp_dir.h") and from src/.
# ctest runs the binary's tests in one process (a process per test costs more than most tests
# take under the sanitizers), or in `n` processes of a share each (GoogleTest's sharding) for a
# binary whose tests take long; the ctest names are "<name>" or "<name>/<i>". A failing run's
# output names each failed test ("[  FAILED  ] Suite.Test"). One test alone:
# `build/test/tests/.../<name> --gtest_filter=Suite.Test`.
function(kestro_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE kestro_compile_settings ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(environment "ASAN_OPTIONS=detect_leaks=1" "UBSAN_OPTIONS=print_stacktrace=1")
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 900)
  else()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}/${index} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name}/${index} PROPERTIES TIMEOUT 900 ENVIRONMENT
        "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  endif()
endfunction()

# kestro_benchmark(<name> SOURCES ... [DEPS ...])
function(kestro_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE kestro_compile_settings kestro_bench_aims ${ARG_DEPS}
    benchmark::benchmark_main)
endfunction()
