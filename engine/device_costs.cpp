// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/device_costs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/filesystems.h"
#include "platform/read_probe.h"
#include "platform/space_map.h"

namespace tessaly {

namespace {

platform::DeviceKind KindNamed(const std::string& name) {
    using platform::DeviceKind;
    for (DeviceKind kind : {DeviceKind::Nvme, DeviceKind::SataSsd, DeviceKind::Flash, DeviceKind::RotationalDisk}) {
        if (name == platform::DeviceKindName(kind)) return kind;
    }
    return DeviceKind::Unknown;
}

// Makes each folder of the path that is missing, for the owner only to write.
void MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

}  // namespace

DeviceCostCache::DeviceCostCache(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    std::ifstream in(path_);
    std::string line;
    // "KEY-NAME MAJOR:MINOR KIND SECONDS-PER-PIECE BYTES-PER-SECOND"; a line that is not is skipped.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, number, kind;
        DeviceCost cost;
        if (!(words >> name >> number >> kind >> cost.secondsPerPiece >> cost.bytesPerSecond)) continue;
        if (!(cost.secondsPerPiece >= 0 && cost.secondsPerPiece < 1 && cost.bytesPerSecond > 0)) continue;
        cost.kind = KindNamed(kind);
        cost.measured = true;
        entries_[name + " " + number] = cost;
    }
}

std::string DeviceCostCache::DefaultPath() {
    if (geteuid() == 0) return "/var/cache/tessaly/devices";
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/tessaly/devices";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home) + "/.cache/tessaly/devices";
    return {};
}

std::optional<DeviceCost> DeviceCostCache::Find(const std::string& key) const {
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

bool DeviceCostCache::Store(const std::string& key, const DeviceCost& cost) {
    entries_[key] = cost;
    if (path_.empty()) return false;
    MakeFolders(path_);
    const std::string temporary = path_ + ".new";
    // O_EXCL | O_NOFOLLOW: never write through a link someone left at the new file's name.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string text;
    char line[160];
    for (const auto& [name, figures] : entries_) {
        std::snprintf(line, sizeof line, "%s %s %.9g %.9g\n", name.c_str(), platform::DeviceKindName(figures.kind),
                      figures.secondsPerPiece, figures.bytesPerSecond);
        text += line;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

namespace {
std::string KeyOf(const platform::BlockDevice& device) {
    return device.name + " " + std::to_string(major(device.number)) + ":" + std::to_string(minor(device.number));
}
bool IsLoop(const platform::BlockDevice& device) { return device.name.rfind("loop", 0) == 0; }
}  // namespace

std::string DeviceKey(const platform::DeviceStack& stack) {
    if (stack.devices.empty()) return {};
    if (!IsLoop(stack.devices.front())) return KeyOf(stack.devices.front());
    for (const platform::BlockDevice& disk : stack.disks) {
        if (disk.kind == stack.kind) return KeyOf(disk);
    }
    return {};
}

namespace {

// Probes what fd opened, where it is the device named by key or a large file on the volume.
std::optional<platform::ReadProbe> Probe(int fd, const std::string& key, dev_t volume) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return std::nullopt;
    if (S_ISBLK(status.st_mode)) {
        // The node must be the device sysfs named, not another that took its name.
        const std::string number = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
        if (number != key.substr(key.find(' ') + 1)) return std::nullopt;
    } else if (!S_ISREG(status.st_mode) || status.st_dev != volume || status.st_size < kProbeFileBytes) {
        return std::nullopt;
    }
    const platform::ReadProbe measured = platform::ProbeReads(fd, platform::ProbeableBytes(fd));
    if (measured.error != 0 || measured.bytesPerSecond <= 0) return std::nullopt;
    return measured;
}

}  // namespace

CostModel CostModelOf(int fd, DeviceCostCache* cache, bool probe, const std::string& probeFile) {
    CostModel model;
    if (const platform::FileSystem* fs = platform::FileSystemOf(fd)) model.fsType = fs->name;
    struct statvfs info {};
    if (fstatvfs(fd, &info) == 0 && info.f_bsize != 0) model.blockSize = static_cast<uint32_t>(info.f_bsize);
    if (model.fsType == "xfs") model.groupBytes = platform::XfsGroupBlocks(fd) * model.blockSize;
    const platform::DeviceStack stack = platform::DevicesOfVolume(fd);
    model.device = TypicalCost(stack.kind);
    const std::string key = DeviceKey(stack);
    if (key.empty() || !cache) return model;
    if (auto known = cache->Find(key)) {
        model.device = *known;
        model.device.kind = stack.kind;
        return model;
    }
    if (!probe) return model;
    struct stat volume {};
    if (fstat(fd, &volume) != 0) return model;
    // The keyed device measures every layer under it; without the right to open it (a
    // container's device rules), a large file on the volume does, unless a loop device lies
    // between them, whose figures are its backing file's page cache's as much as the disk's.
    const bool loop = IsLoop(stack.devices.front());
    std::optional<platform::ReadProbe> measured;
    for (const std::string& path : {"/dev/" + key.substr(0, key.find(' ')), loop ? std::string() : probeFile}) {
        if (path.empty()) continue;
        const int target = platform::OpenForProbe(path.c_str());
        if (target < 0) continue;
        measured = Probe(target, key, volume.st_dev);
        close(target);
        if (measured) break;
    }
    if (!measured) return model;
    model.device = DeviceCost{measured->secondsPerAccess, measured->bytesPerSecond, stack.kind, true};
    cache->Store(key, model.device);
    return model;
}

}  // namespace tessaly
