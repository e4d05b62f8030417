# Run with cmake -P after a GoogleTest executable is built. Lists its tests
# (--gtest_list_tests) and writes CTEST_FILE, a CTest script with one add_test per test and
# the list of their names in <TEST_LIST_VAR>.
#
# Each CTest name is TEST_PREFIX followed by the test's GoogleTest name, <Suite>.<Test>, which
# for a parameterised test is <Instance>/<Suite>.<Test>/<case> and for a typed one
# <Suite>/<case>.<Test>. The comment GoogleTest prints after a parameterised test
# ("# GetParam() = ..." or "# TypeParam = ...") is left out: it is the parameter's printed
# value, which may hold an object's bytes and so change from build to build. That way a name
# selects the same test in every build (ctest -R, --rerun-failed), and the part after the
# prefix is what --gtest_filter takes.
#
# Variables: TEST_EXECUTABLE, TEST_PREFIX, TEST_WORKING_DIR, CTEST_FILE, TEST_LIST_VAR,
# DISCOVERY_TIMEOUT (seconds).

foreach(_v TEST_EXECUTABLE TEST_PREFIX TEST_WORKING_DIR CTEST_FILE TEST_LIST_VAR DISCOVERY_TIMEOUT)
    if(NOT DEFINED ${_v})
        message(FATAL_ERROR "discover-gtest: ${_v} not set")
    endif()
endforeach()

execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE _out
    ERROR_VARIABLE _err
    RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "discover-gtest: ${TEST_EXECUTABLE} --gtest_list_tests failed (${_rc}):\n"
        "${_out}\n${_err}")
endif()

# GoogleTest names are made of identifiers, '/' and the case names of name generators
# (letters, digits, '_'), so none holds a blank, ';', '#' or a bracket; a line that does not
# look like that is refused rather than turned into a test.
set(_name_re "[A-Za-z0-9_/]+")
string(REPLACE ";" "<semicolon>" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")

set(_script "# Written by cmake/discover-gtest.cmake from ${TEST_EXECUTABLE} --gtest_list_tests.\n")
set(_names "")
set(_suite "")
foreach(_line IN LISTS _lines)
    if(_line STREQUAL "" OR _line MATCHES "^Running main\\(\\) from ")
        continue()
    endif()
    if(_line MATCHES "^(${_name_re})\\.( +#.*)?$")
        set(_suite "${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^  (${_name_re})( +#.*)?$")
        if(_suite STREQUAL "")
            message(FATAL_ERROR "discover-gtest: test before any suite in the list of "
                "${TEST_EXECUTABLE}: '${_line}'")
        endif()
        set(_gtest "${_suite}.${CMAKE_MATCH_1}")
        set(_name "${TEST_PREFIX}${_gtest}")
        list(APPEND _names "${_name}")
        string(APPEND _script
            "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] "
            "[==[--gtest_filter=${_gtest}]==] --gtest_also_run_disabled_tests)\n")
        if(_gtest MATCHES "(^|[./])DISABLED_")
            string(APPEND _script "set_tests_properties([==[${_name}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
    else()
        message(FATAL_ERROR "discover-gtest: cannot read this line of ${TEST_EXECUTABLE} "
            "--gtest_list_tests as a suite or a test name: '${_line}'")
    endif()
endforeach()

string(APPEND _script "set(${TEST_LIST_VAR} [==[${_names}]==])\n")

# Rewritten only when the list changed, so that a rebuild leaves ctest's files alone.
set(_old "")
if(EXISTS "${CTEST_FILE}")
    file(READ "${CTEST_FILE}" _old)
endif()
if(NOT _old STREQUAL _script)
    file(WRITE "${CTEST_FILE}" "${_script}")
endif()
