// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Which file system a descriptor is on, lasting across mounts and machines: what a saved scan is
// matched by.

#include <string>

namespace tessaly::platform {

// The file system's UUID ("0f6d1a1e-5b1f-…") where the kernel tells it to anyone who can open a
// file on it (FS_IOC_GETFSUUID, Linux 6.5 and later; ext4, xfs, btrfs and others), else "fsid:"
// and statfs's id in hex (derived from the UUID on ext4, xfs and btrfs, so the same file system
// gives the same id). Empty when neither answers.
std::string FileSystemUuid(int fd);

}  // namespace tessaly::platform
