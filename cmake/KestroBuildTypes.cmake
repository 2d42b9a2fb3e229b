# Build types: the usual ones plus "Asan", the configuration the test command builds
# (AddressSanitizer and UndefinedBehaviorSanitizer, debug info, light optimisation).
set(KESTRO_SANITIZER_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g ${KESTRO_SANITIZER_FLAGS}" CACHE STRING "C++ flags of the Asan build type")
set(CMAKE_C_FLAGS_ASAN "-O1 -g ${KESTRO_SANITIZER_FLAGS}" CACHE STRING "C flags of the Asan build type")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${KESTRO_SANITIZER_FLAGS}" CACHE STRING "Linker flags of the Asan build type")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${KESTRO_SANITIZER_FLAGS}" CACHE STRING "Linker flags of the Asan build type")
mark_as_advanced(CMAKE_CXX_FLAGS_ASAN CMAKE_C_FLAGS_ASAN CMAKE_EXE_LINKER_FLAGS_ASAN CMAKE_SHARED_LINKER_FLAGS_ASAN)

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
