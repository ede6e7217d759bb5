// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a volume's data lies on a rotational disk, from sysfs: on flash a file in pieces reads
// about as fast as one in a piece, and every rewrite costs the device some of its life.

#include <dirent.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/defrag.h"

namespace tessaly::platform {

std::optional<bool> RotationalAt(const std::string& blockFolder) {
    // A partition has no queue of its own: its disk's, one folder up.
    struct stat partition {};
    const bool isPartition = stat((blockFolder + "/partition").c_str(), &partition) == 0;
    std::ifstream file(blockFolder + (isPartition ? "/../queue/rotational" : "/queue/rotational"));
    int value = -1;
    if (!(file >> value) || (value != 0 && value != 1)) return std::nullopt;
    return value == 1;
}

std::optional<bool> VolumeIsRotational(int fd, const std::string& sysfs) {
    std::vector<std::string> folders;
    // btrfs gives its files an anonymous device number; its devices are listed by its fsid.
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0) {
        char uuid[40];
        const unsigned char* u = info.fsid;
        std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                      u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
        if (DIR* dir = opendir((sysfs + "/fs/btrfs/" + uuid + "/devices").c_str())) {
            while (const dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') folders.push_back(sysfs + "/class/block/" + entry->d_name);
            }
            closedir(dir);
        }
    } else {
        struct stat status {};
        if (fstat(fd, &status) != 0) return std::nullopt;
        folders.push_back(sysfs + "/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                          std::to_string(minor(status.st_dev)));
    }
    // Any device that is not rotational holds some of the data: the note is due.
    std::optional<bool> rotational;
    for (const std::string& folder : folders) {
        const std::optional<bool> one = RotationalAt(folder);
        if (!one) continue;
        if (!*one) return false;
        rotational = true;
    }
    return rotational;
}

}  // namespace tessaly::platform
