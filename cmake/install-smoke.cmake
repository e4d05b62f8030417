# Run with cmake -P. Installs the build tree BUILD_DIR into a fresh prefix below WORK_DIR,
# checks the libraries' version and soname links and the package's version file, then
# configures, builds and runs the consumer project CONSUMER_DIR against it via
# find_package(HwQor), checks what find_package says when a version or a component is
# missing, and (if PKG_CONFIG is usable) compiles the consumer once more with the flags of
# `pkg-config --cflags --libs hwqor`. A mirror that calls nothing of libHwQor, linked with
# --as-needed each way the package is used (CMake, pkg-config, a bare link line with
# qor/HwQor included), must keep the library and follow a source process's chips. VERSION
# is the project's version; READELF, if set, is used to read the sonames.

foreach(_v BUILD_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX_COMPILER VERSION)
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

# needs_hwqor(<program> <YES|NO>): whether the program records libHwQor's soname.
function(needs_hwqor program want)
    if(NOT READELF)
        return()
    endif()
    run("${READELF}" -d "${program}")
    if(RUN_OUTPUT MATCHES "Shared library: \\[libHwQor\\.so\\.${_sore}\\]")
        set(_has YES)
    else()
        set(_has NO)
    endif()
    if(NOT _has STREQUAL want)
        message(FATAL_ERROR "install-smoke: ${program} needs libHwQor.so.${_soversion}: ${_has}, "
            "expected ${want}:\n${RUN_OUTPUT}")
    endif()
endfunction()

# mirror_source(<mirror> <what>): the mirror follows hwqor_source's chips over a Unix socket
# of their own. They run as `mirror | source`, so that the source ends when the mirror does;
# both must exit with 0 (the mirror once every chip's value is right on it, within 20 s),
# and the source's socket must be gone.
string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 _rand)
set(_tmp "$ENV{TMPDIR}")
if(NOT _tmp OR NOT IS_DIRECTORY "${_tmp}")
    set(_tmp /tmp)
endif()
set(_rundir "${_tmp}/hwqor-smoke-${_rand}")
function(mirror_source mirror what)
    file(MAKE_DIRECTORY "${_rundir}")
    set(_sock "${_rundir}/${what}/socket")
    message(STATUS "install-smoke: ${mirror} ${_sock} | hwqor_source ${_sock}")
    execute_process(COMMAND "${mirror}" "${_sock}" COMMAND "${_cbuild}/hwqor_source" "${_sock}"
        TIMEOUT 60 RESULTS_VARIABLE _rcs OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    set(_left NO)
    if(EXISTS "${_sock}")
        set(_left YES)
    endif()
    file(REMOVE_RECURSE "${_rundir}")
    if(NOT _rcs STREQUAL "0;0" OR _left)
        message(FATAL_ERROR "install-smoke: the mirror built ${what} did not follow the source "
            "(exit statuses ${_rcs}, socket left behind: ${_left}):\n${_out}")
    endif()
    message(STATUS "install-smoke: the mirror built ${what} says: ${_out}")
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
# Each library as lib<name>.so -> lib<name>.so.<soversion> -> lib<name>.so.<version>, the
# middle one being the soname that programs record: what a compatible release keeps, the
# major number or, while it is 0, major.minor (libKel.so.0.2).
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
set(_major "${CMAKE_MATCH_1}")
set(_minor "${CMAKE_MATCH_2}")
if(_major EQUAL 0)
    set(_soversion "${_major}.${_minor}")
else()
    set(_soversion "${_major}")
endif()
string(REPLACE "." "\\." _sore "${_soversion}")
file(GLOB _libdirs LIST_DIRECTORIES true "${_prefix}/lib*")
foreach(_lib Kel HwModel HwQor)
    set(_so "")
    foreach(_d IN LISTS _libdirs)
        if(EXISTS "${_d}/lib${_lib}.so")
            set(_so "${_d}/lib${_lib}.so")
        endif()
    endforeach()
    if(NOT _so)
        message(FATAL_ERROR "install-smoke: lib${_lib}.so not installed")
    endif()
    get_filename_component(_libdir "${_so}" DIRECTORY)
    set(_link "${_so}")
    foreach(_want "lib${_lib}.so.${_soversion}" "lib${_lib}.so.${VERSION}")
        if(NOT IS_SYMLINK "${_link}")
            message(FATAL_ERROR "install-smoke: ${_link} is not a link to ${_want}")
        endif()
        file(READ_SYMLINK "${_link}" _to)
        if(NOT _to STREQUAL _want)
            message(FATAL_ERROR "install-smoke: ${_link} links to '${_to}', not to ${_want}")
        endif()
        get_filename_component(_link "${_so}" DIRECTORY)
        set(_link "${_link}/${_want}")
    endforeach()
    if(IS_SYMLINK "${_link}" OR NOT EXISTS "${_link}")
        message(FATAL_ERROR "install-smoke: ${_link} is not the library file")
    endif()
    if(READELF)
        run("${READELF}" -d "${_link}")
        if(NOT RUN_OUTPUT MATCHES "Library soname: \\[lib${_lib}\\.so\\.${_sore}\\]")
            message(FATAL_ERROR "install-smoke: the soname of ${_link} is not lib${_lib}.so.${_soversion}:\n${RUN_OUTPUT}")
        endif()
    endif()
endforeach()

file(GLOB_RECURSE _cfgver "${_prefix}/*/HwQorConfigVersion.cmake")
if(NOT _cfgver)
    message(FATAL_ERROR "install-smoke: HwQorConfigVersion.cmake not installed")
endif()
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
run("${_cbuild}/hwqor_version")
message(STATUS "install-smoke: version check says: ${RUN_OUTPUT}")
if(NOT RUN_OUTPUT MATCHES "^hwqor version ${VERSION} ")
    message(FATAL_ERROR "install-smoke: the installed library is not version ${VERSION}: ${RUN_OUTPUT}")
endif()
# The consumer records the soname, so that a later compatible build can replace the library
# (the linker may leave out the libraries it calls nothing of directly, but none by a bare .so).
if(READELF)
    run("${READELF}" -d "${_cbuild}/hwqor_consumer")
    if(NOT RUN_OUTPUT MATCHES "Shared library: \\[libHwQor\\.so\\.${_sore}\\]")
        message(FATAL_ERROR "install-smoke: hwqor_consumer does not need libHwQor.so.${_soversion}:\n${RUN_OUTPUT}")
    endif()
    if(RUN_OUTPUT MATCHES "Shared library: \\[lib(Kel|HwModel|HwQor)\\.so\\]")
        message(FATAL_ERROR "install-smoke: hwqor_consumer needs lib${CMAKE_MATCH_1}.so without a version:\n${RUN_OUTPUT}")
    endif()
endif()

# A mirror built with CMake and --as-needed keeps libHwQor (the package compiles the
# reference of qor/Linked into it) and follows a source.
needs_hwqor("${_cbuild}/hwqor_mirror" YES)
mirror_source("${_cbuild}/hwqor_mirror" with-cmake)

# The header alone keeps the library: the same mirror with qor/HwQor included, on a bare
# link line without the package's flags. Without the header the linker drops the library,
# which shows that --as-needed is at work here.
set(ENV{LD_LIBRARY_PATH} "${_libdir}")
set(_bare -I${_prefix}/include -Wl,--as-needed -L${_libdir} -lHwQor -lHwModel -lKel)
run("${CXX_COMPILER}" -std=c++20 ${_flags} -include qor/HwQor "${CONSUMER_DIR}/mirror.cpp"
    -o "${WORK_DIR}/hwqor_mirror_header" ${_bare})
needs_hwqor("${WORK_DIR}/hwqor_mirror_header" YES)
mirror_source("${WORK_DIR}/hwqor_mirror_header" with-the-header)
run("${CXX_COMPILER}" -std=c++20 ${_flags} "${CONSUMER_DIR}/mirror.cpp"
    -o "${WORK_DIR}/hwqor_mirror_bare" ${_bare})
needs_hwqor("${WORK_DIR}/hwqor_mirror_bare" NO)

# 2b. find_package refusals name what is missing. Each probe is a project that asks for
# HwQor with PROBE_ARGS and must fail with WANT in its output.
set(_probe_src "${WORK_DIR}/probe")
file(WRITE "${_probe_src}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(hwqor_probe LANGUAGES CXX)
find_package(HwQor \${PROBE_ARGS} CONFIG REQUIRED)
")
# A prefix whose package lacks HwQorTargets.cmake, as an interrupted install leaves it.
set(_broken "${WORK_DIR}/broken-prefix")
get_filename_component(_cfgdir "${_cfgver}" DIRECTORY)
file(RELATIVE_PATH _cfgrel "${_prefix}" "${_cfgdir}")
file(COPY "${_cfgdir}/HwQorConfig.cmake" "${_cfgdir}/HwQorConfigVersion.cmake"
    DESTINATION "${_broken}/${_cfgrel}")
math(EXPR _next_major "${_major} + 1")
set(_probes
    "next-major|${_prefix}|${_next_major}.0|compatible with requested version \"${_next_major}.0\""
    "component|${_prefix}|${_soversion} COMPONENTS Kel NoSuchPart|has no component NoSuchPart"
    "targets|${_broken}|${_soversion}|lacks HwQorTargets.cmake")
# While the major number is 0, an older minor is another soname, refused as well.
if(_major EQUAL 0 AND _minor GREATER 0)
    math(EXPR _older_minor "${_minor} - 1")
    list(APPEND _probes
        "older-minor|${_prefix}|0.${_older_minor}|compatible with requested version \"0.${_older_minor}\"")
endif()
foreach(_probe IN LISTS _probes)
    string(REPLACE "|" ";" _probe "${_probe}")
    list(GET _probe 0 _what)
    list(GET _probe 1 _where)
    list(GET _probe 2 _asked)
    list(GET _probe 3 _want)
    string(REPLACE " " ";" _args "${_asked}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${_probe_src}" -B "${WORK_DIR}/probe-${_what}" -G "${GENERATOR}"
            "-DCMAKE_PREFIX_PATH=${_where}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            "-DPROBE_ARGS=${_args}"
        RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_out}")
    string(FIND "${_flat}" "${_want}" _pos)
    if(_rc EQUAL 0 OR _pos EQUAL -1)
        message(FATAL_ERROR "install-smoke: find_package(HwQor ${_asked}) with ${_where}: expected a "
            "failure saying '${_want}', got (${_rc}):\n${_out}")
    endif()
    message(STATUS "install-smoke: find_package(HwQor ${_asked}) refused: ${_want}")
endforeach()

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
    run("${PKG_CONFIG}" --modversion hwqor)
    string(STRIP "${RUN_OUTPUT}" _pcversion)
    if(NOT _pcversion STREQUAL VERSION)
        message(FATAL_ERROR "install-smoke: hwqor.pc says version '${_pcversion}', not ${VERSION}")
    endif()
    separate_arguments(_pcargs UNIX_COMMAND "${_pcflags}")
    run("${CXX_COMPILER}" -std=c++20 ${_flags} "${CONSUMER_DIR}/main.cpp"
        -o "${WORK_DIR}/hwqor_consumer_pc" ${_pcargs})
    run("${CXX_COMPILER}" -std=c++20 ${_flags} "${CONSUMER_DIR}/version.cpp"
        -o "${WORK_DIR}/hwqor_version_pc" ${_pcargs})
    run("${WORK_DIR}/hwqor_consumer_pc")
    run("${WORK_DIR}/hwqor_version_pc")
    run("${CXX_COMPILER}" -std=c++20 ${_flags} "${CONSUMER_DIR}/mirror.cpp"
        -o "${WORK_DIR}/hwqor_mirror_pc" -Wl,--as-needed ${_pcargs})
    needs_hwqor("${WORK_DIR}/hwqor_mirror_pc" YES)
    mirror_source("${WORK_DIR}/hwqor_mirror_pc" with-pkg-config)
else()
    message(STATUS "install-smoke: pkg-config not found - pkg-config check skipped")
endif()

message(STATUS "install-smoke: OK")
