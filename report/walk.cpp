#include "report/walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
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

// Lists folders on worker threads, each folder by exactly one thread, until the tree below the
// top is loaded. GetSubfolders only touches the node it is called on, so distinct nodes can be
// listed at the same time.
class ParallelListing {
public:
    ParallelListing(FolderNode* top, unsigned jobs, const ProgressFn& progress) : pending_{top} {
        std::vector<std::thread> workers;
        workers.reserve(jobs);
        for (unsigned i = 0; i < jobs; ++i) workers.emplace_back([this] { Work(); });
        // Progress is drawn here, on the caller's thread, while the workers list.
        std::unique_lock lock(mutex_);
        while (!done_) {
            finished_.wait_for(lock, std::chrono::milliseconds(50));
            int found = static_cast<int>(found_);
            lock.unlock();
            if (progress) progress(0, found);
            lock.lock();
        }
        lock.unlock();
        for (auto& worker : workers) worker.join();
        if (error_) std::rethrow_exception(error_);
    }

    // Folders whose listing found no subfolders: GetSubfolders would list them again.
    [[nodiscard]] bool IsLeaf(const FolderNode* folder) const { return leaves_.count(folder) != 0; }

private:
    void Work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0 || error_; });
            if (pending_.empty() || error_) {
                done_ = true;
                changed_.notify_all();
                finished_.notify_all();
                return;
            }
            FolderNode* folder = pending_.back();
            pending_.pop_back();
            ++busy_;
            lock.unlock();

            std::vector<FolderNode*> children;
            std::exception_ptr error;
            try {
                for (const auto& child : folder->GetSubfolders()) children.push_back(child.get());
            } catch (...) {
                error = std::current_exception();
            }

            lock.lock();
            --busy_;
            if (error) error_ = error;
            if (children.empty()) leaves_.insert(folder);
            found_ += children.size();
            pending_.insert(pending_.end(), children.begin(), children.end());
            const bool last = busy_ == 0 && pending_.empty();
            lock.unlock();
            if (last || error) {
                changed_.notify_all();
            } else {
                for (size_t i = 0; i < children.size(); ++i) changed_.notify_one();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;   // work to take, or the end
    std::condition_variable finished_;  // the caller's: the tree is loaded
    std::vector<FolderNode*> pending_;
    std::unordered_set<const FolderNode*> leaves_;
    size_t found_ = 1;
    unsigned busy_ = 0;
    bool done_ = false;
    std::exception_ptr error_;
};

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
        room_.notify_one();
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
            ready_.notify_one();  // only the caller waits here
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

std::vector<FolderNode*> CountFolders(FolderNode* top, unsigned jobs, const ProgressFn& progress) {
    std::optional<ParallelListing> listing;
    if (jobs > 1) listing.emplace(top, jobs, progress);

    std::vector<FolderNode*> counted;
    std::vector<FolderNode*> stack{top};
    while (!stack.empty()) {
        FolderNode* folder = stack.back();
        stack.pop_back();
        counted.push_back(folder);
        if (!listing && progress) progress(0, static_cast<int>(counted.size()));
        if (listing && listing->IsLeaf(folder)) continue;
        const FolderList& children = folder->GetSubfolders();  // loaded already with jobs > 1
        for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(child->get());
    }
    if (listing && progress) progress(0, static_cast<int>(counted.size()));
    return counted;
}

void ScanFolders(const std::vector<FolderNode*>& counted, unsigned jobs, const ProgressFn& progress) {
    std::optional<ScanPipeline> pipeline;
    if (jobs > 1 && counted.size() > 1) pipeline.emplace(counted, jobs);
    const int total = static_cast<int>(counted.size());
    for (size_t i = 0; i < counted.size(); ++i) {
        if (progress) progress(static_cast<int>(i + 1), total);
        if (pipeline) {
            counted[i]->ApplyScan(pipeline->Take(i));
        } else {
            counted[i]->ScanFiles(true);
        }
    }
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
