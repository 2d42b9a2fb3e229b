# Build types: the usual ones plus "Asan", the configuration the test command builds
# (AddressSanitizer and UndefinedBehaviorSanitizer, line tables). The test preset compiles it
# with clang 16 at -O0: on this code base clang generates a file's code in about half of g++'s
# time (most of a compile goes to the inline and template functions a file uses), and its
# UndefinedBehaviorSanitizer also checks each call through a function pointer against the
# function's type (the runtime of the extension classes sends messages that way). Built with
# g++ (`-DCMAKE_CXX_COMPILER=g++`), the configuration takes -Og, which compiles faster there
# than -O0. The product's own builds (release, `./dev run`) stay with g++. The sanitizer flags
# are attached to kestro_compile_settings (cmake/KestroTargets.cmake) rather than to
# CMAKE_CXX_FLAGS_ASAN: CMake creates that cache entry empty for a custom build type before any
# project code runs, so a cache default set here would never take effect.
set(KESTRO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_FLAGS_ASAN "-O0 -g1")
  set(CMAKE_C_FLAGS_ASAN "-O0 -g1")
else()
  set(CMAKE_CXX_FLAGS_ASAN "-Og -g1")
  set(CMAKE_C_FLAGS_ASAN "-Og -g1")
endif()

# "Fuzz": the libFuzzer configuration (clang only, the `fuzz` preset). The library code gets
# the fuzzer's coverage instrumentation and both sanitizers; only the fuzz targets link the
# fuzzer's own main (tests/fuzz).
set(KESTRO_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
set(CMAKE_CXX_FLAGS_FUZZ "-O1 -g")
set(CMAKE_C_FLAGS_FUZZ "-O1 -g")

get_property(kestro_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT kestro_multi_config AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
set_property(CACHE CMAKE_BUILD_TYPE PROPERTY STRINGS Debug Release RelWithDebInfo Asan Fuzz)

find_program(KESTRO_CCACHE ccache)
if(KESTRO_CCACHE)
  # ccache caches compiles that use a precompiled header only with these sloppiness settings.
  set(kestro_ccache_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    "${KESTRO_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kestro_ccache_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${kestro_ccache_launcher})
endif()
