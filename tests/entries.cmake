# How every test entry runs. CMake reads this file as it configures the tests
# (the entries it adds: long cases, shards) and ctest reads it as a run starts
# (the entries it lists from a test program), so both kinds get one set of
# properties, from these settings (tests/CMakeLists.txt):
#   KORVEL_TEST_ENV            the environment modification of every entry
#   KORVEL_TEST_TIMEOUT        seconds an entry may take
#   KORVEL_TEST_NOT_RUN        the runner's status for "a case skipped"
#   KORVEL_TEST_VERDICT_TOKEN  the token of the runner's passing line
#   KORVEL_TEST_WORKING_DIR    where an entry runs
#
# An entry passes only on the line the runner prints when every case it
# selects ran and passed (support/runner/test_main.cpp), carrying the token
# the entry's environment gives the runner alone: no case sees it, and a
# program ended before its main prints nothing. ctest judges such an entry by
# that line instead of its exit status; the runner prints it only as it ends
# with status 0. It is "not run" only on the runner's status for a skip, never
# for text a case prints.

# korvel_test_entry(<test> [<environment modification>...]): gives <test> the
# properties every entry has, and the modifications named besides.
function(korvel_test_entry test)
  set(environment ${KORVEL_TEST_ENV} "KORVEL_TEST_VERDICT_TOKEN=set:${KORVEL_TEST_VERDICT_TOKEN}" ${ARGN})
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT_MODIFICATION "${environment}"
    TIMEOUT ${KORVEL_TEST_TIMEOUT}
    WORKING_DIRECTORY "${KORVEL_TEST_WORKING_DIR}"
    SKIP_RETURN_CODE ${KORVEL_TEST_NOT_RUN}
    PASS_REGULAR_EXPRESSION "korvel-test: all [0-9]+ cases ran and passed \\(run ${KORVEL_TEST_VERDICT_TOKEN}\\)")
endfunction()

# korvel_test_cases(<name> <program> <filter>): one entry per case of <program>
# that the gtest filter <filter> selects, named as the case. A program that
# cannot list its cases (not built, ended early, lists none) gets one failing
# entry, <name>.case-list, that says why.
function(korvel_test_cases name program filter)
  set(why "")
  set(listing "")
  if(NOT EXISTS "${program}")
    set(why "${program} is not built")
  else()
    execute_process(COMMAND "${program}" --gtest_list_tests "--gtest_filter=${filter}"
      WORKING_DIRECTORY "${KORVEL_TEST_WORKING_DIR}" TIMEOUT 120
      OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status STREQUAL "0")
      set(why "${program} --gtest_list_tests ended with \"${status}\": ${errors}")
    endif()
  endif()
  # "Suite." lines, each followed by "  Case" lines; a typed or
  # parameterised one carries a "  # ..." comment.
  string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  +([^ ]+)$")
      set(test "${suite}.${CMAKE_MATCH_1}")
      add_test(${test} "${program}" "--gtest_filter=${test}")
      korvel_test_entry(${test})
      if(test MATCHES "(^|\\.)DISABLED_")
        set_tests_properties(${test} PROPERTIES DISABLED TRUE)
      endif()
      math(EXPR count "${count} + 1")
    elseif(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT why AND count EQUAL 0)
    set(why "${program} lists no case for the filter ${filter}")
  endif()
  if(why)
    add_test(${name}.case-list /bin/sh -c "printf '%s\\n' \"$1\"; exit 1" sh "cannot list the cases: ${why}")
    korvel_test_entry(${name}.case-list)
  endif()
endfunction()
