# Run with cmake -P. Checks that every header (a file without an extension) below the folders
# DIRS of SOURCE_DIR, and each of the generated headers FILES, opens with the editor mode line
# "// -*- C++ -*-": without an extension, that line is what tells editors and tools that the
# file is C++.
#   cmake -DSOURCE_DIR=<repo> "-DDIRS=Kel;qor" "-DFILES=<build>/generated/Kel/Version"
#         -P check-mode-lines.cmake

set(_mode_line "// -*- C++ -*-")
set(_headers "")
foreach(_dir IN LISTS DIRS)
    file(GLOB_RECURSE _all LIST_DIRECTORIES false "${SOURCE_DIR}/${_dir}/*")
    foreach(_f IN LISTS _all)
        get_filename_component(_name "${_f}" NAME)
        # The rule of hwqor_public_headers (cmake/HwQorHelpers.cmake).
        if(_name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
            list(APPEND _headers "${_f}")
        endif()
    endforeach()
endforeach()
list(APPEND _headers ${FILES})
list(LENGTH _headers _count)
if(_count EQUAL 0)
    message(FATAL_ERROR "no headers found below ${SOURCE_DIR} (${DIRS})")
endif()

set(_missing "")
foreach(_h IN LISTS _headers)
    if(NOT EXISTS "${_h}")
        list(APPEND _missing "${_h} (no such file)")
        continue()
    endif()
    string(LENGTH "${_mode_line}\n" _length)
    file(READ "${_h}" _first LIMIT ${_length})
    if(NOT _first STREQUAL "${_mode_line}\n")
        file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_h}")
        list(APPEND _missing "${_rel}")
    endif()
endforeach()

if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "headers whose first line is not \"${_mode_line}\":\n  ${_text}")
endif()
message(STATUS "${_count} headers open with \"${_mode_line}\"")
