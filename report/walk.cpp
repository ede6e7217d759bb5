#include "report/walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/volumes.h"

namespace tessaly::report {

namespace {

std::string RealPath(const std::string& argument, int& error) {
    char* resolved = realpath(argument.c_str(), nullptr);
    if (!resolved) {
        error = errno;
        return {};
    }
    std::string path(resolved);
    std::free(resolved);
    return path;
}

// Pushes a folder's subfolders so that they pop in list order.
void PushChildren(FolderNode* folder, std::vector<FolderNode*>& stack) {
    const FolderList& children = folder->GetSubfolders();
    for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(child->get());
}

// Runs CollectScan for the counted folders on worker threads, at most `window` folders ahead of
// the one the caller takes next, so that memory stays bounded however large the tree.
class ScanPipeline {
public:
    ScanPipeline(const std::vector<FolderNode*>& folders, unsigned jobs)
        : folders_(folders), window_(std::max<size_t>(16, size_t{jobs} * 4)), slots_(window_) {
        workers_.reserve(jobs);
        for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { Work(); });
    }

    ~ScanPipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    ScanPipeline(const ScanPipeline&) = delete;
    ScanPipeline& operator=(const ScanPipeline&) = delete;

    // Indexes must be taken in ascending order, each once.
    FolderScanResult Take(size_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % window_];
        ready_.wait(lock, [&] { return slot.done; });
        std::exception_ptr error = std::exchange(slot.error, nullptr);
        FolderScanResult result = std::move(slot.result);
        slot = Slot{};
        taken_ = index + 1;
        lock.unlock();
        room_.notify_all();
        if (error) std::rethrow_exception(error);
        return result;
    }

private:
    struct Slot {
        FolderScanResult result;
        std::exception_ptr error;
        bool done = false;
    };

    void Work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] {
                return stopping_ || next_ >= folders_.size() || next_ < taken_ + window_;
            });
            if (stopping_ || next_ >= folders_.size()) return;
            size_t index = next_++;
            lock.unlock();

            Slot filled;
            try {
                filled.result = folders_[index]->CollectScan();
            } catch (...) {
                filled.error = std::current_exception();
            }
            filled.done = true;

            lock.lock();
            slots_[index % window_] = std::move(filled);
            lock.unlock();
            ready_.notify_all();
        }
    }

    const std::vector<FolderNode*>& folders_;
    const size_t window_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable ready_;  // a slot was filled
    std::condition_variable room_;   // a slot was taken, or stop
    size_t next_ = 0;                // the next folder a worker claims
    size_t taken_ = 0;               // folders the caller has taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

FolderLookup FindFolderNode(const std::string& argument) {
    FolderLookup lookup;
    int error = 0;
    std::string real = RealPath(argument, error);
    if (real.empty()) {
        lookup.error = (error == ENOENT || error == ENOTDIR) ? "does not exist" : std::strerror(error);
        return lookup;
    }
    struct stat status {};
    if (stat(real.c_str(), &status) != 0) {
        lookup.error = std::strerror(errno);
        return lookup;
    }
    if (!S_ISDIR(status.st_mode)) {
        lookup.error = "is not a folder";
        return lookup;
    }
    int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        lookup.error = std::string("cannot be read: ") + std::strerror(errno);
        return lookup;
    }
    close(fd);
    if (real.back() != '/') real += '/';

    FolderNode* node = nullptr;
    for (FolderNode* root : g_volumes.GetRoots()) {
        const std::string& rootPath = root->GetPath();
        if (real.compare(0, rootPath.size(), rootPath) == 0 &&
            (!node || rootPath.size() > node->GetPath().size())) {
            node = root;
        }
    }
    if (!node) {
        lookup.error = "cannot be analysed: it is not on a local disk file system";
        return lookup;
    }
    // Down from the root by the same lists that the scan walks, so a folder that the walk would
    // never reach (another mount, a name beginning with ".") is refused here as well.
    for (size_t start = node->GetPath().size(); start < real.size();) {
        size_t end = real.find('/', start);
        std::string name = real.substr(start, end - start);
        std::string childPath = node->GetPath() + name + "/";
        FolderNode* next = nullptr;
        for (const auto& child : node->GetSubfolders()) {
            if (child->GetPath() == childPath) {
                next = child.get();
                break;
            }
        }
        if (!next) {
            lookup.error = name[0] == '.'
                               ? "cannot be analysed: folders whose names begin with \".\" are left out"
                               : "cannot be analysed: it lies on a file system that is not a local disk";
            return lookup;
        }
        node = next;
        start = end + 1;
    }
    lookup.node = node;
    return lookup;
}

std::vector<FolderNode*> CountFolders(FolderNode* top, const ProgressFn& progress) {
    std::vector<FolderNode*> counted;
    std::vector<FolderNode*> stack{top};
    while (!stack.empty()) {
        FolderNode* folder = stack.back();
        stack.pop_back();
        counted.push_back(folder);
        if (progress) progress(0, static_cast<int>(counted.size()));
        PushChildren(folder, stack);
    }
    return counted;
}

std::vector<FolderNode*> ScanTree(FolderNode* top, const std::vector<FolderNode*>& counted,
                                  unsigned jobs, const ProgressFn& progress) {
    std::optional<ScanPipeline> pipeline;
    if (jobs > 1 && counted.size() > 1) pipeline.emplace(counted, jobs);
    size_t nextCounted = 0;

    std::vector<FolderNode*> scanned;
    std::vector<FolderNode*> stack{top};
    while (!stack.empty()) {
        FolderNode* folder = stack.back();
        stack.pop_back();
        scanned.push_back(folder);
        if (progress) progress(static_cast<int>(scanned.size()), static_cast<int>(counted.size()));
        if (!pipeline) {
            folder->ScanFiles(true);
        } else if (nextCounted < counted.size() && counted[nextCounted] == folder) {
            folder->ApplyScan(pipeline->Take(nextCounted++));
        } else {
            // Created below a folder without subfolders between the passes: not read ahead.
            folder->ApplyScan(folder->CollectScan());
        }
        PushChildren(folder, stack);
    }
    return scanned;
}

unsigned DefaultJobs() {
    // The cores this process may run on, which a container or taskset can make fewer than the
    // machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                         ? static_cast<unsigned>(CPU_COUNT(&allowed))
                         : std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}

}  // namespace tessaly::report
