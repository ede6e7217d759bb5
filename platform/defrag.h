// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Moving one file's data into fewer pieces through the file system's own defragmentation
// interface. The kernel moves the data and keeps the inode (links, owner, mode, xattrs, times,
// contents); nothing here copies a file and renames it. Every refusal comes back as a status
// that says why the file was left as it was.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/defrag_status.h"
#include "platform/open_beneath.h"

namespace tessaly::platform {

enum class DefragMethod : uint8_t {
    None,              // no defragmentation interface (vfat, exfat, ntfs3, fuse, tmpfs, ...)
    Ext4MoveExtents,   // EXT4_IOC_MOVE_EXT from a preallocated donor
    XfsExchange,       // FIDEDUPERANGE onto a donor copy, else XFS_IOC_COMMIT_RANGE, else XFS_IOC_SWAPEXT
    BtrfsDefragRange,  // BTRFS_IOC_DEFRAG_RANGE: the kernel rewrites in place
    F2fsDefragment,    // F2FS_IOC_DEFRAGMENT: the kernel relocates on writeback
};

// The method of the file system that fd lives on, from its magic number.
DefragMethod DefragMethodOf(int fd);
const char* DefragMethodName(DefragMethod method);
// The file system's type name ("vfat", "ext4", ...) for telling the user which one it is.
std::string FileSystemTypeName(int fd);

// The volume that every opened file must belong to: its mount, by mount id.
struct VolumeIdentity {
    int rootFd = -1;
    MountId mount;
    bool ok = false;
};
VolumeIdentity IdentifyVolume(int volumeFd);

// The steps of a donor's life, for tests that stop the process (fork, then kill) or the file
// system (a power cut) at each. Released: the donor closed, after a successful commit.
enum class DonorStep : uint8_t { Made, Prepared, Allocated, Copied, Exchanged, Released };
using DonorStepHook = void (*)(DonorStep step);

// What btrfs's rewrite is asked, as BTRFS_IOC_DEFRAG_RANGE takes it: extents smaller than the
// target are rewritten (0: btrfs-progs' 32 MiB), and the data compressed with an algorithm
// (BTRFS_COMPRESS_ZLIB 1, LZO 2, ZSTD 3; 0 keeps each extent's own).
struct RewriteOptions {
    uint32_t targetExtentBytes = 0;
    uint8_t compress = 0;
};

// A file opened for defragmentation: read-write, never through a link, never across a mount.
class DefragFile {
public:
    DefragFile() = default;
    ~DefragFile();
    DefragFile(const DefragFile&) = delete;
    DefragFile& operator=(const DefragFile&) = delete;

    // relativeFolder: the folder below the volume root ("" for the root itself, no leading or
    // trailing slash); name: one path component as the listing gave it. beforeOpen (tests only)
    // is called just before the file itself is opened. With checkWriters, a file that another
    // process has open for writing is OpenForWriting; where the kernel refuses the read lease
    // that asks it, leaseError() says why and the file is opened all the same.
    DefragStatus Open(const VolumeIdentity& volume, const std::string& relativeFolder, const std::string& name,
                      const std::function<void()>& beforeOpen = {}, bool checkWriters = false);
    [[nodiscard]] int leaseError() const { return leaseError_; }

    void SetRewrite(const RewriteOptions& rewrite) { rewrite_ = rewrite; }
    // The most bytes one kernel call is given (0: each file system's own), so that a cap on the
    // rate is kept without long bursts.
    void SetMostPerCall(uint64_t bytes) { mostPerCall_ = bytes; }

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] int folderFd() const { return folderFd_; }
    [[nodiscard]] const struct stat& info() const { return st_; }
    [[nodiscard]] DefragMethod method() const { return method_; }
    [[nodiscard]] int error() const { return errno_; }

    // Any extent shared with another file or snapshot (FIEMAP_EXTENT_SHARED).
    [[nodiscard]] bool HasSharedExtents() const;
    // Any extent stored compressed (FIEMAP_EXTENT_ENCODED).
    [[nodiscard]] bool HasCompressedExtents() const;

    // Builds a donor of the file's size preallocated over the file's allocated ranges (on xfs,
    // whose exchange takes the whole data fork, over its preallocation beyond the end too), on
    // the same file system and never with a name (O_TMPFILE; where that is refused, the file is
    // left with a reason). Ext4 and xfs only. The caller counts the donor's pieces before
    // committing. A file with shared extents is refused unless the user agreed to unsharing them.
    // keepGoing, read between the allocations, stops the work with Cancelled when it says false.
    using ByteProgress = std::function<bool(uint64_t done, uint64_t total)>;
    DefragStatus MakeDonor(bool allowUnsharing, const ByteProgress& keepGoing = nullptr);
    [[nodiscard]] int donorFd() const { return donorFd_; }

    // Moves the data: into the donor's blocks (ext4, xfs) or by the kernel's own rewrite (btrfs,
    // f2fs). progress gets bytes done and the total between any two of the kernel's calls (often:
    // the caller thins it out); its false stops the work there, with Cancelled. Each call is
    // atomic and sized to take a few tens of milliseconds. Without allowUnsharing, btrfs rewrites
    // only the ranges that share nothing; keptShared then says some shared ones were left.
    DefragStatus Commit(bool allowUnsharing, const ByteProgress& progress);
    [[nodiscard]] bool keptShared() const { return keptShared_; }
    // What Commit would refuse or keep, asked without a write, for the file systems that rewrite
    // in place (MakeDonor asks the others): on btrfs, SharedExtentsKept when every extent is
    // shared, keptShared() when some are, NotEnoughSpace when the rest does not fit.
    DefragStatus CheckRewrite(bool allowUnsharing);

    void Close();

    // Tests only: called as the donor reaches each step. Null: none (the default).
    void SetStepHook(DonorStepHook hook) { stepHook_ = hook; }

private:
    DefragStatus Fail(DefragStatus status, int error);
    DefragStatus CommitExt4(const ByteProgress& progress);
    DefragStatus CommitXfs(const ByteProgress& progress);
    DefragStatus CommitBtrfs(bool allowUnsharing, const ByteProgress& progress);
    DefragStatus PlanBtrfs(bool allowUnsharing);   // the ranges to rewrite into ranges_
    DefragStatus CheckBtrfs(bool allowUnsharing);  // PlanBtrfs, and what the rewrite would keep
    [[nodiscard]] DefragStatus LeftAsItIs() const;
    DefragStatus CommitF2fs(const ByteProgress& progress);
    DefragStatus CopyIntoDonor(const ByteProgress& progress);
    DefragStatus DedupeOntoDonorBlocks(const ByteProgress& progress, bool& unsupported);
    DefragStatus FinishXfs();
    void ReleaseDonor();
    void PrepareXfsDonor();
    bool GrowXfsDonorAttrFork();
    void StepReached(DonorStep step) const {
        if (stepHook_) stepHook_(step);
    }

    int fd_ = -1;
    int folderFd_ = -1;
    int donorFd_ = -1;
    DonorStepHook stepHook_ = nullptr;
    bool keptShared_ = false;
    unsigned donorAttrBytes_ = 0;
    int errno_ = 0;
    int leaseError_ = 0;
    RewriteOptions rewrite_;
    uint64_t mostPerCall_ = 0;
    [[nodiscard]] uint64_t PerCall(uint64_t own) const {
        return mostPerCall_ != 0 && mostPerCall_ < own ? mostPerCall_ : own;
    }
    uint32_t blockSize_ = 0;
    struct stat st_ {};
    DefragMethod method_ = DefragMethod::None;
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<Range> ranges_;     // the file's allocated byte ranges, block aligned, within EOF
                                    // (btrfs: the ranges to rewrite)
    std::vector<Range> beyondEof_;  // its preallocation past EOF (kept for xfs only)
};

// The same check for a file not opened for writing: the question asked before the work starts.
bool FileHasSharedExtents(const VolumeIdentity& volume, const std::string& relativeFolder, const std::string& name,
                          const std::function<void()>& beforeOpen = {});

// Free bytes the caller may use on the file system of fd (f_bfree for root, else f_bavail; on
// btrfs always f_bavail).
uint64_t FreeBytesFor(int fd);
bool IsReadOnlyMount(int fd);

}  // namespace tessaly::platform
