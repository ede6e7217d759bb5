// The least any tool must do to know every entry's extents: open, map (FIEMAP with room for
// 5,120 extents, continued until the last one) and close each file and folder, listing each
// folder once, on one mount. The yardstick of the benchmark; it keeps nothing.
//
//   tessaly-plain-walk [--threads N] FOLDER     prints the number of files and folders mapped

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kExtentsPerRequest = 5120;
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME;

class Walk {
public:
    Walk(int rootFd, dev_t device) : device_(device) { pending_.push_back(rootFd); }

    void Run(unsigned threads) {
        busy_ = 0;
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
        for (auto& worker : workers) worker.join();
    }

    uint64_t files() const { return files_; }
    uint64_t folders() const { return folders_; }

private:
    void Work() {
        const size_t bytes = sizeof(fiemap) + kExtentsPerRequest * sizeof(fiemap_extent);
        std::unique_ptr<uint64_t[]> storage(new uint64_t[bytes / sizeof(uint64_t) + 1]);
        auto* map = reinterpret_cast<fiemap*>(storage.get());
        uint64_t files = 0, folders = 0;
        for (;;) {
            int dirFd;
            {
                std::unique_lock lock(mutex_);
                more_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
                if (pending_.empty()) break;
                dirFd = pending_.back();
                pending_.pop_back();
                ++busy_;
            }
            std::vector<int> found;
            List(dirFd, map, files, folders, found);
            {
                std::lock_guard lock(mutex_);
                pending_.insert(pending_.end(), found.begin(), found.end());
                --busy_;
            }
            more_.notify_all();
        }
        files_ += files;
        folders_ += folders;
    }

    static void Map(int fd, fiemap* map) {
        uint64_t start = 0;
        for (;;) {
            // The kernel fills only the extents it reports; clearing the header is enough.
            std::memset(map, 0, sizeof(fiemap));
            map->fm_start = start;
            map->fm_length = FIEMAP_MAX_OFFSET - start;
            map->fm_extent_count = kExtentsPerRequest;
            if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return;
            const fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
            if (last.fe_flags & FIEMAP_EXTENT_LAST) return;
            start = last.fe_logical + last.fe_length;
        }
    }

    void List(int dirFd, fiemap* map, uint64_t& files, uint64_t& folders, std::vector<int>& found) {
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
            Map(fd, map);
            if (type == DT_REG) {
                ++files;
                close(fd);
                continue;
            }
            struct stat status {};
            if (fstat(fd, &status) != 0 || status.st_dev != device_) {
                close(fd);  // another mount
                continue;
            }
            ++folders;
            found.push_back(fd);  // listed later, by whichever thread is free
        }
        closedir(dir);
    }

    const dev_t device_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::vector<int> pending_;
    unsigned busy_ = 0;
    std::atomic<uint64_t> files_{0};
    std::atomic<uint64_t> folders_{0};
};

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 1;
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else {
            folder = argv[i];
        }
    }
    if (!folder) {
        std::fprintf(stderr, "usage: tessaly-plain-walk [--threads N] FOLDER\n");
        return 2;
    }
    int rootFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (rootFd < 0 || fstat(rootFd, &status) != 0) {
        std::fprintf(stderr, "tessaly-plain-walk: %s: %s\n", folder, std::strerror(errno));
        return 1;
    }
    Walk walk(rootFd, status.st_dev);
    walk.Run(threads);
    std::printf("%llu files, %llu folders\n", static_cast<unsigned long long>(walk.files()),
                static_cast<unsigned long long>(walk.folders()));
    return 0;
}
