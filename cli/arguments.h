// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The paths named on the command line: a FOLDER found on its volume without listing the folders
// above it, or a FILE analysed on its own.

#include <memory>
#include <string>
#include <vector>

#include "engine/records.h"

namespace tessaly::cli {

struct Lookup {
    FolderNode* folder = nullptr;  // a FOLDER: the node to analyse
    // The nodes from below the volume's root down to that one, each the parent of the next, when
    // it is not a root itself. None is in its parent's list of subfolders: no folder above the
    // FOLDER is listed to find it.
    std::vector<std::unique_ptr<FolderNode>> chain;
    uint32_t blockSize = 0;            // the FOLDER's file system's
    std::unique_ptr<FileRecord> file;  // a FILE: its record, fragmented or not
    std::string error;                 // why neither: "does not exist", "Permission denied"
    bool unreadable = false;           // the error is one of reading (as du counts them)

    // The line for standard error: "cannot read 'PATH': REASON", as du says it, or "PATH: ERROR".
    [[nodiscard]] std::string Message(const std::string& argument) const;

    Lookup() = default;
    Lookup(Lookup&&) = default;
    Lookup& operator=(Lookup&&) = default;
    ~Lookup() {
        while (!chain.empty()) chain.pop_back();  // each node before its parent
    }
};

// Links in the argument itself are resolved (the user named them); nothing below it is ever
// followed. The folder or file must lie on a mount of a local disk file system: a root's own, or
// a bind mount or second mount of a disk, read as part of that disk's volume (VolumeRootOf).
// A folder that may be entered but not listed (mode 0711) on the way does not hide it.
Lookup LookUp(const std::string& argument);

}  // namespace tessaly::cli
