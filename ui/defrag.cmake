# SPDX-License-Identifier: GPL-2.0-or-later
# The Defrag commands' work, added to the views' library.
target_sources(tessaly_ui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/defrag_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/defrag_progress_dialog.cpp
)
