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
# The tests' own code at -O0 in the sanitizer build: with g++, which compiles the sources under
# src/ at -Og there, everything built from tests/ (test bodies, fixtures, the fake service; bench/
# too, which shares their precompiled header) compiles about a fifth faster at -O0, and it is not
# what the tests check (clang compiles everything at -O0 anyway). The tests' precompiled header
# is built at the same level: GCC takes a precompiled header only with the optimisation it was
# built with.
#
# The tests' own code also leaves out what costs most to compile and finds least there
# (KESTRO_TEST_CODE_FLAGS): no debug information (a failed assertion names its file and line
# anyway, and a sanitizer's report still names the test's functions), and none of
# UndefinedBehaviorSanitizer's pointer checks (alignment, null, vptr, object-size,
# pointer-overflow), which instrument every member access and take about half the compile time
# of a test file. AddressSanitizer still reports a null or out-of-bounds access there, and the
# sources under src/ keep every check.
#
# kestro_apply_build_speed() runs after every target is declared (top-level CMakeLists), after
# kestro_apply_precompiled_headers().
option(KESTRO_UNITY_BUILD "Compile each target's sources in a few combined translation units" OFF)
set(KESTRO_UNITY_BATCH_SIZE 16 CACHE STRING
  "Sources per combined translation unit (more: less total compile time, longer rebuilds of one file)")
set(KESTRO_TEST_CODE_OPTIMIZATION "-O0" CACHE STRING
  "Optimisation of the code under tests/ in the sanitizer (Asan) build; empty: the build type's")
set(KESTRO_TEST_CODE_FLAGS
  "-g0;-fno-sanitize=alignment,null,vptr,object-size,pointer-overflow" CACHE STRING
  "More compile options of the code under tests/ in the sanitizer (Asan) build")

function(kestro_apply_build_speed)
  # Appended to the shared settings, so that they come after its sanitizer options on every
  # command line: a -fno-sanitize= before -fsanitize=undefined is undone by it, and a target's
  # own options come before those of the libraries it links.
  target_compile_options(kestro_compile_settings INTERFACE
    "$<$<AND:$<CONFIG:Asan>,$<BOOL:$<TARGET_PROPERTY:KESTRO_TEST_CODE>>>:${KESTRO_TEST_CODE_OPTIMIZATION};${KESTRO_TEST_CODE_FLAGS}>")
  kestro_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)" OR target STREQUAL "kestro_pch_tests")
      set_target_properties(${target} PROPERTIES KESTRO_TEST_CODE ON)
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
# timers, kills and restarts, browsers, the user's world) to run last, one beside the other. It
# starts with these instead, measured on the sanitizer build on two cores (a share of a binary's
# time for each of its shards); ctest replaces them with its own figures as it runs.
set(kestro_long_tests
  "e2e_folder_window_test/0 270" "e2e_folder_window_test/2 210" "frontend_screens/0 160"
  "frontend_screens/1 160" "e2e_folder_window_test/1 140" "e2e_folder_test/0 110"
  "e2e_folder_test/1 110" "e2e_folder_test/2 110" "crash_consistency_Uploads 110"
  "crash_consistency_ARunOfChanges_ThisFake 90" "lib_desktop_e2e_test 85"
  "e2e_whole_system_test 80" "extension_mount_test/0 85" "extension_mount_test/1 85"
  "extension_mount_test/2 85" "extension_mount_test/3 85" "extension_mount_test/4 85"
  "extension_mount_test/5 85" "crash_consistency_ARunOfChanges_OtherCodes 75"
  "crash_mirror_faults_test/0 65" "crash_mirror_faults_test/1 65" "crash_mirror_faults_test/2 65"
  "frontend_check 25" "frontend_shell_test 21" "sync_polls_test 21"
  "crash_consistency_ALargeSync 20" "extension_test 19" "upload_test 18"
  "extension_end_to_end_test 17" "frontend_unit 17")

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
