// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench/common/plain_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly::bench {

namespace {

// Threads share a stack of open folder descriptors: a thread takes one, lists it, maps the extents
// of its files and subfolders through FIEMAP, and hands the subfolders back as new work. One mutex
// guards the stack, the count of threads still listing and the merged totals. A descriptor on the
// stack belongs to the walk until the listing that takes it closes it. The work is over once the
// stack is empty and no thread is listing.
constexpr uint32_t kExtentsPerRequest = 5120;
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME;

class Walk {
public:
    Walk(int rootFd, dev_t device) : device_(device) { pending_.push_back(rootFd); }

    PlainWalkTotals Run(unsigned threads) {
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
        for (auto& worker : workers) worker.join();
        return totals_;
    }

private:
    void Work() {
        const size_t bytes = sizeof(fiemap) + kExtentsPerRequest * sizeof(fiemap_extent);
        // Allocating 64-bit words gives the alignment the FIEMAP structures need, and the extra
        // word covers any remainder the division drops. The thread reuses this one buffer for all
        // its Map calls.
        std::unique_ptr<uint64_t[]> storage(new uint64_t[bytes / sizeof(uint64_t) + 1]);
        auto* map = reinterpret_cast<fiemap*>(storage.get());
        PlainWalkTotals totals;
        for (;;) {
            int dirFd;
            {
                std::unique_lock lock(mutex_);
                // An empty stack alone does not mean the end, since a thread still listing may add
                // subfolders. The others sleep until there is work or busy_ has reached 0 as well.
                more_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
                if (pending_.empty()) break;
                dirFd = pending_.back();
                pending_.pop_back();
                ++busy_;
            }
            std::vector<int> found;
            List(dirFd, map, totals, found);
            {
                // New folders go in and busy_ drops under one lock. Were busy_ lowered in an
                // earlier, separate step, another thread could see no work and nobody busy, and
                // quit too soon.
                std::lock_guard lock(mutex_);
                pending_.insert(pending_.end(), found.begin(), found.end());
                --busy_;
            }
            more_.notify_all();
        }
        std::lock_guard lock(mutex_);
        totals_.files += totals.files;
        totals_.folders += totals.folders;
        totals_.fragmentedFiles += totals.fragmentedFiles;
        totals_.fragmentedFolders += totals.fragmentedFolders;
    }

    // Pieces: records whose physical ranges do not continue each other.
    static unsigned Map(int fd, fiemap* map) {
        unsigned pieces = 0;
        // No extent starts at this value, so the first one opens piece 1. A 64 KiB extent at 1 MiB
        // and another at 1 MiB + 64 KiB make one piece; a third at 8 MiB makes two. The value is
        // kept between requests, so a piece that runs on across two of them counts once.
        uint64_t expected = UINT64_MAX;
        uint64_t start = 0;
        for (;;) {
            // The kernel fills only the extents it reports; clearing the header is enough.
            std::memset(map, 0, sizeof(fiemap));
            map->fm_start = start;
            map->fm_length = FIEMAP_MAX_OFFSET - start;
            map->fm_extent_count = kExtentsPerRequest;
            if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return pieces;
            for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
                const fiemap_extent& e = map->fm_extents[i];
                if (e.fe_physical != expected) ++pieces;
                expected = e.fe_physical + e.fe_length;
            }
            const fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
            if (last.fe_flags & FIEMAP_EXTENT_LAST) return pieces;
            start = last.fe_logical + last.fe_length;
        }
    }

    void List(int dirFd, fiemap* map, PlainWalkTotals& totals, std::vector<int>& found) {
        // From here the stream owns dirFd and closedir closes it; only when fdopendir fails must
        // it be closed by hand.
        DIR* dir = fdopendir(dirFd);
        if (!dir) {
            close(dirFd);
            return;
        }
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat status {};
                if (fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type != DT_REG && type != DT_DIR) continue;
            const int flags = kEntryFlags | (type == DT_DIR ? O_DIRECTORY : 0);
            int fd = openat(dirFd, entry->d_name, flags);
            // O_NOATIME is only for the owner (or CAP_FOWNER).
            if (fd < 0 && errno == EPERM) fd = openat(dirFd, entry->d_name, flags & ~O_NOATIME);
            if (fd < 0) continue;
            const bool fragmented = Map(fd, map) > 1;
            if (type == DT_REG) {
                ++totals.files;
                totals.fragmentedFiles += fragmented;
                close(fd);
                continue;
            }
            struct stat status {};
            if (fstat(fd, &status) != 0 || status.st_dev != device_) {
                close(fd);  // another mount
                continue;
            }
            ++totals.folders;
            totals.fragmentedFolders += fragmented;
            found.push_back(fd);  // listed later, by whichever thread is free
        }
        closedir(dir);
    }

    const dev_t device_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::vector<int> pending_;
    unsigned busy_ = 0;
    PlainWalkTotals totals_;
};

}  // namespace

PlainWalkTotals PlainWalk(const std::string& root, unsigned threads) {
    int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (rootFd < 0 || fstat(rootFd, &status) != 0) {
        if (rootFd >= 0) close(rootFd);
        return {};
    }
    // The walk takes over rootFd and closes it with the root's listing. With zero threads nothing
    // would take it from the stack, so at least one runs.
    return Walk(rootFd, status.st_dev).Run(threads < 1 ? 1 : threads);
}

}  // namespace tessaly::bench
