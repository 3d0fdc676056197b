# Run by CTest when it reads the test folder (the way gtest_discover_tests'
# PRE_TEST mode works): lists the suites of one GoogleTest binary and adds
# one test per suite, which runs all of that suite's tests in one process.
# A sanitized test binary takes about a third of a second to start, longer
# than most of its tests take to run, so a process per test would spend most
# of the run starting up.
#
# Set by the includer: SUITES_BINARY, SUITES_LABEL, SUITES_TIMEOUT and
# SUITES_WORKING_DIRECTORY.

execute_process(
  COMMAND "${SUITES_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${SUITES_WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_status
  TIMEOUT 60)

get_filename_component(binary_name "${SUITES_BINARY}" NAME)
if(NOT listing_status EQUAL 0)
  # A binary that cannot list its tests is one failing test, not none.
  add_test("${binary_name}_listing" "${SUITES_BINARY}" --gtest_list_tests)
  set_tests_properties("${binary_name}_listing" PROPERTIES LABELS "${SUITES_LABEL}")
  return()
endif()

string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends in a dot, perhaps
  # followed by a comment naming a type parameter; its tests are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" "${SUITES_BINARY}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES
      LABELS "${SUITES_LABEL}"
      TIMEOUT "${SUITES_TIMEOUT}"
      WORKING_DIRECTORY "${SUITES_WORKING_DIRECTORY}"
      # A filter that matches nothing is a failure, not an empty pass.
      FAIL_REGULAR_EXPRESSION "0 tests from 0 test suites ran")
  endif()
endforeach()
