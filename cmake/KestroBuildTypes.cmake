# Build types: the usual ones plus "Asan", the configuration the test command builds
# (AddressSanitizer and UndefinedBehaviorSanitizer, debug info, light optimisation). The
# sanitizer flags are attached to kestro_compile_settings (cmake/KestroTargets.cmake) rather than
# to CMAKE_CXX_FLAGS_ASAN: CMake creates that cache entry empty for a custom build type before
# any project code runs, so a cache default set here would never take effect.
set(KESTRO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g")
set(CMAKE_C_FLAGS_ASAN "-O1 -g")

get_property(kestro_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT kestro_multi_config AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
set_property(CACHE CMAKE_BUILD_TYPE PROPERTY STRINGS Debug Release RelWithDebInfo Asan)

find_program(KESTRO_CCACHE ccache)
if(KESTRO_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${KESTRO_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER "${KESTRO_CCACHE}")
endif()
