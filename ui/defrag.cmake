# SPDX-License-Identifier: GPL-2.0-or-later
# The Defrag commands' work, added to the views' library.
target_sources(tessaly_ui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/defrag_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/defrag_progress_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/elevated_defrag.cpp
)
# What "Defragment as Administrator..." runs through pkexec: the installed program, as the polkit
# policy names it.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/elevated_defrag.cpp PROPERTIES
    COMPILE_DEFINITIONS "TESSALY_DEFRAG_INSTALLED=\"${TESSALY_DEFRAG_PATH}\"")
