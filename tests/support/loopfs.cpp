// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/loopfs.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/filesystems.h"

namespace tessaly::testing {

namespace fs = std::filesystem;

// Gives the tests real file systems in loop-mounted image files, and files on them whose block
// layout is known. LoopFs::Make builds a temporary folder, image, loop device and mount in that
// order, and the destructor takes them down in reverse. The command-line work goes through Run,
// which yields an exit code, or Capture, which yields the printed text. The file makers shape
// extents with fallocate, ftruncate and pwrite, and the filefrag readers give a second opinion on
// the result. ScopedMount undoes its mount when it goes out of scope, and OpenWatch counts opens
// through inotify.
bool IsRoot() { return geteuid() == 0; }

// Looks in fixed folders rather than in PATH, since an ordinary PATH may leave out the sbin
// folders where mkfs tools live.
bool HasTool(const std::string& name) {
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Returns the exit code of the shell, or -1 when the command was killed by a signal or no shell
// could be started.
int Run(const std::string& commandLine) {
    int status = std::system(commandLine.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns standard output only and drops the exit status, so a caller that needs the status must
// have the command print it, as CheckUnmounted does.
std::string Capture(const std::string& commandLine) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(commandLine.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
    return out;
}

namespace {

// Tools end their output with a newline, which would otherwise end up inside the quoted device
// name in later commands.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// Returns null on failure, with the reason in why if the caller passed one. Each member is filled
// in before or as soon as its resource exists, so an early return lets the destructor remove just
// what had been made.
std::unique_ptr<LoopFs> LoopFs::Make(const std::string& fsType, uint64_t sizeMiB,
                                     const std::vector<std::string>& mkfsOptions, const std::string& mountOptions,
                                     std::string* why) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<LoopFs> {
        if (why) *why = reason;
        return nullptr;
    };
    if (!IsRoot()) return fail("needs root");
    if (!HasTool("mkfs." + fsType)) return fail("mkfs." + fsType + " is not installed");

    std::unique_ptr<LoopFs> loop(new LoopFs);
    char base[] = "/tmp/tessaly-fs-XXXXXX";
    if (!mkdtemp(base)) return fail("cannot make a temporary folder");
    loop->base_ = base;
    loop->image_ = loop->base_ + "/image";
    std::string mountPoint = loop->base_ + "/mnt";
    // The root keeps a trailing slash so that names can be appended to it; the mount calls cut it
    // off again.
    loop->root_ = mountPoint + "/";
    loop->type_ = fsType;
    fs::create_directory(mountPoint);
    {
        int fd = open(loop->image_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        // The shift turns MiB into bytes, so 64 becomes 67,108,864. ftruncate only sets the
        // length, so the image takes up disk space as it is written to.
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeMiB) << 20) != 0) {
            if (fd >= 0) close(fd);
            return fail("cannot make the image file");
        }
        close(fd);
    }
    std::string mkfs = "mkfs." + fsType;
    // The options known for this file system come first and the caller's after them on the command
    // line.
    if (const platform::FileSystem* known = platform::FileSystemNamed(fsType); known && known->testMkfs) {
        mkfs += ' ';
        mkfs += known->testMkfs;
    }
    for (const auto& option : mkfsOptions) mkfs += " " + option;
    if (Run(mkfs + " '" + loop->image_ + "' >/dev/null 2>&1") != 0) return fail(mkfs + " failed");

    // losetup picks a free device, attaches the image and prints the device's name; empty output
    // is the sign that it failed.
    loop->device_ = Trim(Capture("losetup -f --show '" + loop->image_ + "' 2>/dev/null"));
    if (loop->device_.empty()) return fail("no free loop device");
    loop->mountOptions_ = mountOptions;
    std::string options = mountOptions.empty() ? "" : " -o " + mountOptions;
    if (Run("mount -t " + fsType + options + " '" + loop->device_ + "' '" + mountPoint + "' 2>&1") != 0) {
        return fail("mount of " + fsType + " failed");
    }
    return loop;
}

// The new options are not stored: MountAgain and CheckUnmounted mount with those given to Make.
void LoopFs::Remount(const std::string& options) {
    std::string mountPoint = root_.substr(0, root_.size() - 1);
    Run("mount -o remount," + options + " '" + mountPoint + "'");
}

// A full unmount and mount makes the file system start without its cached pages and inodes, so
// later reads come from the image. Descriptors open on it keep the unmount from succeeding.
bool LoopFs::MountAgain() {
    std::string mountPoint = root_.substr(0, root_.size() - 1);
    // Tests running beside this one list every local disk, and their registries hold a
    // descriptor of each mount point while they run: wait for them rather than detach, since a
    // detached file system would come back with its caches.
    int tries = 0;
    while (umount2(mountPoint.c_str(), 0) != 0) {
        // Only EBUSY is worth waiting for; another error fails at once. The 200th busy answer
        // gives up, after 199 pauses of 50 ms, or about ten seconds.
        if (errno != EBUSY || ++tries == 200) {
            ADD_FAILURE() << "cannot unmount " << mountPoint << ": " << std::strerror(errno);
            return false;
        }
        usleep(50 * 1000);
    }
    std::string options = mountOptions_.empty() ? "" : " -o " + mountOptions_;
    if (Run("mount -t " + type_ + options + " '" + device_ + "' '" + mountPoint + "' 2>&1") != 0) {
        ADD_FAILURE() << "cannot mount " << device_ << " again";
        return false;
    }
    return true;
}

// An empty result means the checker found nothing wrong and the file system is mounted again;
// otherwise the text says what failed. Unlike MountAgain it tries the unmount once, so the caller
// must have closed its files.
std::string LoopFs::CheckUnmounted() {
    const std::string mountPoint = root_.substr(0, root_.size() - 1);
    if (umount2(mountPoint.c_str(), 0) != 0) return std::string("cannot unmount: ") + std::strerror(errno);
    // Each checker runs in its read-only mode, so the check leaves the image as the test left it.
    // Types other than xfs and btrfs go to e2fsck.
    std::string check;
    if (type_ == "xfs")
        check = "xfs_repair -n";
    else if (type_ == "btrfs")
        check = "btrfs check --readonly";
    else
        check = "e2fsck -fn";
    const std::string command = check + " '" + device_ + "' 2>&1";
    std::string output = Capture(command + "; echo \"status $?\"");
    // The echoed status is the last line, and "status 0\n" is 9 characters long. Comparing the
    // whole tail keeps "status 10\n" from passing, and the size test keeps the subtraction from
    // wrapping on short output.
    const bool clean = output.size() >= 9 && output.compare(output.size() - 9, 9, "status 0\n") == 0;
    const std::string options = mountOptions_.empty() ? "" : " -o " + mountOptions_;
    // Mounted again before the verdict is returned, so the test can go on after a bad check. A
    // failed mount is reported even if the check was clean.
    if (Run("mount -t " + type_ + options + " '" + device_ + "' '" + mountPoint + "' 2>&1") != 0) {
        output += "\ncannot mount " + device_ + " again";
        return output;
    }
    return clean ? std::string() : command + ":\n" + output;
}

// The order matters: the mount must leave the tree before remove_all, which would otherwise
// descend into the mounted file system. After a Make that stopped before mounting, umount2 simply
// fails and its result is ignored.
LoopFs::~LoopFs() {
    if (!root_.empty()) {
        std::string mountPoint = root_.substr(0, root_.size() - 1);
        // Lazy, so that a test that still holds a descriptor cannot leave the mount behind.
        umount2(mountPoint.c_str(), MNT_DETACH);
    }
    if (!device_.empty()) Run("losetup -d '" + device_ + "' 2>/dev/null");
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
}

namespace {

// Where the byte at offset of fd lies on the disk, by FIEMAP; 0 when it has no block.
uint64_t PhysicalStart(int fd, off_t offset) {
    // struct fiemap ends in an array without a size, so the buffer adds room for the one extent
    // asked for.
    alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_start = static_cast<uint64_t>(offset);
    map->fm_length = 1;
    map->fm_extent_count = 1;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return 0;
    const struct fiemap_extent& found = map->fm_extents[0];
    // The extent may begin before the offset, so the distance into it is added: logical 0 at
    // physical 1,048,576 puts offset 8,192 at 1,056,768.
    return found.fe_physical + (static_cast<uint64_t>(offset) - found.fe_logical);
}

}  // namespace

// Allocates a piece of the file and a piece of a filler in turn, so the filler takes the space
// where the next piece would have continued. The caller gets true only if each piece starts
// somewhere other than where the one before it ended.
bool MakeFragmentedFile(const std::string& path, unsigned extents, unsigned blockSize, unsigned blocksPerPiece,
                        unsigned holeBlocks) {
    std::string fillerPath = path + ".filler";
    int file = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    int filler = open(fillerPath.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || filler < 0) {
        ADD_FAILURE() << "cannot create " << path;
        if (file >= 0) close(file);
        if (filler >= 0) close(filler);
        return false;
    }
    const off_t piece = static_cast<off_t>(blockSize) * blocksPerPiece;
    // With 4,096-byte blocks, two per piece and one hole block, a piece is 8,192 bytes and the
    // step 12,288, so piece 2 starts at 24,576. Without hole blocks the pieces follow each other
    // directly.
    const off_t step = piece + static_cast<off_t>(blockSize) * holeBlocks;
    // The filler alone does not always part two pieces: a file system that has freed blocks
    // since (an earlier defrag, xfs trimming preallocation in the background) may have a gap
    // that takes a piece right after the one before. Such a piece is given back and taken
    // again once a spacer has filled the place.
    // Spacers are unnamed, so that the folder does not grow (a folder of many blocks may be
    // fragmented itself).
    const std::string folder = fs::path(path).parent_path().string();
    std::vector<int> spacers;
    uint64_t previousEnd = 0;
    bool ok = true;
    for (unsigned i = 0; i < extents && ok; ++i) {
        ok = fallocate(file, 0, i * step, piece) == 0;
        for (int tries = 0; ok && i > 0 && tries < 64 && PhysicalStart(file, i * step) == previousEnd; ++tries) {
            const int spacer = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            // Kept open until the end, because closing an unnamed file frees its blocks and would
            // open the gap again.
            if (spacer >= 0) spacers.push_back(spacer);
            // Punching the hole gives the piece back, the spacer asks for one block while the
            // place is free, and then the piece is allocated anew. The kernel requires KEEP_SIZE
            // together with PUNCH_HOLE.
            ok = spacer >= 0 && fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, i * step, piece) == 0 &&
                 fallocate(spacer, 0, 0, blockSize) == 0 && fallocate(file, 0, i * step, piece) == 0;
        }
        // After 64 tries the piece may still touch the one before; that counts as a failure, so no
        // test runs on a file with fewer fragments than it asked for.
        ok = ok && (i == 0 || PhysicalStart(file, i * step) != previousEnd);
        previousEnd = PhysicalStart(file, i * step) + static_cast<uint64_t>(piece);
        ok = ok && fallocate(filler, 0, i * piece, piece) == 0;
    }
    // Data is written only once the layout stands, into blocks already reserved; until then the
    // extents are marked unwritten. The letter pattern shifts by one per piece, so piece 0 starts
    // with 'a' and piece 1 with 'b', and a swap of neighbours would show in the contents.
    if (ok) {
        std::vector<char> block(static_cast<size_t>(piece));
        for (unsigned i = 0; i < extents && ok; ++i) {
            for (size_t b = 0; b < block.size(); ++b) block[b] = static_cast<char>('a' + (i + b) % 26);
            ok = pwrite(file, block.data(), block.size(), i * step) == piece;
        }
    }
    ok = ok && fsync(file) == 0;
    close(file);
    close(filler);
    // Removing the filler frees the space between the pieces, so the file ends up scattered among
    // gaps.
    unlink(fillerPath.c_str());
    for (const int spacer : spacers) close(spacer);
    if (!ok) ADD_FAILURE() << "cannot fragment " << path;
    return ok;
}

// Takes over the descriptor and closes it. It rewinds first, so the whole text comes back wherever
// the offset stood; a read error ends the text as the end of the file does.
std::string ReadAndClose(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool WriteFile(const std::string& path, const std::string& contents) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    if (fd >= 0) {
        // fsync stands first so that it runs even after a failed write. It also forces delayed
        // allocation, so the blocks have their places on return.
        ok = fsync(fd) == 0 && ok;
        close(fd);
    }
    if (!ok) ADD_FAILURE() << "cannot write " << path;
    return ok;
}

// The space is reserved in one request before the write, so writeback that starts partway
// through (under the load of a parallel test run) cannot split the file into two places.
bool MakeContiguousFile(const std::string& path, uint64_t bytes) {
    const std::string contents(bytes, 'x');
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // A length of zero is skipped because fallocate rejects it. A file system without fallocate is
    // accepted and gets the plain write.
    if (ok && bytes != 0 && fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0) ok = errno == EOPNOTSUPP;
    ok = ok && write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    if (fd >= 0) {
        ok = fsync(fd) == 0 && ok;
        close(fd);
    }
    if (!ok) ADD_FAILURE() << "cannot write contiguous " << path;
    return ok;
}

// ftruncate sets the size without allocating, and only the given ranges are written. A size of 1
// MiB with {0, 4096} and {65536, 8192} holds 12,288 bytes of data and leaves the rest as holes. A
// range beyond size would make the file longer.
bool MakeSparseFile(const std::string& path, uint64_t size,
                    const std::vector<std::pair<uint64_t, uint64_t>>& dataRanges) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& [offset, length] : dataRanges) {
        std::string data(length, 'd');
        ok = ok && pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    }
    if (fd >= 0) {
        ok = fsync(fd) == 0 && ok;
        close(fd);
    }
    if (!ok) ADD_FAILURE() << "cannot make sparse " << path;
    return ok;
}

void SyncFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        // Flushes the whole file system that holds the file, not just the file; a path that cannot
        // be opened is passed over silently.
        syncfs(fd);
        close(fd);
    }
}

int CountExtentsWithFilefrag(const std::string& path) {
    std::string out = Capture("filefrag '" + path + "' 2>/dev/null");
    // The count follows the last ": ", as in "/mnt/a: 25 extents found", so a path that itself
    // contains ": " does not mislead the search.
    auto colon = out.rfind(": ");
    if (colon == std::string::npos) return -1;
    return std::atoi(out.c_str() + colon + 2);
}

std::vector<FilefragExtent> ReadExtentsWithFilefrag(const std::string& path) {
    std::vector<FilefragExtent> extents;
    std::istringstream lines(Capture("filefrag -v '" + path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        // "   3:        3..       3:      34822..     34822:      1:      34821: last,eof"
        long long index, first, last, physicalFirst, physicalLast, length;
        // Headers and the closing summary do not yield six numbers, so they are skipped.
        if (std::sscanf(line.c_str(), " %lld: %lld.. %lld: %lld.. %lld: %lld:", &index, &first, &last, &physicalFirst,
                        &physicalLast, &length) != 6) {
            continue;
        }
        if (!extents.empty()) {
            FilefragExtent& previous = extents.back();
            // Rows are joined only if they continue both in the file and on the disk, as filefrag
            // may list one run in several rows. Logical 0 at 100 with length 4, then logical 4 at
            // 104 with length 2, become one extent of length 6.
            if (previous.logical + previous.length == first && previous.physical + previous.length == physicalFirst) {
                previous.length += length;
                continue;
            }
        }
        extents.push_back(FilefragExtent{first, physicalFirst, length});
    }
    return extents;
}

ScopedMount::ScopedMount(const std::string& source, const std::string& target, const std::string& type,
                         const std::string& options)
    : target_(target) {
    // A bind mount is asked for by a flag, not by a file system type, so "bind" is turned into
    // MS_BIND with a null type.
    const bool bind = type == "bind";
    int rc = mount(source.c_str(), target.c_str(), bind ? nullptr : type.c_str(), bind ? MS_BIND : 0,
                   options.empty() ? nullptr : options.c_str());
    mounted_ = rc == 0;
    if (!mounted_)
        ADD_FAILURE() << "cannot mount " << source << " (" << type << ") on " << target << ": " << std::strerror(errno);
}

ScopedMount::~ScopedMount() {
    // Only a mount that succeeded is undone, so a failed one cannot detach something else mounted
    // on the target.
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
}

// Both calls fail if the name already exists, so this works once per folder, and making the device
// node needs privileges.
bool MakeSpecialNodes(const std::string& folder) {
    if (mkfifo((folder + "/fifo").c_str(), 0644) != 0 ||
        mknod((folder + "/device").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        ADD_FAILURE() << "cannot make a FIFO and a device in " << folder << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

// Non-blocking, so that Opens can read until the queue is empty and return instead of waiting for
// the next event.
OpenWatch::OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

OpenWatch::~OpenWatch() {
    if (fd_ >= 0) close(fd_);
}

// A failed constructor is reported here too, through the negative descriptor. Several paths may be
// added, and Opens counts them together.
bool OpenWatch::Add(const std::string& path) {
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
        ADD_FAILURE() << "cannot watch " << path << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

// Reading removes the events, so the result covers the time since the previous call. inotify
// merges identical events that follow each other unread, so repeated opens of one file may count
// once.
int OpenWatch::Opens() {
    int opens = 0;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
        // Events vary in length: len is the padded size of the name after the fixed header, and
        // stepping by the header alone would land inside the name.
        for (char* p = buffer; p < buffer + n;
             p += sizeof(struct inotify_event) + reinterpret_cast<struct inotify_event*>(p)->len) {
            if (reinterpret_cast<struct inotify_event*>(p)->mask & IN_OPEN) ++opens;
        }
    }
    return opens;
}

}  // namespace tessaly::testing
