# The compiler settings every target of the project uses.
add_library(kestro_compile_settings INTERFACE)
target_compile_features(kestro_compile_settings INTERFACE cxx_std_20)
set_target_properties(kestro_compile_settings PROPERTIES INTERFACE_CXX_EXTENSIONS OFF)
target_compile_options(kestro_compile_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${KESTRO_WARNINGS_AS_ERRORS}>:-Werror>
  $<$<CONFIG:Asan>:${KESTRO_SANITIZER_FLAGS}>
  # g++ 12 reports false "may be used uninitialized" inside the standard library (std::function,
  # std::regex) once the sanitizers instrument the code.
  $<$<AND:$<CONFIG:Asan>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>)
target_link_options(kestro_compile_settings INTERFACE $<$<CONFIG:Asan>:${KESTRO_SANITIZER_FLAGS}>)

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

# kestro_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest binary; ctest lists every test in it. Test sources include from tests/
# ("support/temp_dir.h") and from src/.
function(kestro_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE kestro_compile_settings ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# kestro_benchmark(<name> SOURCES ... [DEPS ...])
function(kestro_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE kestro_compile_settings ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
