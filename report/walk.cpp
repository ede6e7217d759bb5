// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/text.h"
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

// The two passes on worker threads. Listing comes first, so that the order is known early and
// the caller can start applying while the reads go on. GetSubfolders only touches the node it is
// called on and CollectScan touches none, and once the tree is listed the workers only read, so
// the caller may apply results and update states meanwhile.
class ParallelAnalysis {
public:
    ParallelAnalysis(FolderNode* top, unsigned jobs) : toList_{top} {
        workers_.reserve(jobs);
        for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { Work(); });
    }

    ~ParallelAnalysis() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    ParallelAnalysis(const ParallelAnalysis&) = delete;
    ParallelAnalysis& operator=(const ParallelAnalysis&) = delete;

    // Waits until every folder is listed, showing the count meanwhile; then the pre-order.
    std::vector<FolderNode*> Count(FolderNode* top, const ProgressFn& progress) {
        std::unique_lock lock(mutex_);
        while (!listed_ && !error_) {
            progressed_.wait_for(lock, std::chrono::milliseconds(50));
            int found = static_cast<int>(found_);
            lock.unlock();
            if (progress) progress(0, found);
            lock.lock();
        }
        if (error_) std::rethrow_exception(error_);
        const int found = static_cast<int>(found_);
        lock.unlock();
        if (progress) progress(0, found);  // the whole count, however fast it came

        std::vector<FolderNode*> counted;
        std::vector<FolderNode*> stack{top};
        while (!stack.empty()) {
            FolderNode* folder = stack.back();
            stack.pop_back();
            counted.push_back(folder);
            // A folder listed without subfolders would be listed again by GetSubfolders.
            if (leaves_.count(folder) != 0) continue;
            const FolderList& children = folder->GetSubfolders();
            for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(child->get());
        }
        return counted;
    }

    FolderScanResult Take(const FolderNode* folder) {
        std::unique_lock lock(mutex_);
        progressed_.wait(lock, [&] { return error_ || collected_.count(folder) != 0; });
        if (error_) std::rethrow_exception(error_);
        auto found = collected_.find(folder);
        FolderScanResult result = std::move(found->second);
        collected_.erase(found);
        return result;
    }

private:
    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || error_ || !toList_.empty() || !toCollect_.empty(); });
            if (stopping_ || error_) return;
            try {
                if (!toList_.empty()) {
                    FolderNode* folder = toList_.back();
                    toList_.pop_back();
                    ++listing_;
                    lock.unlock();
                    std::vector<FolderNode*> children;
                    for (const auto& child : folder->GetSubfolders()) children.push_back(child.get());
                    lock.lock();
                    --listing_;
                    if (children.empty()) leaves_.insert(folder);
                    found_ += children.size();
                    toList_.insert(toList_.end(), children.begin(), children.end());
                    toCollect_.push_back(folder);
                    listed_ = toList_.empty() && listing_ == 0;
                    // The children to list and this folder to read.
                    for (size_t i = 0; i <= children.size(); ++i) work_.notify_one();
                    if (listed_) progressed_.notify_one();
                } else {
                    const FolderNode* folder = toCollect_.front();
                    toCollect_.pop_front();
                    lock.unlock();
                    FolderScanResult result = folder->CollectScan();
                    lock.lock();
                    collected_.emplace(folder, std::move(result));
                    progressed_.notify_one();  // only the caller waits there
                }
            } catch (...) {
                if (!lock.owns_lock()) lock.lock();
                error_ = std::current_exception();
                progressed_.notify_all();
                work_.notify_all();
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;        // a folder to list or to read, or the end
    std::condition_variable progressed_;  // the caller's: listed, or a folder read
    std::vector<FolderNode*> toList_;     // depth first, like the count
    std::deque<const FolderNode*> toCollect_;
    std::unordered_set<const FolderNode*> leaves_;
    std::unordered_map<const FolderNode*, FolderScanResult> collected_;  // read, not applied yet
    size_t found_ = 1;
    unsigned listing_ = 0;
    bool listed_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> workers_;
};

// Why the folder's listing of subfolders leaves out the named one.
std::string WhyNotListed(const std::string& folder, const std::string& name) {
    if (name[0] == '.') return "cannot be analysed: folders whose names begin with \".\" are left out";
    // A folder the user may enter but not list (mode 711) gives no subfolders to walk down.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "cannot be analysed: " + EscapeForDisplay(folder) + " cannot be read: " + std::strerror(errno);
    close(fd);
    return "cannot be analysed: it lies on another mount, not a local disk or a disk mounted a second time";
}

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
            lookup.error = WhyNotListed(node->GetPath(), name);
            return lookup;
        }
        node = next;
        start = end + 1;
    }
    lookup.node = node;
    return lookup;
}

std::vector<FolderNode*> AnalyseTree(FolderNode* top, unsigned jobs, const ProgressFn& progress) {
    std::vector<FolderNode*> counted;
    if (jobs <= 1) {
        std::vector<FolderNode*> stack{top};
        while (!stack.empty()) {
            FolderNode* folder = stack.back();
            stack.pop_back();
            counted.push_back(folder);
            if (progress) progress(0, static_cast<int>(counted.size()));
            const FolderList& children = folder->GetSubfolders();
            for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(child->get());
        }
        for (size_t i = 0; i < counted.size(); ++i) {
            if (progress) progress(static_cast<int>(i + 1), static_cast<int>(counted.size()));
            counted[i]->ScanFiles(true);
        }
        return counted;
    }

    ParallelAnalysis analysis(top, jobs);
    counted = analysis.Count(top, progress);
    for (size_t i = 0; i < counted.size(); ++i) {
        if (progress) progress(static_cast<int>(i + 1), static_cast<int>(counted.size()));
        counted[i]->ApplyScan(analysis.Take(counted[i]));
    }
    return counted;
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
