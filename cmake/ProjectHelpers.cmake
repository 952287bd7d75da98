# project_gtest(<target> LABEL <label> SOURCES <src>... [LIBRARIES <lib>...]
#               [DEPENDS <target>...] [TIMEOUT <seconds>])
#
# A GoogleTest executable whose cases become separate CTest tests, found when
# the tests run (so sanitizer builds do not run test binaries while building).
# DEPENDS names programs or libraries the tests start or load at run time.
function(project_gtest target)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBRARIES;DEPENDS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "project_gtest(${target}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBRARIES})
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# project_test_script(<name> LABEL <label> COMMAND <cmd>... [TIMEOUT <seconds>])
# A test that is a script or a program run with arguments.
function(project_test_script name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# project_fuzz_target(<name> [SOURCES <src>...] [LIBRARIES <lib>...])
#
# A fuzz target built from <name>.cpp and any further SOURCES, with its seed
# corpus in corpus/<name>/ beside it. With FUZZING on (clang), a libFuzzer
# binary. Otherwise the same entry point linked with a small driver that
# replays every file of the corpus, registered as the CTest test
# fuzz-replay-<name> labelled "fuzz", so that the corpus guards against
# regressions in every ordinary build.
function(project_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "project_fuzz_target(${name}): no seed corpus in ${corpus}")
  endif()
  add_executable(${name} ${name}.cpp ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBRARIES})
  if(FUZZING)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE fuzz_replay)
    add_test(NAME fuzz-replay-${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz-replay-${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# project_bench(<name> [LIBRARIES <lib>...] [TARGET_PATHS <MACRO>=<target>...]
#               [DEFINITIONS <def>...] [DEPENDS <target>...] [TIMEOUT <seconds>])
#
# A benchmark built from <name>.cpp, linked with the bench harness and
# registered as a CTest test labelled "bench" that runs alone (ctest --preset
# bench). It prints its figures and does not fail on them. Each MACRO=target
# of TARGET_PATHS is compiled in as MACRO, the path of that target's file, and
# the target is built first; DEPENDS names further targets to build first,
# DEFINITIONS further compile definitions.
function(project_bench name)
  cmake_parse_arguments(B "" "TIMEOUT" "LIBRARIES;TARGET_PATHS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT B_TIMEOUT)
    set(B_TIMEOUT 600)
  endif()
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE bench_harness ${B_LIBRARIES})
  foreach(path ${B_TARGET_PATHS})
    if(NOT path MATCHES "^([A-Za-z_][A-Za-z_0-9]*)=(.+)$")
      message(FATAL_ERROR "project_bench(${name}): TARGET_PATHS takes MACRO=target, not ${path}")
    endif()
    set(macro ${CMAKE_MATCH_1})
    set(target ${CMAKE_MATCH_2})
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    add_dependencies(${name} ${target})
  endforeach()
  if(B_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${B_DEFINITIONS})
  endif()
  if(B_DEPENDS)
    add_dependencies(${name} ${B_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT ${B_TIMEOUT} RUN_SERIAL TRUE)
endfunction()
