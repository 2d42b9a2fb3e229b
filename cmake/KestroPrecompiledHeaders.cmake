# Precompiled headers. The standard and third-party headers that nearly every file includes are
# compiled once per configuration and reused by every target: one set for the sources, one with
# GoogleTest and GoogleMock for the tests and benchmarks. The project's own headers stay out, so
# an edit rebuilds only what includes it and a missing include still fails to compile.
# kestro_apply_precompiled_headers() runs after every target is declared (top-level CMakeLists).
option(KESTRO_PRECOMPILED_HEADERS "Reuse precompiled standard and third-party headers" ON)

set(kestro_pch_source_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread>
  <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <tl/expected.hpp>)
set(kestro_pch_test_headers ${kestro_pch_source_headers} <gtest/gtest.h> <gmock/gmock.h>)

function(kestro_pch_provider name deps)
  set(source "${CMAKE_BINARY_DIR}/pch/${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// The translation unit that builds ${name}'s precompiled header.\n")
  add_library(${name} OBJECT "${source}")
  target_link_libraries(${name} PRIVATE kestro_compile_settings ${deps})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# Every target declared in `dir` and below.
function(kestro_targets_below dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kestro_targets_below("${subdir}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(kestro_apply_precompiled_headers)
  if(NOT KESTRO_PRECOMPILED_HEADERS)
    return()
  endif()
  kestro_pch_provider(kestro_pch_sources "" ${kestro_pch_source_headers})
  kestro_pch_provider(kestro_pch_tests GTest::gmock ${kestro_pch_test_headers})
  kestro_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^kestro_pch_")
      continue()
    endif()
    get_target_property(opt_out ${target} KESTRO_NO_PCH)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(opt_out OR NOT sources)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)")
      target_precompile_headers(${target} REUSE_FROM kestro_pch_tests)
      # GoogleTest's compile options (GTEST_HAS_PTHREAD) also where the target does not link it,
      # as the precompiled header was built with them.
      target_compile_options(${target} PRIVATE
        $<TARGET_PROPERTY:GTest::gmock,INTERFACE_COMPILE_OPTIONS>
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
    else()
      target_precompile_headers(${target} REUSE_FROM kestro_pch_sources)
    endif()
  endforeach()
endfunction()
