# What makes the test build (the test preset) quick to build from scratch.
#
# Unity builds (KESTRO_UNITY_BUILD, on in the test preset): each target's sources compiled in a few combined translation units. Most of a
# compile here is generating code for the inline and template functions a file uses (GoogleTest's
# matchers, the containers, the record templates), and every translation unit generates its own
# copy: a test binary of six files compiles in about a third of the time as one unit. The other
# configurations compile each file alone, which also keeps a missing include from hiding behind
# the file before it in a batch. Files combined in one unit share their file-level names: two
# files of one target must not give different things the same name in an anonymous namespace or
# as `static`. A file that cannot be combined sets SKIP_UNITY_BUILD_INCLUSION; a target opts out
# with KESTRO_NO_UNITY.
#
# The tests' own code at -O0 in the sanitizer build: everything built from tests/ (test bodies,
# fixtures, the fake service; bench/ too, which shares their precompiled header) compiles about a
# fifth faster than at -Og, and it is not what the tests check; the sources under src/ keep -Og.
# The tests' precompiled header is built at the same level: GCC takes a precompiled header only
# with the optimisation it was built with.
#
# kestro_apply_build_speed() runs after every target is declared (top-level CMakeLists), after
# kestro_apply_precompiled_headers().
option(KESTRO_UNITY_BUILD "Compile each target's sources in a few combined translation units" OFF)
set(KESTRO_UNITY_BATCH_SIZE 16 CACHE STRING
  "Sources per combined translation unit (more: less total compile time, longer rebuilds of one file)")
set(KESTRO_TEST_CODE_OPTIMIZATION "-O0" CACHE STRING
  "Optimisation of the code under tests/ in the sanitizer (Asan) build; empty: the build type's")

function(kestro_apply_build_speed)
  kestro_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(KESTRO_TEST_CODE_OPTIMIZATION AND (dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)"
                                          OR target STREQUAL "kestro_pch_tests"))
      target_compile_options(${target} PRIVATE
        $<$<CONFIG:Asan>:${KESTRO_TEST_CODE_OPTIMIZATION}>)
    endif()
    get_target_property(opt_out ${target} KESTRO_NO_UNITY)
    if(KESTRO_UNITY_BUILD AND NOT opt_out AND NOT target MATCHES "^kestro_pch_")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${KESTRO_UNITY_BATCH_SIZE})
    endif()
  endforeach()
endfunction()

# ctest runs the longest tests first, by the times it measured in the build tree's last run
# (Testing/Temporary/CTestCostData.txt: name, runs, seconds). A fresh tree has none and would
# start tests in the order they are declared, leaving the few long ones (waits on a mount's
# timers, kills and restarts, browsers) to run last, one beside the other. It starts with these
# instead, measured on the sanitizer build; ctest replaces them with its own figures as it runs.
# The two tests that take two processors come first and one after the other: ctest fills a free
# processor with the next test that fits, so a test of two started later waits for the end.
set(kestro_long_tests
  "frontend_screens 300" "extension_mount_test/0 100" "crash_consistency_Uploads 75"
  "e2e_whole_system_test 70" "crash_consistency_ARunOfChanges_OtherCodes 36"
  "crash_consistency_ARunOfChanges_ThisFake 31" "lib_desktop_e2e_test 15"
  "extension_mount_test/2 13" "platform_shell_gtk_test 8" "extension_test 7"
  "extension_mount_test/1 7")

function(kestro_seed_test_costs)
  set(costs "${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt")
  if(EXISTS "${costs}")
    return()
  endif()
  set(text "")
  foreach(entry IN LISTS kestro_long_tests)
    string(REPLACE " " ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 seconds)
    string(APPEND text "${name} 1 ${seconds}\n")
  endforeach()
  file(WRITE "${costs}" "${text}---\n")
endfunction()
kestro_seed_test_costs()
