// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Real file systems for tests: an image file made with mkfs, mounted on a loop device under a
// fresh temporary folder, unmounted and deleted at the end. Needs root; tests skip elsewhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaly::testing {

bool IsRoot();
bool HasTool(const std::string& name);  // an executable on PATH, or in /sbin, /usr/sbin

// Skips the running test with a clear message when the process is not root.
#define TESSALY_REQUIRE_ROOT()                                                                 \
    do {                                                                                       \
        if (!::tessaly::testing::IsRoot()) GTEST_SKIP() << "needs root (loop-mounted images)"; \
    } while (0)

class LoopFs {
public:
    // fsType: "ext4", "xfs", "btrfs" (mkfs.<fsType> must exist). Returns null with a reason in
    // *why when the file system cannot be made or mounted here.
    static std::unique_ptr<LoopFs> Make(const std::string& fsType, uint64_t sizeMiB,
                                        const std::vector<std::string>& mkfsOptions = {},
                                        const std::string& mountOptions = "", std::string* why = nullptr);
    ~LoopFs();
    LoopFs(const LoopFs&) = delete;
    LoopFs& operator=(const LoopFs&) = delete;

    // The mount point, with a trailing slash, as a FolderNode path wants it.
    [[nodiscard]] const std::string& root() const { return root_; }
    [[nodiscard]] std::string path(const std::string& relative) const { return root_ + relative; }
    [[nodiscard]] const std::string& device() const { return device_; }
    [[nodiscard]] const std::string& type() const { return type_; }

    void Remount(const std::string& options);  // e.g. "ro", "rw"
    // Unmounts and mounts the device again with the options it was made with: the kernel then
    // forgets what it cached about the files (ext4's extent-status cache, for one).
    bool MountAgain();
    // Unmounts, runs the file system's own read-only check (xfs_repair -n, e2fsck -fn, btrfs
    // check --readonly) and mounts again. Empty when the check found nothing; else its output.
    std::string CheckUnmounted();

private:
    LoopFs() = default;
    std::string base_;  // temporary folder holding the image and the mount point
    std::string image_;
    std::string root_;
    std::string device_;
    std::string type_;
    std::string mountOptions_;
};

// File builders. Each fails the test (ADD_FAILURE) and returns false when the kernel refuses.

// Exactly `extents` pieces on a fresh ext4, xfs or btrfs: one block of the file and one of a
// filler allocated in turn, the file written in place, the filler deleted. With holeBlocks, a
// hole of that many blocks follows each piece but the last.
bool MakeFragmentedFile(const std::string& path, unsigned extents, unsigned blockSize = 4096,
                        unsigned blocksPerPiece = 1, unsigned holeBlocks = 0);
bool MakeContiguousFile(const std::string& path, uint64_t bytes);
// Data only at the given byte ranges [offset, offset + length); the rest holes; size as given.
bool MakeSparseFile(const std::string& path, uint64_t size,
                    const std::vector<std::pair<uint64_t, uint64_t>>& dataRanges);
bool WriteFile(const std::string& path, const std::string& contents);
// Everything in fd from its start (a memory file a child wrote), then closes it.
std::string ReadAndClose(int fd);
// Runs a shell command line, returns its exit status (stdout/stderr go to the test's output).
int Run(const std::string& commandLine);
// Runs a shell command line and returns what it wrote to standard output.
std::string Capture(const std::string& commandLine);
// fsync the file and the file system, so FIEMAP shows allocated extents rather than delayed ones.
void SyncFile(const std::string& path);

// Number of FIEMAP records whose physical ranges do not continue each other: filefrag's count.
int CountExtentsWithFilefrag(const std::string& path);

// The extents that `filefrag -v` lists, in file-system blocks, records that continue each other
// logically and physically joined (ext4 may split one extent differently from call to call).
struct FilefragExtent {
    int64_t logical = 0;
    int64_t physical = 0;
    int64_t length = 0;
};
std::vector<FilefragExtent> ReadExtentsWithFilefrag(const std::string& path);

// Stand-ins for a name: a FIFO and a character device with /dev/null's numbers (c 1 3), made at
// folder/fifo and folder/device; false, with the reason in the test's output, when refused.
bool MakeSpecialNodes(const std::string& folder);

// Counts the times the watched files are opened (inotify IN_OPEN), whatever their names become:
// opening a FIFO or a device is an act on it, which nothing may do by accident.
class OpenWatch {
public:
    OpenWatch();
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool Add(const std::string& path);
    int Opens();  // since the last call

private:
    int fd_ = -1;
};

// A mount made by a test (a bind mount, a tmpfs) that is undone when the object goes, before the
// LoopFs that holds it. ok() is false, with the error in the test's output, when mount refused.
class ScopedMount {
public:
    // type "bind" binds source onto target; any other type mounts a new file system of that type.
    ScopedMount(const std::string& source, const std::string& target, const std::string& type,
                const std::string& options = "");
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    [[nodiscard]] bool ok() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

}  // namespace tessaly::testing
