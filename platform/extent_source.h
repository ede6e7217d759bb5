// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A file's map as runs, read from the kernel: FIEMAP's records, XFS_IOC_GETBMAPX's for xfs
// folders (which FIEMAP refuses), and btrfs's extent items for the on-disk length of compressed
// payloads. The scan is given a source with its volume; tests give it a fake one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessaly::platform {

// The physical place of a run that holds no clusters on disk (a hole, data without a place yet).
inline constexpr int64_t kNoPhysical = -1;

// What FIEMAP says of a run's clusters, kept for the front ends. Records with different flags
// are never joined into one run.
namespace run_flags {
inline constexpr uint8_t kShared = 1;      // shared with another file or a snapshot (reflink)
inline constexpr uint8_t kEncoded = 2;     // stored compressed (or otherwise encoded)
inline constexpr uint8_t kUnwritten = 4;   // allocated, reads as zeros
inline constexpr uint8_t kDelayed = 8;     // data without a place on disk yet
inline constexpr uint8_t kInline = 16;     // data kept in the file system's metadata
inline constexpr uint8_t kEstimated = 32;  // a compressed payload whose on-disk length was guessed
}  // namespace run_flags

// An entry opened for its map. clusterSize is the allocation unit that runs count in.
struct FileHandle {
    int fd = -1;
    uint32_t clusterSize = 0;
    int64_t size = -1;  // bytes, when the opener has just stat'ed it; -1: ask the file
    [[nodiscard]] bool valid() const { return fd >= 0; }
};

// One run of a file's map, in clusters (FIEMAP's bytes divided by the block size): clusters that
// follow each other both in the file and on disk, from one record or several (ext4 splits an
// extent between records differently from call to call, xfs at 8 GiB), with the same flags.
struct ExtentRun {
    int64_t logical;   // where it begins in the file
    int64_t physical;  // where it begins on the volume; kNoPhysical: no clusters on disk
    int64_t length;
    uint8_t flags;  // run_flags
};

// Takes a file's runs as they are read, in file order.
class RunSink {
public:
    virtual void Add(const ExtentRun& run) = 0;

protected:
    ~RunSink() = default;
};

class ExtentSource {
public:
    virtual ~ExtentSource() = default;

    // Hands the file's runs to sink in file order, from its start to the end of its last extent;
    // a gap between extents is a virtual run. False, with errno set, when the map could not be
    // read; the runs handed so far are then not the whole map.
    virtual bool ReadRuns(const FileHandle& file, RunSink& sink) const = 0;

    // Whether an entry of at most one cluster (delayed allocation included) always maps as one
    // run or none, so that its stat tells it unfragmented without a map. True of the kernel's.
    [[nodiscard]] virtual bool OneClusterIsOnePiece() const { return true; }
};

// What a map of a volume's files read whole before a walk can tell of one inode's map.
enum class InodeAnswer {
    Runs,      // handed to the sink
    OnePiece,  // none handed: its data is one extent, so at most one piece
    NotHeld,   // nothing of it (made since the read, or without data): the file is mapped itself
    AskFile,   // its map cannot be told as FIEMAP would give it: the file is mapped itself
};

// The maps of a volume's files read whole before a walk (a btrfs subvolume's tree, an xfs
// reverse map), which give by inode, no file opened, the runs the file's FIEMAP would give.
class InodeExtents {
public:
    virtual ~InodeExtents() = default;
    // withSharing also tells which runs are shared (as FIEMAP does), which may cost more and
    // changes no count; fd: any descriptor on the volume. Thread-safe.
    virtual InodeAnswer ReadRuns(uint64_t inode, uint32_t clusterSize, bool withSharing, int fd,
                                 RunSink& sink) const = 0;
};

// For maps read whole: moves to onePiece the inode of each file of one element of items (in
// order of inode), which is all its count needs, and keeps the others' in items.
template <typename Item>
void SetAsideOnePiece(std::vector<Item>& items, std::vector<uint64_t>& onePiece) {
    size_t kept = 0;
    for (size_t i = 0; i < items.size();) {
        size_t end = i + 1;
        while (end < items.size() && items[end].inode == items[i].inode) ++end;
        if (end - i == 1) {
            onePiece.push_back(items[i].inode);
        } else {
            for (size_t k = i; k < end; ++k) items[kept++] = items[k];
        }
        i = end;
    }
    items.resize(kept);
    items.shrink_to_fit();
    onePiece.shrink_to_fit();
}

// What such a map holds of inode: OnePiece or NotHeld, or Runs with its items in held (in file
// order, as they were sorted).
template <typename Item>
InodeAnswer HeldItems(const std::vector<Item>& items, const std::vector<uint64_t>& onePiece, uint64_t inode,
                      std::span<const Item>& held) {
    if (std::binary_search(onePiece.begin(), onePiece.end(), inode)) return InodeAnswer::OnePiece;
    const auto first = std::lower_bound(items.begin(), items.end(), inode,
                                        [](const Item& item, uint64_t i) { return item.inode < i; });
    auto end = first;
    while (end != items.end() && end->inode == inode) ++end;
    if (first == end) return InodeAnswer::NotHeld;
    held = {first, end};
    return InodeAnswer::Runs;
}

// The kernel's: FIEMAP, GETBMAPX where FIEMAP is refused (xfs folders), and for btrfs compressed
// extents the payload's length from the tree where CAP_SYS_ADMIN allows it (otherwise the next
// payload's place bounds it, and the runs say they are estimated).
const ExtentSource& KernelExtents();

// True when the file system answers FIEMAP for this descriptor (asks for the count only).
bool HasExtentMap(int fd);

}  // namespace tessaly::platform
