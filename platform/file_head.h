// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The first bytes of a file and what its inode says of copy-on-write: what tells a file's nature.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tessaly::platform {

struct FileHead {
    unsigned char bytes[16] = {};
    size_t length = 0;           // of bytes read: fewer for a short file, 0 for a folder
    bool noCopyOnWrite = false;  // the C attribute (FS_NOCOW_FL)
    dev_t device = 0;            // st_dev
    int error = 0;               // 0, or why it could not be opened
};

// Opens path as a regular file (no link followed, never a FIFO or a device) or, for a folder, as
// a folder, reads up to 16 bytes without touching its access time where the right allows, and
// asks its attributes. Never writes.
[[nodiscard]] FileHead ReadFileHead(const std::string& path, bool folder);

}  // namespace tessaly::platform
