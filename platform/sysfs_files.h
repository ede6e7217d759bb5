// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Small readers of sysfs that the mount list and the device stack share.

#include <string>

namespace tessaly::platform {

// The first line of a file, without its newline; empty where it cannot be read.
[[nodiscard]] std::string ReadFirstLine(const std::string& path);
// The path with every link resolved; empty where it leads nowhere.
[[nodiscard]] std::string RealPath(const std::string& path);
// sysfs's folder of the member devices of the btrfs that fd lives on (BTRFS_IOC_FS_INFO's fsid);
// empty where fd is on no btrfs.
[[nodiscard]] std::string BtrfsDevicesDir(int fd, const std::string& sysRoot);

}  // namespace tessaly::platform
