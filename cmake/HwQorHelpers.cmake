# Helpers shared by the CMakeLists.txt files of this project.

# hwqor_public_headers(<out-var> <dir>)
# Lists the public headers below <dir>: every regular file whose name has no extension
# (no dot at all), so no .cpp, no CMakeLists.txt, no README.md, no dot-files.
# Paths are absolute.
function(hwqor_public_headers out dir)
    file(GLOB_RECURSE _all CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    set(_hdrs "")
    foreach(_f IN LISTS _all)
        get_filename_component(_name "${_f}" NAME)
        if(_name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
            list(APPEND _hdrs "${_f}")
        endif()
    endforeach()
    list(SORT _hdrs)
    set(${out} "${_hdrs}" PARENT_SCOPE)
endfunction()

# hwqor_install_headers(<dir>)
# Installs the public headers of <dir> (a direct child of the repo root) to
# <prefix>/include/<dir>/..., keeping sub-folders.
function(hwqor_install_headers dir)
    hwqor_public_headers(_hdrs "${dir}")
    foreach(_h IN LISTS _hdrs)
        file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_h}")
        get_filename_component(_reldir "${_rel}" DIRECTORY)
        install(FILES "${_h}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${_reldir}")
    endforeach()
endfunction()

# hwqor_add_library(<name> [LINK_PUBLIC targets...] [LINK_PRIVATE libs...])
# Builds shared library <name> from every *.cpp below the current source dir.
# Skipped (with a status message) while the folder has no .cpp yet or a public
# dependency target does not exist yet.
function(hwqor_add_library name)
    cmake_parse_arguments(ARG "" "" "LINK_PUBLIC;LINK_PRIVATE" ${ARGN})

    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    if(NOT _srcs)
        message(STATUS "HwQor: no .cpp in ${CMAKE_CURRENT_SOURCE_DIR} yet - library ${name} skipped")
        return()
    endif()
    foreach(_dep IN LISTS ARG_LINK_PUBLIC)
        if(NOT TARGET ${_dep})
            message(STATUS "HwQor: ${name} needs ${_dep}, which is not built yet - ${name} skipped")
            return()
        endif()
    endforeach()

    hwqor_public_headers(_hdrs "${CMAKE_CURRENT_SOURCE_DIR}")

    add_library(${name} SHARED ${_srcs} ${_hdrs})
    add_library(HwQor::${name} ALIAS ${name})
    # Extensionless headers are listed for IDEs only; make sure nothing tries to compile them.
    set_source_files_properties(${_hdrs} PROPERTIES HEADER_FILE_ONLY ON)

    target_include_directories(${name} PUBLIC
        "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>"
        "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    target_compile_features(${name} PUBLIC cxx_std_20)
    target_link_libraries(${name} PUBLIC ${ARG_LINK_PUBLIC} PRIVATE ${ARG_LINK_PRIVATE})
    # One version for the project; the soname carries HWQOR_SOVERSION (libKel.so.0.2), which
    # changes when the libraries stop being compatible with programs built against them.
    set_target_properties(${name} PROPERTIES
        EXPORT_NAME ${name}
        OUTPUT_NAME ${name}
        VERSION "${PROJECT_VERSION}"
        SOVERSION "${HWQOR_SOVERSION}"
        INSTALL_RPATH "$ORIGIN")

    install(TARGETS ${name}
        EXPORT HwQorTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    hwqor_install_headers("${CMAKE_CURRENT_SOURCE_DIR}")

    set_property(GLOBAL APPEND PROPERTY HWQOR_EXPORTED_TARGETS ${name})

    hwqor_header_check(${name} "${_hdrs}")
endfunction()

# hwqor_header_check(<library> <headers>)
# With HWQOR_HEADER_CHECK, compiles each header on its own (twice, for its include guard)
# against <library>.
function(hwqor_header_check name hdrs)
    if(HWQOR_HEADER_CHECK AND hdrs)
        set(_checks "")
        foreach(_h IN LISTS hdrs)
            file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_h}")
            string(MAKE_C_IDENTIFIER "${_rel}" _id)
            set(_cpp "${CMAKE_CURRENT_BINARY_DIR}/header_check/${_id}.cpp")
            file(CONFIGURE OUTPUT "${_cpp}" CONTENT "#include <${_rel}>\n#include <${_rel}>\n")
            list(APPEND _checks "${_cpp}")
        endforeach()
        add_library(${name}_header_check OBJECT ${_checks})
        target_link_libraries(${name}_header_check PRIVATE ${name})
    endif()
endfunction()

# hwqor_add_version_header(<library>)
# Generates the header Kel/Version (from cmake/Version.in: the project's version) and its
# source (cmake/Version.cpp.in: what the loaded library reports) into the build tree, adds
# both to <library> and installs the header with the others.
function(hwqor_add_version_header lib)
    if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "HwQor: the project version '${PROJECT_VERSION}' is not <major>.<minor>.<patch>")
    endif()
    set(_dir "${PROJECT_BINARY_DIR}/generated")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/Version.in" "${_dir}/Kel/Version" @ONLY)
    configure_file("${PROJECT_SOURCE_DIR}/cmake/Version.cpp.in" "${_dir}/Kel/Version.cpp" @ONLY)
    set_source_files_properties("${_dir}/Kel/Version" TARGET_DIRECTORY ${lib}
        PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${lib} PRIVATE "${_dir}/Kel/Version.cpp" "${_dir}/Kel/Version")
    target_include_directories(${lib} PUBLIC "$<BUILD_INTERFACE:${_dir}>")
    install(FILES "${_dir}/Kel/Version" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Kel")
    if(TARGET ${lib}_header_check)
        set(_cpp "${CMAKE_CURRENT_BINARY_DIR}/header_check/Kel_Version_generated.cpp")
        file(CONFIGURE OUTPUT "${_cpp}" CONTENT "#include <Kel/Version>\n#include <Kel/Version>\n")
        target_sources(${lib}_header_check PRIVATE "${_cpp}")
    endif()
endfunction()
