// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/analysis.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tessaly {

namespace {

std::atomic<bool> g_hiddenEntries{false};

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
    std::vector<FolderNode*> Count(FolderNode* top) {
        std::unique_lock lock(mutex_);
        progressed_.wait(lock, [&] { return listed_ || error_; });
        if (error_) std::rethrow_exception(error_);
        lock.unlock();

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


}  // namespace

void SetHiddenEntries(bool shown) { g_hiddenEntries = shown; }

bool HiddenEntries() { return g_hiddenEntries; }

bool IsListedName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.front() != '.' || g_hiddenEntries;
}

UnreadableReason ReasonOfError(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return UnreadableReason::Permission;
    case ENOENT: return UnreadableReason::Vanished;
    case EIO:
    case EUCLEAN:
    case ENODATA: return UnreadableReason::IoError;
    case EXDEV: return UnreadableReason::OtherMount;
    case ELOOP:
    case ENOTDIR: return UnreadableReason::Replaced;
    default: return UnreadableReason::Other;
    }
}

std::string UnreadableText(const UnreadableEntry& entry) {
    switch (entry.reason) {
    case UnreadableReason::Permission: return "permission denied";
    case UnreadableReason::Vanished: return "vanished during the analysis";
    case UnreadableReason::IoError: return entry.error ? std::string("I/O error: ") + std::strerror(entry.error) : "I/O error";
    case UnreadableReason::OtherMount: return "on another mount";
    case UnreadableReason::Replaced: return "replaced during the analysis, not followed";
    case UnreadableReason::Other: break;
    }
    return entry.error ? std::strerror(entry.error) : "could not be read";
}

AnalysisResult AnalyseTree(FolderNode* top, const AnalysisOptions& options) {
    AnalysisResult result;
    const unsigned readers = options.readers ? options.readers : DefaultReaders();
    auto stop = [&] { return options.cancelled && options.cancelled(); };
    auto apply = [&](FolderNode* folder, FolderScanResult&& scan) {
        for (auto& entry : scan.unreadable) result.unreadable.push_back(std::move(entry));
        scan.unreadable.clear();
        result.files += static_cast<uint64_t>(scan.fileCount);
        result.fragmented += scan.files.size();
        folder->ApplyScan(std::move(scan));
        result.folders.push_back(folder);
    };

    std::vector<FolderNode*> counted;
    if (readers <= 1) {
        std::vector<FolderNode*> stack{top};
        while (!stack.empty()) {
            if (stop()) {
                result.cancelled = true;
                return result;
            }
            FolderNode* folder = stack.back();
            stack.pop_back();
            counted.push_back(folder);
            if (options.counting) options.counting(static_cast<int>(counted.size()));
            const FolderList& children = folder->GetSubfolders();
            for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(child->get());
        }
        result.counted = static_cast<int>(counted.size());
        for (size_t i = 0; i < counted.size(); ++i) {
            if (stop()) {
                result.cancelled = true;
                return result;
            }
            if (options.scanning) options.scanning(static_cast<int>(i + 1), result.counted);
            apply(counted[i], counted[i]->CollectScan());
        }
        return result;
    }

    ParallelAnalysis analysis(top, readers);
    counted = analysis.Count(top);
    result.counted = static_cast<int>(counted.size());
    for (int i = 1; options.counting && i <= result.counted; ++i) options.counting(i);
    for (size_t i = 0; i < counted.size(); ++i) {
        if (stop()) {
            result.cancelled = true;
            return result;
        }
        if (options.scanning) options.scanning(static_cast<int>(i + 1), result.counted);
        apply(counted[i], analysis.Take(counted[i]));
    }
    return result;
}

unsigned DefaultReaders() {
    // The cores this process may run on, which a container or taskset can make fewer than the
    // machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                         ? static_cast<unsigned>(CPU_COUNT(&allowed))
                         : std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}

}  // namespace tessaly
