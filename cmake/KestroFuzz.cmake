# kestro_fuzz_target(<name> SOURCES ... [DEPS ...])
# A fuzz target: sources that define `LLVMFuzzerTestOneInput` over one reader of outside input,
# with its seed corpus in tests/fuzz/corpus/<name>.
#   - In the Fuzz configuration (the `fuzz` preset, clang) it links libFuzzer's main:
#     build/fuzz/tests/fuzz/<name>_fuzz, run by `./dev fuzz`.
#   - Everywhere else it links the replay driver (replay_main.cpp), and ctest runs it over its
#     committed corpus (test "fuzz_corpus/<name>"), so every input that once crashed keeps being
#     tried by the normal test build.
# Every fuzz target is a dependency of `kestro_fuzzers`; `fuzzers.txt` in this folder's build
# folder lists "<name> <binary> <corpus folder>" a line, for `./dev fuzz`.
set(KESTRO_FUZZ_CORPUS_ROOT "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus")
if(NOT TARGET kestro_fuzzers)
  add_custom_target(kestro_fuzzers)
endif()
set_property(GLOBAL PROPERTY KESTRO_FUZZ_LIST "")

function(kestro_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(binary ${name}_fuzz)
  set(corpus "${KESTRO_FUZZ_CORPUS_ROOT}/${name}")
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${corpus}")
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Fuzz")
    add_executable(${binary} ${ARG_SOURCES})
    target_link_options(${binary} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${binary} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp")
    add_test(NAME fuzz_corpus/${name} COMMAND ${binary} "${corpus}")
    set_tests_properties(fuzz_corpus/${name} PROPERTIES TIMEOUT 900
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  target_include_directories(${binary} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${binary} PRIVATE kestro_compile_settings ${ARG_DEPS})
  # The fuzz targets include no GoogleTest: keep them off the tests' precompiled header.
  set_target_properties(${binary} PROPERTIES KESTRO_NO_PCH ON)
  add_dependencies(kestro_fuzzers ${binary})
  set_property(GLOBAL APPEND_STRING PROPERTY KESTRO_FUZZ_LIST
    "${name} $<TARGET_FILE:${binary}> ${corpus}\n")
endfunction()

# Call once after the last kestro_fuzz_target.
function(kestro_write_fuzz_list)
  get_property(list GLOBAL PROPERTY KESTRO_FUZZ_LIST)
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/fuzzers.txt" CONTENT "${list}")
endfunction()
