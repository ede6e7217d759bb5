# SPDX-License-Identifier: GPL-2.0-or-later
# tessaly_gzip(<target> <output variable> <file>...)
# Compresses each file at build time as Debian wants documentation and man pages (gzip -9n: best
# compression, no name or time stamp, so the output depends on the input alone), and sets the
# variable to the <file>.gz paths, for install(FILES). Relative files are taken from the current
# source folder.
find_program(TESSALY_GZIP gzip REQUIRED)

function(tessaly_gzip target out_var)
    set(outputs)
    foreach(file IN LISTS ARGN)
        get_filename_component(name ${file} NAME)
        get_filename_component(input ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        set(output ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.gz)
        add_custom_command(
            OUTPUT ${output}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gz
            COMMAND ${CMAKE_COMMAND} -E copy ${input} ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}
            COMMAND ${TESSALY_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}
            DEPENDS ${input}
            VERBATIM
        )
        list(APPEND outputs ${output})
    endforeach()
    add_custom_target(${target} ALL DEPENDS ${outputs})
    set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
