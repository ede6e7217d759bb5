// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A mounted test file system with its own model (a root FolderNode) and volume descriptor, and
// the facts of a file that defragmentation must keep.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/defrag.h"
#include "engine/extents.h"
#include "engine/records.h"
#include "support/loopfs.h"

namespace tessaly {

struct TestVolume {
    std::unique_ptr<testing::LoopFs> fs;
    int fd = -1;  // the volume descriptor, as the registry keeps one per mount
    std::unique_ptr<FolderNode> root;

    static std::unique_ptr<TestVolume> Make(const std::string& type, uint64_t sizeMiB) {
        auto volume = std::make_unique<TestVolume>();
        // mkfs.xfs refuses file systems below 300 MiB.
        volume->fs = testing::LoopFs::Make(type, type == "xfs" ? std::max<uint64_t>(sizeMiB, 320) : sizeMiB);
        if (!volume->fs) return nullptr;
        volume->fd = open(volume->fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        volume->root = std::make_unique<FolderNode>(type, volume->fs->root(), nullptr);
        return volume;
    }
    ~TestVolume() {
        root.reset();
        if (fd >= 0) close(fd);
    }

    [[nodiscard]] std::string path(const std::string& relative) const { return fs->path(relative); }
    [[nodiscard]] DefragJob::VolumeLookup Lookup() const {
        int handle = fd;
        return [handle](const FolderNode*) { return VolumeInfo{handle, false}; };
    }
    // A second, independent model of the same disk: what a fresh analysis would see.
    [[nodiscard]] std::unique_ptr<FolderNode> FreshModel() const {
        return std::make_unique<FolderNode>(fs->type(), fs->root(), nullptr);
    }

    // Analyses the folder and defragments every record it finds there.
    DefragSummary DefragRecords(FolderNode* folder) {
        folder->ScanFiles(true);
        std::vector<FileRecord*> records;
        for (const auto& record : folder->GetFiles()) records.push_back(record.get());
        DefragJob job(TargetsOfRecords(records), {}, Lookup());
        std::atomic<bool> cancel{false};
        return job.Run(cancel);
    }
};

inline std::vector<FileRecord*> RecordsOf(const FolderNode& folder) {
    std::vector<FileRecord*> records;
    for (const auto& record : folder.GetFiles()) records.push_back(record.get());
    return records;
}

inline std::string ReadAll(const std::string& path) {
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    close(fd);
    return data;
}

// What a file is to its users: bytes, inode, names, owner, mode, attributes, modification and
// change times.
struct FileFacts {
    uint64_t hash = 0;  // FNV-1a of the contents
    uint64_t size = 0;
    uint64_t inode = 0;
    uint64_t links = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    int64_t mtimeSec = 0;
    long mtimeNsec = 0;
    int64_t ctimeSec = 0;
    long ctimeNsec = 0;
    std::string xattr;

    static FileFacts Of(const std::string& path) {
        FileFacts facts;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return facts;
        facts.size = static_cast<uint64_t>(st.st_size);
        facts.inode = st.st_ino;
        facts.links = st.st_nlink;
        facts.uid = st.st_uid;
        facts.gid = st.st_gid;
        facts.mode = st.st_mode;
        facts.mtimeSec = st.st_mtim.tv_sec;
        facts.mtimeNsec = st.st_mtim.tv_nsec;
        facts.ctimeSec = st.st_ctim.tv_sec;
        facts.ctimeNsec = st.st_ctim.tv_nsec;
        facts.hash = 1469598103934665603ull;
        for (unsigned char c : ReadAll(path)) facts.hash = (facts.hash ^ c) * 1099511628211ull;
        char value[256];
        ssize_t n = getxattr(path.c_str(), "user.tessaly", value, sizeof value);
        if (n > 0) facts.xattr.assign(value, static_cast<size_t>(n));
        return facts;
    }
    bool operator==(const FileFacts&) const = default;
    friend void PrintTo(const FileFacts& f, std::ostream* os) {
        *os << "{hash " << f.hash << ", size " << f.size << ", inode " << f.inode << ", links " << f.links << ", owner "
            << f.uid << ":" << f.gid << ", mode " << std::oct << f.mode << std::dec << ", mtime " << f.mtimeSec << "."
            << f.mtimeNsec << ", ctime " << f.ctimeSec << "." << f.ctimeNsec << ", xattr '" << f.xattr << "'}";
    }
};

inline void SetOldMtime(const std::string& path) {
    const timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A folder's modification and change times, which any name made in it, even for a moment, moves.
inline std::vector<int64_t> FolderTimes(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return {};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Where the file's clusters lie: equal maps mean no block of it moved.
inline std::vector<std::pair<int64_t, uint64_t>> PhysicalMap(const std::string& path) {
    uint64_t fragments = 0, total = 0, allocated = 0;
    ExtentList extents;
    QueryFileExtents(path, fragments, total, allocated, extents);
    std::vector<std::pair<int64_t, uint64_t>> map;
    for (const Extent& e : extents) map.emplace_back(e.lcn, e.clusterCount);
    return map;
}

inline std::string AppendRecord(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "appended record %08d ........................\n", i);
    return text;
}

// Takes the free space of the file system down to about `leave` bytes with one preallocated file.
inline void FillLeaving(TestVolume& volume, uint64_t leave) {
    int fd = open(volume.path("filler").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    off_t size = 0;
    for (int round = 0; round < 8; ++round) {
        uint64_t free = platform::FreeBytesFor(volume.fd);
        if (free <= leave) break;
        off_t grow = static_cast<off_t>(free - leave);
        if (fallocate(fd, 0, size, grow) == 0)
            size += grow;
        else if (fallocate(fd, 0, size, grow / 2) == 0)
            size += grow / 2;
        fsync(fd);
    }
    close(fd);
}

// Lets an unprivileged user reach the mount (mkdtemp made its parent 0700).
inline void OpenUpForOthers(TestVolume& volume) {
    std::string mountPoint = volume.fs->root();
    mountPoint.pop_back();
    chmod(mountPoint.substr(0, mountPoint.rfind('/')).c_str(), 0755);
    chmod(mountPoint.c_str(), 0755);
}

inline FolderNode* ChildNamed(FolderNode& folder, const std::string& name) {
    for (const auto& child : folder.GetSubfolders()) {
        if (child->GetDisplayName() == name) return child.get();
    }
    return nullptr;
}

// Analyse of the whole tree, as the Analyse command does it: each folder, depth first.
inline void AnalyseTree(FolderNode& folder) {
    folder.ScanFiles(true);
    for (const auto& child : folder.GetSubfolders()) AnalyseTree(*child);
}

// Every folder's path, state and records (name and fragment count), in a stable order.
inline std::string Describe(FolderNode& folder) {
    std::string text = folder.GetPath().substr(folder.GetRoot().GetPath().size()) + " state " +
                       std::to_string(folder.GetState()) + ":";
    std::vector<std::string> records;
    for (const auto& record : folder.GetFiles())
        records.push_back(record->name + "=" + std::to_string(record->fragments));
    std::sort(records.begin(), records.end());
    for (const auto& record : records) text += " " + record;
    text += "\n";
    std::vector<std::pair<std::string, FolderNode*>> children;
    for (const auto& child : folder.GetSubfolders()) children.emplace_back(child->GetPath(), child.get());
    std::sort(children.begin(), children.end());
    for (const auto& [path, child] : children) text += Describe(*child);
    return text;
}

}  // namespace tessaly
