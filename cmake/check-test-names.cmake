# Run with cmake -P. Checks the names of the tests that `ctest -N` lists in BUILD_DIR
# (CTEST_COMMAND is the ctest to ask) against the naming rule, or, with SELF_TEST=ON, checks
# the rule itself on names known to break it and names known to keep it.
#
# The rule: a test name selects the same test in every build and reads as a name, so it
#   - holds no parameter's printed value: no "GetParam" or "TypeParam", no "N-byte object"
#     (nor "N_byte_object", as a generator that turned GoogleTest's print into a name has it),
#     no dumped bytes ("9A-96"), no address ("0x55d0c3a0", or 12 or more hex digits in a row);
#   - is printable ASCII without blanks (GoogleTest's comments start with a blank);
#   - is at most 160 bytes long;
#   - is given to one test only.

# hwqor_test_name_problem(<name> <out-var>): sets <out-var> to what is wrong with <name>, or
# to the empty string.
function(hwqor_test_name_problem name out)
    set(_why "")
    string(LENGTH "${name}" _len)
    if(name STREQUAL "")
        set(_why "empty")
    elseif(name MATCHES "(GetParam|TypeParam)")
        set(_why "holds the printed parameter (${CMAKE_MATCH_1})")
    elseif(NOT name MATCHES "^[!-~]+$")
        set(_why "holds a blank, a control byte or a byte outside ASCII")
    elseif(name MATCHES "[0-9]+[-_ ]byte[-_ ]object")
        set(_why "holds an object's bytes")
    elseif(name MATCHES "[0-9A-Fa-f][0-9A-Fa-f]-[0-9A-Fa-f][0-9A-Fa-f]")
        set(_why "holds dumped bytes (${CMAKE_MATCH_0})")
    elseif(name MATCHES "0[xX][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]+")
        set(_why "holds an address (${CMAKE_MATCH_0})")
    elseif(name MATCHES "[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]+"
           AND CMAKE_MATCH_0 MATCHES "[0-9]")
        set(_why "holds a run of 12 or more hex digits, like an address")
    elseif(_len GREATER 160)
        set(_why "is ${_len} bytes long, more than 160")
    endif()
    set(${out} "${_why}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
    string(ASCII 27 _esc)
    string(ASCII 1 _soh)
    string(ASCII 195 169 _e_acute)
    string(REPEAT "x" 150 _long)
    # Names as CMake's gtest_discover_tests made them, and others the rule must refuse.
    set(_bad
        "qor/QorConfig/GenericReference.SetAndGetTheReferencedEntity/reset  # GetParam() = 80-byte object <9A-96 B1-67 EF-55 00-00>"
        "kel/Kinds/Connected.SilentPeerTimesOut/Memory  # GetParam() = 4-byte object <00-00 00-00>"
        "hardware/Settings/DescSettings.AChange/plexaAccelId  # GetParam() = plexaAccelId"
        "qor/All/GenericWalk.Copies/GetParam"
        "qor/Directory.NullIsRefused<(anonymous namespace)::ConfigSide>"
        "qor/All/GenericWalk.Copies/80_byte_object__9A_96_B1_67"
        "qor/All/GenericWalk.Copies/80-byte object"
        "qor/All/GenericWalk.Copies/9A-96"
        "qor/All/GenericWalk.Copies/p0x55d0c3a04e10"
        "qor/All/GenericWalk.Copies/at_55d0c3a04e10"
        "qor/All/GenericWalk.Copies/a${_esc}[2K"
        "qor/All/GenericWalk.Copies/a${_soh}"
        "qor/All/GenericWalk.Copies/Memory Unix"
        "qor/All/GenericWalk.Copies/caf${_e_acute}"
        "qor/All/GenericWalk.Copies/${_long}"
        "") # the empty name
    set(_good
        "kel/PtrTest.Copy"
        "kel/TableSizes/HashMapOrder.WalkFollowsCollectionOrder/buckets1024"
        "qor/All/GenericValueAttr.SetGoesThroughTheMutator/QorConfig_hasBoardMac"
        "qor/Directory/Config.NullIsRefused"
        "hardware/ByteIdTest/SmbusDeviceId.HoldsOneByteBuiltOnlyExplicitly"
        "qor/Catalogue/ScalarRecords.EachChange/QorStatus_currentRngBytes"
        "qor/Starts/FlowOutStart.MarksTheAttributesFromTheStartOn/config7fffffff"
        "fuzz_strep_fuzz"
        "install_smoke")
    set(_failures "")
    foreach(_n IN LISTS _bad)
        hwqor_test_name_problem("${_n}" _why)
        if(_why STREQUAL "")
            string(APPEND _failures "  not refused: '${_n}'\n")
        endif()
    endforeach()
    foreach(_n IN LISTS _good)
        hwqor_test_name_problem("${_n}" _why)
        if(NOT _why STREQUAL "")
            string(APPEND _failures "  refused: '${_n}': ${_why}\n")
        endif()
    endforeach()
    if(_failures)
        message(FATAL_ERROR "check-test-names: the naming rule is wrong:\n${_failures}")
    endif()
    message(STATUS "check-test-names: the rule refuses the bad names and keeps the good ones")
    return()
endif()

foreach(_v CTEST_COMMAND BUILD_DIR WORK_DIR)
    if(NOT DEFINED ${_v} OR "${${_v}}" STREQUAL "")
        message(FATAL_ERROR "check-test-names: ${_v} not set")
    endif()
endforeach()

# ctest writes Testing/Temporary/LastTest.log even with -N, and would spoil the log of the
# ctest running this check; so it lists the tests from a copy of the CTestTestfile.cmake
# tree (they include the discovered lists by absolute path).
file(REMOVE_RECURSE "${WORK_DIR}")
file(GLOB_RECURSE _testfiles RELATIVE "${BUILD_DIR}" "${BUILD_DIR}/*CTestTestfile.cmake")
foreach(_f IN LISTS _testfiles)
    if(_f MATCHES "^Testing/" OR NOT _f MATCHES "(^|/)CTestTestfile\\.cmake$")
        continue()
    endif()
    get_filename_component(_d "${WORK_DIR}/${_f}" DIRECTORY)
    file(COPY "${BUILD_DIR}/${_f}" DESTINATION "${_d}")
endforeach()
if(NOT EXISTS "${WORK_DIR}/CTestTestfile.cmake")
    message(FATAL_ERROR "check-test-names: no CTestTestfile.cmake in ${BUILD_DIR}")
endif()

execute_process(
    COMMAND "${CTEST_COMMAND}" -N
    WORKING_DIRECTORY "${WORK_DIR}"
    OUTPUT_VARIABLE _out
    ERROR_VARIABLE _err
    RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "check-test-names: ctest -N in ${BUILD_DIR} failed (${_rc}):\n${_out}\n${_err}")
endif()

# Lines look like "  Test  #12: kel/PtrTest.Copy". A ';' would split CMake's list, so it is
# swapped for a byte the rule refuses.
string(ASCII 1 _sub)
string(REPLACE ";" "${_sub}" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_seen "")
set(_problems "")
set(_count 0)
foreach(_line IN LISTS _lines)
    if(NOT _line MATCHES "^ *Test +#[0-9]+: (.*)$")
        continue()
    endif()
    set(_name "${CMAKE_MATCH_1}")
    math(EXPR _count "${_count} + 1")
    hwqor_test_name_problem("${_name}" _why)
    if(NOT _why STREQUAL "")
        string(APPEND _problems "  '${_name}': ${_why}\n")
    endif()
    list(APPEND _seen "${_name}")
endforeach()

set(_unique ${_seen})
list(REMOVE_DUPLICATES _unique)
list(LENGTH _seen _n_seen)
list(LENGTH _unique _n_unique)
if(NOT _n_seen EQUAL _n_unique)
    set(_dups ${_seen})
    foreach(_u IN LISTS _unique)
        list(FIND _dups "${_u}" _i)
        list(REMOVE_AT _dups ${_i})
    endforeach()
    list(REMOVE_DUPLICATES _dups)
    foreach(_d IN LISTS _dups)
        string(APPEND _problems "  '${_d}': given to more than one test\n")
    endforeach()
endif()

if(_problems)
    message(FATAL_ERROR "check-test-names: test names that break the naming rule "
        "(README, \"Test names\"):\n${_problems}")
endif()
if(_count EQUAL 0)
    message(FATAL_ERROR "check-test-names: ctest -N in ${BUILD_DIR} listed no tests:\n${_out}")
endif()
message(STATUS "check-test-names: every test name keeps the naming rule")
