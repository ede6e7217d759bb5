// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/block_device.h"
#include "platform/sysfs_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tessaly::platform {

namespace {

// A loop device over a file on another loop device, and so on: deeper than this is a loop.
constexpr int kMaxDepth = 16;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// sysfs's "dev" file: "major:minor".
bool ParseDev(const std::string& text, dev_t& device) {
    unsigned major_ = 0, minor_ = 0;
    // An empty or malformed line fails here with device left as it was, so callers skip the entry
    // instead of walking to device 0:0.
    if (std::sscanf(text.c_str(), "%u:%u", &major_, &minor_) != 2) return false;
    device = makedev(major_, minor_);
    return true;
}

// Sorted, because readdir promises no order and the stack should list devices alike on each run. A
// directory that cannot be opened gives an empty list, which Walk takes to mean no slaves.
std::vector<std::string> Children(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Anything but an exact "1" or "0", a missing file included, gives -1. KindOfDisk then goes by
// name or path alone, and NonRotational does not count such a disk as non-rotational.
int Rotational(const std::string& deviceDir) {
    const std::string value = ReadFirstLine(deviceDir + "/queue/rotational");
    if (value == "1") return 1;
    if (value == "0") return 0;
    return -1;
}

// The order of the tests decides: name and path come before the queue's flag. A disk "sdb" with
// "/usb" in its path and rotational 0 is Flash, not SataSsd. deviceDir has to be the resolved
// path, since the link under /dev/block names no bus.
DeviceKind KindOfDisk(const std::string& deviceDir, const std::string& name, int rotational) {
    if (StartsWith(name, "nvme") || deviceDir.find("/nvme/") != std::string::npos) return DeviceKind::Nvme;
    if (StartsWith(name, "mmcblk")) return DeviceKind::Flash;
    // Memory, not a disk: no piece costs anything worth a model.
    if (StartsWith(name, "zram") || StartsWith(name, "ram") || StartsWith(name, "pmem")) return DeviceKind::Unknown;
    if (deviceDir.find("/usb") != std::string::npos) {
        // A USB disk drive says rotational and not removable; sticks say removable, and many
        // bridges say rotational for flash all the same.
        if (rotational == 1 && ReadFirstLine(deviceDir + "/removable") != "1") return DeviceKind::RotationalDisk;
        return DeviceKind::Flash;
    }
    if (rotational == 1) return DeviceKind::RotationalDisk;
    if (rotational == 0) return DeviceKind::SataSsd;
    return DeviceKind::Unknown;
}

// A deleted backing file keeps its path with this after it.
std::string BackingPath(std::string text) {
    constexpr std::string_view kDeleted = " (deleted)";
    // With "/a/disk.img (deleted)", 21 characters, the last 10 match and 11 remain. A text that is
    // nothing but the suffix is kept.
    if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        text.resize(text.size() - kDeleted.size());
    return text;
}

// Takes st_dev, the file system that holds the file, not st_rdev, which describes a device node
// itself.
bool StatDevice(const std::string& path, dev_t& device) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return false;
    device = status.st_dev;
    return true;
}

std::vector<dev_t> BtrfsMembers(int fd, const std::string& sysRoot) {
    std::vector<dev_t> members;
    const std::string devices = BtrfsDevicesDir(fd, sysRoot);
    if (devices.empty()) return members;
    for (const std::string& name : Children(devices)) {
        dev_t device = 0;
        if (ParseDev(ReadFirstLine(devices + "/" + name + "/dev"), device)) members.push_back(device);
    }
    return members;
}

// Goes down the layers depth first and gathers them in one DeviceStack. seen_ and stack_ last as
// long as the object, so several Walk calls on one Walker add to the same result and a disk that
// they share is listed once. The DeviceLookup is held by reference and must outlive the walker.
class Walker {
public:
    explicit Walker(const DeviceLookup& lookup) : lookup_(lookup) {}

    void Walk(dev_t device, int depth) {
        // The volume's own device has depth 0, so at most 17 levels are entered; a longer chain is
        // cut without an error.
        if (depth > kMaxDepth) return;
        if (std::find(seen_.begin(), seen_.end(), device) != seen_.end()) return;
        // Marked before going down, so that a cycle ends at its second visit.
        seen_.push_back(device);
        // The entry under /dev/block is a symbolic link. Resolved, it ends in the device's name,
        // and for a partition the parent directory is its disk's; the ".." steps below depend on
        // that. A number unknown to sysfs adds nothing, which DevicesOfVolume takes as its cue to
        // try btrfs.
        const std::string dir = RealPath(lookup_.sysRoot + "/dev/block/" + std::to_string(major(device)) + ":" +
                                         std::to_string(minor(device)));
        if (dir.empty()) return;
        BlockDevice entry;
        entry.name = dir.substr(dir.rfind('/') + 1);
        entry.number = device;
        const bool partition = Exists(dir + "/partition");
        // A partition has no queue of its own: its disk's holds.
        entry.rotational = Rotational(partition ? dir + "/.." : dir);
        // An index stays valid when the vector grows, as a reference would not. The entry is
        // stored before the descent, which puts each layer ahead of what lies under it.
        const size_t index = stack_.devices.size();
        stack_.devices.push_back(entry);

        if (partition) {
            dev_t disk = 0;
            if (ParseDev(ReadFirstLine(dir + "/../dev"), disk)) Walk(disk, depth + 1);
            return;
        }
        const std::vector<std::string> slaves = Children(dir + "/slaves");
        // A device with slaves is only a layer: it stays out of disks and keeps the kind Unknown.
        // With an empty slaves directory it goes on to the tests below.
        if (!slaves.empty()) {
            for (const std::string& slave : slaves) {
                dev_t under = 0;
                if (ParseDev(ReadFirstLine(dir + "/slaves/" + slave + "/dev"), under)) Walk(under, depth + 1);
            }
            return;
        }
        if (StartsWith(entry.name, "loop")) {
            const std::string backing = BackingPath(ReadFirstLine(dir + "/loop/backing_file"));
            dev_t under = 0;
            // The two arms differ in type, so the result is a temporary std::function; the const
            // reference keeps it alive until the block ends.
            const auto& deviceOf = lookup_.deviceOfFile ? lookup_.deviceOfFile : StatDevice;
            // A loop device is no disk: what it costs is what the device under its file costs.
            if (!backing.empty() && deviceOf(backing, under)) Walk(under, depth + 1);
            return;
        }
        // The kind is set on the stored entry first and then copied, so that devices and disks
        // agree.
        BlockDevice& disk = stack_.devices[index];
        disk.kind = KindOfDisk(dir, disk.name, disk.rotational);
        stack_.disks.push_back(disk);
        // Relies on the order of DeviceKind's values: SataSsd with RotationalDisk gives
        // RotationalDisk, and Unknown, the lowest, never hides a known kind.
        stack_.kind = std::max(stack_.kind, disk.kind);
    }

    // Moves the result out, so call it last and once.
    DeviceStack Take() { return std::move(stack_); }

private:
    const DeviceLookup& lookup_;
    DeviceStack stack_;
    std::vector<dev_t> seen_;
};

}  // namespace

// A file that cannot be read gives an empty string, the same as an empty first line. getline drops
// the newline, so values compare directly with "1" or "0".
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Empty when the ioctl fails, as it does off btrfs. The 16 bytes of the fsid make 32 hex digits,
// which with 4 hyphens and the final zero fill the 37 characters exactly.
std::string BtrfsDevicesDir(int fd, const std::string& sysRoot) {
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return {};
    char uuid[37];
    const unsigned char* u = info.fsid;
    std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return sysRoot + "/fs/btrfs/" + uuid + "/devices";
}

const char* DeviceKindName(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Nvme:
            return "nvme";
        case DeviceKind::SataSsd:
            return "ssd";
        case DeviceKind::Flash:
            return "flash";
        case DeviceKind::RotationalDisk:
            return "rotational";
        case DeviceKind::Unknown:
            break;
    }
    return "unknown";
}

bool DeviceStack::NonRotational() const {
    // all_of holds for an empty list, hence the first test. A disk at -1 makes the answer false.
    return !disks.empty() &&
           std::all_of(disks.begin(), disks.end(), [](const BlockDevice& disk) { return disk.rotational == 0; });
}

DeviceStack DevicesUnder(dev_t device, const DeviceLookup& lookup) {
    Walker walker(lookup);
    walker.Walk(device, 0);
    return walker.Take();
}

DeviceStack DevicesOfVolume(int fd, const DeviceLookup& lookup) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return {};
    DeviceStack stack = DevicesUnder(status.st_dev, lookup);
    // Tests devices, not disks: a known device whose layers lead to no disk is still the answer.
    if (!stack.devices.empty()) return stack;
    // btrfs gives each subvolume an anonymous device number, which sysfs does not know.
    const std::vector<dev_t> members = lookup.btrfsMembers ? lookup.btrfsMembers(fd) : BtrfsMembers(fd, lookup.sysRoot);
    // One walker for all members, so that two members on partitions of the same disk count that
    // disk once.
    Walker walker(lookup);
    for (dev_t member : members) walker.Walk(member, 0);
    return walker.Take();
}

}  // namespace tessaly::platform
