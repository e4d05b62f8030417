# Run with cmake -P. Installs the build tree BUILD_DIR into a fresh prefix below WORK_DIR,
# then configures, builds and runs the consumer project CONSUMER_DIR against it via
# find_package(HwQor), and (if PKG_CONFIG is usable) compiles it once more with the flags
# of `pkg-config --cflags --libs hwqor`.

foreach(_v BUILD_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX_COMPILER)
    if(NOT DEFINED ${_v} OR "${${_v}}" STREQUAL "")
        message(FATAL_ERROR "install-smoke: ${_v} not set")
    endif()
endforeach()

set(_prefix "${WORK_DIR}/prefix")
set(_cbuild "${WORK_DIR}/consumer-build")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
    string(JOIN " " _pretty ${ARGN})
    message(STATUS "install-smoke: ${_pretty}")
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "install-smoke: command failed (${_rc}):\n${_pretty}\n${_out}")
    endif()
    set(RUN_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

# 1. install
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${_prefix}")

file(GLOB_RECURSE _cfg "${_prefix}/*/HwQorConfig.cmake")
if(NOT _cfg)
    message(FATAL_ERROR "install-smoke: HwQorConfig.cmake not installed")
endif()
foreach(_f include/Kel include/hardware include/qor)
    if(NOT IS_DIRECTORY "${_prefix}/${_f}")
        message(FATAL_ERROR "install-smoke: ${_f} not installed")
    endif()
endforeach()
file(GLOB_RECURSE _stray
    "${_prefix}/include/*.cpp" "${_prefix}/include/*CMakeLists.txt" "${_prefix}/include/*.txt")
if(_stray)
    message(FATAL_ERROR "install-smoke: non-header files installed: ${_stray}")
endif()
foreach(_lib Kel HwModel HwQor)
    file(GLOB_RECURSE _so "${_prefix}/lib*/lib${_lib}.so")
    if(NOT _so)
        message(FATAL_ERROR "install-smoke: lib${_lib}.so not installed")
    endif()
endforeach()
if(HAVE_QORCTL AND NOT EXISTS "${_prefix}/bin/qorctl")
    message(FATAL_ERROR "install-smoke: qorctl not installed to bin/")
endif()

# 2. find_package consumer
separate_arguments(_flags UNIX_COMMAND "${CONSUMER_FLAGS}")
string(JOIN " " _flagstr ${_flags})
run("${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${_cbuild}" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${_prefix}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${_flagstr}"
    "-DCMAKE_EXE_LINKER_FLAGS=${_flagstr}"
    "-DCMAKE_BUILD_TYPE=Debug")
run("${CMAKE_COMMAND}" --build "${_cbuild}")
run("${_cbuild}/hwqor_consumer")
message(STATUS "install-smoke: consumer says: ${RUN_OUTPUT}")

# 3. pkg-config
if(PKG_CONFIG AND EXISTS "${PKG_CONFIG}")
    file(GLOB_RECURSE _pc "${_prefix}/*/pkgconfig/hwqor.pc")
    if(NOT _pc)
        message(FATAL_ERROR "install-smoke: hwqor.pc not installed")
    endif()
    get_filename_component(_pcdir "${_pc}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${_pcdir}")
    run("${PKG_CONFIG}" --cflags --libs hwqor)
    string(STRIP "${RUN_OUTPUT}" _pcflags)
    message(STATUS "install-smoke: pkg-config --cflags --libs hwqor: ${_pcflags}")
    foreach(_want "-I${_prefix}/include" "-lHwQor" "-lHwModel" "-lKel")
        string(FIND " ${_pcflags} " " ${_want} " _pos)
        if(_pos EQUAL -1)
            message(FATAL_ERROR "install-smoke: '${_want}' missing from pkg-config output '${_pcflags}'")
        endif()
    endforeach()
    separate_arguments(_pcargs UNIX_COMMAND "${_pcflags}")
    run("${CXX_COMPILER}" -std=c++20 ${_flags} "${CONSUMER_DIR}/main.cpp"
        -o "${WORK_DIR}/hwqor_consumer_pc" ${_pcargs})
    get_filename_component(_libdir "${_pc}" DIRECTORY)
    get_filename_component(_libdir "${_libdir}" DIRECTORY)
    set(ENV{LD_LIBRARY_PATH} "${_libdir}")
    run("${WORK_DIR}/hwqor_consumer_pc")
else()
    message(STATUS "install-smoke: pkg-config not found - pkg-config check skipped")
endif()

message(STATUS "install-smoke: OK")
