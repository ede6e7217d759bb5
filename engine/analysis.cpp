// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/analysis.h"

#include <fnmatch.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/estimates.h"
#include "engine/volumes.h"
#include "platform/entry.h"

namespace tessaly {

namespace {

std::atomic<bool> g_hiddenEntries{false};
// Set only while no analysis runs, as the hidden entries' switch.
std::vector<std::string> g_excludedNames;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// The pipeline's lock is held for well under a microsecond at a time. A thread that finds it
// taken tries again for about as long before it sleeps: a sleep costs a system call on both
// sides and a wake-up on another core.
void LockBriefly(std::unique_lock<std::mutex>& lock) {
    constexpr int kTries = 64;
    for (int i = 0; i < kTries; ++i) {
        if (lock.try_lock()) return;
        CpuRelax();
    }
    lock.lock();
}

// An open folder, shared by the tasks that still have to open something below it.
struct FolderFd {
    explicit FolderFd(int f) : fd(f) {}
    ~FolderFd() {
        if (fd >= 0) close(fd);
    }
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    int fd;
};
using SharedFd = std::shared_ptr<FolderFd>;

struct FolderIdentityHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& id) const {
        return std::hash<uint64_t>()(id.second) ^ (std::hash<uint64_t>()(id.first) * 0x9e3779b97f4a7c15ull);
    }
};

struct Skipped {
    std::string name;
    UnreadableReason reason;
    int error;
};

// One folder of the count, as a reader found it. The caller reads it once done is set.
struct Listed {
    std::vector<std::string> names;                 // the subfolders, in listing order
    std::vector<std::unique_ptr<Listed>> children;  // one per name
    std::vector<Skipped> skipped;                   // subfolder names that are not folders of this volume
    int openError = 0;
    bool oneBlock = false;  // its stat found a folder of this volume of at most one block
    bool opened = false;    // the open was tried (or a link count made it unnecessary)
    bool done = false;      // listed, or not to be listed
    // Its open and listing, when the caller does them itself as they are needed.
    SharedFd parent;
    const char* name = nullptr;
};

// The counted folders in pre-order, with what the scan pass needs to open each below its parent.
struct Counted {
    FolderNode* node = nullptr;
    size_t parent = 0;        // index in the order; the top's is its own
    size_t childrenLeft = 0;  // subfolders still to be opened below its descriptor
    SharedFd fd;              // until its reader took it and childrenLeft is 0
    bool opening = false;     // a reader opens it now
    bool opened = false;
    bool failed = false;        // could not be opened: its subfolders are not tried
    bool parentFailed = false;  // not tried, as its parent could not be opened
    bool taken = false;         // its reader has its descriptor
    int openError = 0;
    bool collected = false;
    FolderScanResult result;
    std::vector<UnreadableEntry> unreadable;  // found by the count, said before the scan's
    std::vector<bool> oneBlockSubfolders;     // as the count's stats found them, in listing order
};

class Pipeline {
public:
    Pipeline(unsigned readers, const VolumeInfo& volume, ScanContext context)
        : linksCountSubfolders_(volume.linksCountSubfolders), context_(context) {
        platform::RaiseOpenFileLimit();
        // One reader is the caller itself: a hand-off per folder to a single thread costs more
        // than the reading it would overlap.
        if (readers <= 1) return;
        readers_.reserve(readers);
        for (unsigned i = 0; i < readers; ++i) readers_.emplace_back([this] { Work(); });
    }

    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        opened_.notify_all();
        for (auto& reader : readers_) reader.join();
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The count: the caller walks the tree in pre-order as the readers list it ahead.
    bool Count(FolderNode* top, int topFd, const AnalysisOptions& options, const std::function<bool()>& stop) {
        auto root = std::make_unique<Listed>();
        root->opened = true;
        if (readers_.empty()) {
            root->parent = std::make_shared<FolderFd>(topFd);
        } else {
            std::lock_guard lock(mutex_);
            countTasks_.push_back({std::make_shared<FolderFd>(topFd), root.get(), nullptr});
        }
        work_.notify_one();

        struct Visit {
            FolderNode* node;
            std::unique_ptr<Listed> listed;
            size_t parent;
        };
        std::vector<Visit> stack;
        stack.push_back({top, std::move(root), 0});
        while (!stack.empty()) {
            if (stop()) return false;
            Visit visit = std::move(stack.back());
            stack.pop_back();
            Listed& listed = *visit.listed;
            std::unique_lock lock(mutex_, std::defer_lock);
            LockBriefly(lock);
            const size_t index = order_.size();
            Counted& counted = order_.emplace_back();
            counted.node = visit.node;
            counted.parent = index == 0 ? 0 : visit.parent;
            if (index == 0) counted.fd = std::move(scanTop_);
            WaitForListing(lock, listed, &Listed::done);
            // Whether each subfolder is one is known once its open was tried.
            for (const auto& child : listed.children) WaitForListing(lock, *child, &Listed::opened);
            lock.unlock();

            // Counted once listed: a folder made below it from now on is one made between the passes.
            if (options.counting) options.counting(static_cast<int>(order_.size()));
            std::vector<std::string> names;
            std::vector<std::unique_ptr<Listed>> children;
            std::vector<bool> oneBlock;
            auto& unreadable = counted.unreadable;
            for (const Skipped& skip : listed.skipped) {
                unreadable.push_back({visit.node->GetPath() + skip.name + '/', skip.reason, skip.error});
            }
            for (size_t i = 0; i < listed.names.size(); ++i) {
                const int error = listed.children[i]->openError;
                if (error != 0 && IsNotThere(error)) {
                    unreadable.push_back({visit.node->GetPath() + listed.names[i] + '/', ReasonOfError(error), error});
                    continue;
                }
                oneBlock.push_back(listed.children[i]->oneBlock);
                names.push_back(std::move(listed.names[i]));
                children.push_back(std::move(listed.children[i]));
            }
            FolderList gone;
            if (listed.openError == 0) {
                visit.node->MergeSubfolders(std::move(names), gone);
                visit.node->AdoptSubfolders(std::move(gone));
                counted.oneBlockSubfolders = std::move(oneBlock);
            } else {
                children.clear();  // not listed: its subfolders, if any, stay as they were
            }
            // The merged list is in listing order, as the names and their listings are.
            const FolderList& subfolders = visit.node->GetSubfoldersAsListed();
            for (size_t i = children.size(); i-- > 0;) {
                stack.push_back({subfolders[i].get(), std::move(children[i]), index});
            }
            // Merged, with its subfolders known: readers may read it now, while the count goes on.
            LockBriefly(lock);
            counted.childrenLeft = children.size();
            ++ready_;
            lock.unlock();
            work_.notify_one();
        }
        return true;
    }

    // The scan's own descriptor of the top, opened before the count so that readers can read
    // ahead in it while the count goes on; -1 with its errno in topError.
    void SetScanTop(int topFd, int topError) {
        if (topFd >= 0) scanTop_ = std::make_shared<FolderFd>(topFd);
        topError_ = topError;
    }

    // The scan: readers read ahead in the count's order, the caller applies in that order.
    const std::deque<Counted>& EndCount() {
        std::lock_guard lock(mutex_);
        countTasks_.clear();
        return order_;
    }

    FolderScanResult Take(size_t index) {
        std::unique_lock lock(mutex_, std::defer_lock);
        LockBriefly(lock);
        callerAwaits_ = index;
        WaitAsCaller(lock, [&] { return order_[index].collected; });
        callerAwaits_ = kAnyFolder;
        FolderScanResult result = std::move(order_[index].result);
        taken_ = index + 1;
        lock.unlock();
        work_.notify_one();  // the window has room for one more
        return result;
    }

    std::vector<UnreadableEntry>& CountUnreadable(size_t index) { return order_[index].unreadable; }

private:
    struct CountTask {
        SharedFd parent;  // for the top: its own descriptor
        Listed* target;
        const char* name;  // below parent; null for the top
    };

    // Wakes only a thread that sleeps: most results are there before the caller asks for them.
    template <typename Ready>
    void WaitAsCaller(std::unique_lock<std::mutex>& lock, Ready ready) {
        if (readers_.empty()) {
            // Nothing runs ahead: the caller does the readers' work until what it waits for is there.
            while (!ready() && DoOne(lock, tryNoAtime_, scanContext_)) {
            }
            return;
        }
        if (!ready()) {
            callerWaits_ = true;
            callerCv_.wait(lock, [&] { return error_ || ready(); });
            callerWaits_ = false;
        }
        if (error_) std::rethrow_exception(error_);
    }
    // In the count the caller waits for one folder at a time. Alone, it opens or lists just that
    // one, so the walk goes on in its own order as far as it has read. With readers, it lists the
    // folder itself while no reader has taken it yet: waking a reader for it would cost more than
    // the listing, and the walk would wait for it.
    void WaitForListing(std::unique_lock<std::mutex>& lock, Listed& listed, bool Listed::*state) {
        if (!(listed.*state)) {
            std::optional<CountTask> task;
            if (readers_.empty()) {
                if (listed.parent) task = CountTask{std::move(listed.parent), &listed, listed.name};
            } else {
                task = TakeCountTask(listed);
            }
            if (task) {
                lock.unlock();
                ListOne(*task, tryNoAtime_, lock);
            }
        }
        WaitAsCaller(lock, [&] { return listed.*state; });
    }
    // The task that lists target, if no reader has taken it: near the top of the stack, as the
    // caller counts folders in the order their tasks were pushed.
    std::optional<CountTask> TakeCountTask(const Listed& target) {
        constexpr size_t kLookedAt = 64;
        const size_t end = countTasks_.size();
        for (size_t i = end; i-- > 0 && end - i <= kLookedAt;) {
            if (countTasks_[i].target != &target) continue;
            CountTask task = std::move(countTasks_[i]);
            countTasks_.erase(countTasks_.begin() + static_cast<std::ptrdiff_t>(i));
            return task;
        }
        return std::nullopt;
    }
    // Lets the lock go, then wakes the caller if it waits, and one reader per new task: woken
    // under the lock, they would only wait for it in turn. Returns with the lock let go.
    void UnlockAndWake(std::unique_lock<std::mutex>& lock, size_t newTasks = 0) {
        const bool wakeCaller = callerWaits_;
        lock.unlock();
        if (wakeCaller) callerCv_.notify_one();
        for (size_t i = 0; i < newTasks; ++i) work_.notify_one();
    }
    // Wakes the caller if it waits for what changed: in the scan it waits for one folder, while
    // readers finish others. Returns with the lock held.
    void WakeCaller(std::unique_lock<std::mutex>& lock, size_t collected = kAnyFolder) {
        const bool awaited = callerAwaits_ == kAnyFolder || collected == callerAwaits_;
        if (!callerWaits_ || !awaited) return;
        UnlockAndWake(lock);
        LockBriefly(lock);
    }

    // How far the readers may run ahead of the caller in the scan: far enough to fill the time
    // the count leaves them, and no further, as each folder read holds its records until applied.
    size_t Window() const { return 1024 + 4 * readers_.size(); }

    bool HasWork() const { return !countTasks_.empty() || (nextScan_ < ready_ && nextScan_ < taken_ + Window()); }

    // One folder listed or read, with the lock held before and after; false when there is none.
    bool DoOne(std::unique_lock<std::mutex>& lock, bool& tryNoAtime, ScanContext& context) {
        if (!HasWork()) return false;
        if (!countTasks_.empty()) {
            CountTask task = std::move(countTasks_.back());
            countTasks_.pop_back();
            lock.unlock();
            ListOne(task, tryNoAtime, lock);
        } else {
            const size_t first = nextScan_;
            const size_t end = std::min({first + RunLength(), ready_, taken_ + Window()});
            nextScan_ = end;
            for (size_t index = first; index < end && !stopping_; ++index) ScanOne(index, tryNoAtime, context, lock);
        }
        return true;
    }

    // How many folders in a row a reader takes in the scan. Readers on neighbouring folders meet
    // on the same blocks of inodes, and each waits while another reads the block; apart, they
    // keep as many reads in flight as there are readers. Shorter towards the end, so that none
    // is left alone with a long run.
    size_t RunLength() const {
        if (readers_.empty()) return 1;
        constexpr size_t kLongest = 16;
        return std::clamp<size_t>((ready_ - nextScan_) / (2 * readers_.size()), 1, kLongest);
    }

    void Work() {
        bool tryNoAtime = true;
        ScanContext context = context_;
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || HasWork(); });
            if (stopping_) return;
            try {
                DoOne(lock, tryNoAtime, context);
            } catch (...) {
                // Out of memory, most likely: the caller says so, and every thread stops.
                if (!lock.owns_lock()) lock.lock();
                if (!error_) error_ = std::current_exception();
                stopping_ = true;
                callerCv_.notify_all();
                opened_.notify_all();
                work_.notify_all();
                return;
            }
        }
    }

    // Opens and lists one folder of the count; returns with the lock held.
    void ListOne(CountTask& task, bool& tryNoAtime, std::unique_lock<std::mutex>& lock) {
        int fd;
        if (task.name) {
            if (context_.beforeOpenFolder) context_.beforeOpenFolder(task.parent->fd, task.name);
            fd = platform::OpenFolderAt(task.parent->fd, task.name, tryNoAtime);
            const int error = fd < 0 ? errno : 0;
            task.parent.reset();
            LockBriefly(lock);
            task.target->opened = true;
            if (fd < 0) {
                task.target->openError = error;
                task.target->done = true;
                WakeCaller(lock);
                return;
            }
            UnlockAndWake(lock);
        } else {
            fd = task.parent->fd;  // the top, opened by the caller
        }
        SharedFd own = task.name ? std::make_shared<FolderFd>(fd) : std::move(task.parent);

        std::vector<std::string> names;
        std::vector<std::unique_ptr<Listed>> children;
        std::vector<Skipped> skipped;
        std::vector<Listed*> toList;
        platform::EntryReader reader(fd);
        platform::DirEntry entry;
        while (reader.Next(entry)) {
            if (entry.type != platform::EntryType::Folder || !IsListedName(entry.name)) continue;
            auto child = std::make_unique<Listed>();
            if (linksCountSubfolders_) {
                // One stat tells a folder without subfolders, which then needs no open and no
                // listing; it tells a link or another mount in the folder's place as well.
                platform::FolderAttributes attributes;
                int error = 0;
                if (auto reason = NotToWalk(fd, entry.name.data(), context_.volumeMount, attributes, error)) {
                    skipped.push_back({std::string(entry.name), *reason, error});
                    continue;
                }
                if (error == 0) {
                    child->oneBlock = OneUnitAtMost(*context_.extents, attributes.allocatedBytes, context_.clusterSize);
                    if (attributes.linkCount == 2) child->opened = child->done = true;
                }
            }
            if (!child->done) toList.push_back(child.get());
            names.emplace_back(entry.name);
            children.push_back(std::move(child));
        }
        LockBriefly(lock);
        Listed& target = *task.target;
        target.names = std::move(names);
        target.children = std::move(children);
        target.skipped = std::move(skipped);
        target.done = true;
        // The names stay where they are while the tasks use them: the caller moves them only
        // after every open below this folder was tried.
        // Pushed last one first, so that readers take the first one first: the walk goes deep, few
        // descriptors stay open, and folders are listed in the order the caller counts them.
        size_t child = target.children.size();
        for (size_t i = toList.size(); i-- > 0;) {
            Listed* listed = toList[i];
            while (target.children[--child].get() != listed) {
            }
            if (readers_.empty()) {
                listed->parent = own;
                listed->name = target.names[child].c_str();
            } else {
                countTasks_.push_back({own, listed, target.names[child].c_str()});
            }
        }
        UnlockAndWake(lock, toList.size());
        LockBriefly(lock);
    }

    // Opens folder index in the scan below its parent's descriptor, after the parents above it
    // that their readers have not opened yet: a reader that waited for another's parent would
    // leave its own reads idle, and each folder is still opened below the one its parent's reader
    // reads. Takes and returns the lock held; the folder is opened unless the pipeline stops.
    void OpenInScan(size_t index, bool& tryNoAtime, std::unique_lock<std::mutex>& lock) {
        while (!order_[index].opened && !stopping_) {
            size_t next = index;  // the topmost of it and its parents not opened yet
            while (next != 0 && !order_[order_[next].parent].opened) next = order_[next].parent;
            if (order_[next].opening) {
                ++openWaiters_;
                opened_.wait(lock, [&] { return stopping_ || order_[next].opened; });
                --openWaiters_;
            } else {
                OpenOne(next, tryNoAtime, lock);
            }
        }
    }

    // Opens one folder whose parent is opened; takes and returns the lock held.
    void OpenOne(size_t index, bool& tryNoAtime, std::unique_lock<std::mutex>& lock) {
        Counted& folder = order_[index];
        if (index == 0) {
            folder.openError = topError_;  // opened before the count
        } else {
            Counted& parent = order_[folder.parent];
            folder.opening = true;
            SharedFd parentFd = parent.fd;
            folder.parentFailed = parent.failed;
            if (--parent.childrenLeft == 0 && parent.taken) parent.fd.reset();
            const bool tried = !folder.parentFailed;
            lock.unlock();
            SharedFd fd;
            int error = 0;
            if (tried) {
                const char* name = folder.node->GetDisplayName().c_str();
                if (context_.beforeOpenFolder) context_.beforeOpenFolder(parentFd->fd, name);
                const int opened = platform::OpenFolderAt(parentFd->fd, name, tryNoAtime);
                error = opened < 0 ? errno : 0;
                if (opened >= 0) fd = std::make_shared<FolderFd>(opened);
            }
            parentFd.reset();
            LockBriefly(lock);
            folder.fd = std::move(fd);
            folder.openError = error;
        }
        folder.opening = false;
        folder.opened = true;
        folder.failed = !folder.fd;
        if (openWaiters_ > 0) {
            lock.unlock();
            opened_.notify_all();
            LockBriefly(lock);
        }
    }

    // Opens one counted folder and reads it; returns with the lock held.
    void ScanOne(size_t index, bool& tryNoAtime, ScanContext& context, std::unique_lock<std::mutex>& lock) {
        Counted& folder = order_[index];
        OpenInScan(index, tryNoAtime, lock);
        if (!folder.opened) return;
        SharedFd fd = folder.fd;
        folder.taken = true;
        if (folder.childrenLeft == 0) folder.fd.reset();
        const bool parentFailed = folder.parentFailed;
        const int error = folder.openError;
        lock.unlock();

        FolderScanResult result;
        if (fd) {
            result = folder.node->CollectScanAt(fd->fd, context, &folder.oneBlockSubfolders);
        } else if (!parentFailed) {
            // Below a folder that could not be opened, nothing is said twice.
            result.unreadable.push_back({folder.node->GetPath(), ReasonOfError(error), error});
            result.notThere = IsNotThere(error);
        } else {
            result.notThere = true;
        }
        fd.reset();
        LockBriefly(lock);
        folder.result = std::move(result);
        folder.collected = true;
        WakeCaller(lock, index);
    }

    const bool linksCountSubfolders_;
    const ScanContext context_;
    std::mutex mutex_;
    std::condition_variable work_;      // a folder to list or to read, or the end
    std::condition_variable callerCv_;  // the caller's: a folder listed, opened or read
    std::condition_variable opened_;    // readers': a folder opened in the scan
    bool callerWaits_ = false;
    static constexpr size_t kAnyFolder = SIZE_MAX;
    size_t callerAwaits_ = kAnyFolder;  // the folder whose scan the caller waits for, if one
    std::exception_ptr error_;
    unsigned openWaiters_ = 0;
    std::vector<CountTask> countTasks_;  // a stack: the last one pushed is taken first
    // Appended by the caller during the count, under the lock; a deque, as readers hold
    // references into it while it grows.
    std::deque<Counted> order_;
    size_t ready_ = 0;  // the first folders of the order that are counted and merged
    SharedFd scanTop_;
    int topError_ = 0;
    size_t nextScan_ = 0;
    size_t taken_ = 0;
    bool stopping_ = false;
    // The caller's own, when it is the only reader.
    bool tryNoAtime_ = true;
    ScanContext scanContext_ = context_;
    std::vector<std::thread> readers_;
};

}  // namespace

void SetHiddenEntries(bool shown) { g_hiddenEntries = shown; }

bool HiddenEntries() { return g_hiddenEntries; }

void SetExcludedNames(std::vector<std::string> patterns) { g_excludedNames = std::move(patterns); }

bool IsListedName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.front() == '.' && !g_hiddenEntries) return false;
    if (g_excludedNames.empty()) return true;
    const std::string terminated(name);
    for (const std::string& pattern : g_excludedNames) {
        if (fnmatch(pattern.c_str(), terminated.c_str(), 0) == 0) return false;
    }
    return true;
}

bool IsNotThere(int error) { return error == ELOOP || error == ENOTDIR || error == EXDEV || error == ENOENT; }

UnreadableReason ReasonOfError(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return UnreadableReason::Permission;
        case ENOENT:
            return UnreadableReason::Vanished;
        case EIO:
        case EUCLEAN:
        case ENODATA:
            return UnreadableReason::IoError;
        case EXDEV:
            return UnreadableReason::OtherMount;
        case ELOOP:
        case ENOTDIR:
            return UnreadableReason::Replaced;
        default:
            return UnreadableReason::Other;
    }
}

std::string UnreadableText(const UnreadableEntry& entry) {
    switch (entry.reason) {
        case UnreadableReason::Permission:
            return "permission denied";
        case UnreadableReason::Vanished:
            return "vanished during the analysis";
        case UnreadableReason::IoError:
            return entry.error ? std::string("I/O error: ") + std::strerror(entry.error) : "I/O error";
        case UnreadableReason::OtherMount:
            return "on another mount";
        case UnreadableReason::Replaced:
            return "replaced during the analysis, not followed";
        case UnreadableReason::Other:
            break;
    }
    return entry.error ? std::strerror(entry.error) : "could not be read";
}

AnalysisResult AnalyseTree(FolderNode* top, const AnalysisOptions& options) {
    AnalysisResult result;
    const unsigned readers = options.readers ? options.readers : DefaultReaders();
    auto stop = [&] { return options.cancelled && options.cancelled(); };
    EstimateBounds bounds;
    // Each folder's scan applied on this thread, in pre-order, with the entries that its counting
    // (found) and its scan could not read; then the front end hears of it. Each folder counts
    // once, under the first name it is read by: a folder swapped with a link and back during the
    // walk is found again under the link's name, with all that lies below it.
    std::unordered_set<std::pair<uint64_t, uint64_t>, FolderIdentityHash> read;
    auto readBefore = [&](const FolderScanResult& scan) {
        return scan.identified && !read.emplace(scan.device, scan.inode).second;
    };
    // A folder read before under another name, or one below it or below a folder not there:
    // said only in the first case, counted in none, its node left with nothing.
    auto leaveOut = [&](FolderNode* folder, bool said) {
        const size_t firstUnreadable = result.unreadable.size();
        if (said) result.unreadable.push_back({folder->GetPath(), UnreadableReason::Replaced, 0});
        folder->ApplyScan(FolderScanResult{});
        if (options.applied) {
            options.applied(*folder, std::span<const UnreadableEntry>(result.unreadable).subspan(firstUnreadable));
        }
    };
    auto apply = [&](FolderNode* folder, FolderScanResult&& scan, std::vector<UnreadableEntry>* counting) {
        if (readBefore(scan)) {
            leaveOut(folder, true);
            return false;
        }
        const size_t firstUnreadable = result.unreadable.size();
        if (counting) {
            for (auto& entry : *counting) result.unreadable.push_back(std::move(entry));
        }
        for (auto& entry : scan.unreadable) result.unreadable.push_back(std::move(entry));
        scan.unreadable.clear();
        result.files += static_cast<uint64_t>(scan.fileCount);
        result.fragmented += scan.files.size();
        bounds.Take(folder, scan);
        const bool there = !scan.notThere;  // said, but no folder of the tree: not counted
        folder->ApplyScan(std::move(scan));
        if (there) result.folders.push_back(folder);
        if (options.applied) {
            options.applied(*folder, std::span<const UnreadableEntry>(result.unreadable).subspan(firstUnreadable));
        }
        return there;
    };

    const VolumeInfo& volume = g_volumes.FindVolume(top);
    ScanContext context;
    context.extents = options.extents;
    context.beforeOpenFolder = options.beforeOpenFolder;
    int topFd = top->OpenFolder(context);
    if (topFd < 0) {
        // Nothing below it can be reached: the folder is counted and scanned as empty.
        const int error = errno;
        result.counted = 1;
        if (options.counting) options.counting(1);
        if (stop()) {
            result.cancelled = true;
            return result;
        }
        if (options.scanning) options.scanning(1, 1);
        FolderScanResult empty;
        empty.unreadable.push_back({top->GetPath(), ReasonOfError(error), error});
        apply(top, std::move(empty), nullptr);
        return result;
    }
    context.Begin(volume, topFd, readers);

    const int scanTopFd = top->OpenFolder(context);
    const int scanTopError = scanTopFd < 0 ? errno : 0;
    Pipeline pipeline(readers, volume, context);
    pipeline.SetScanTop(scanTopFd, scanTopError);
    if (!pipeline.Count(top, topFd, options, stop)) {
        result.cancelled = true;
        return result;
    }
    const std::deque<Counted>& order = pipeline.EndCount();
    result.counted = static_cast<int>(order.size());

    // Estimates are bounded by what every folder applied holds, a cancelled walk's too.
    auto finish = [&](bool cancelled) {
        result.fragmented += bounds.Apply(result.folders);
        result.estimated = bounds.estimated();
        result.cancelled = cancelled;
        return std::move(result);
    };
    int done = 0;
    // A folder made between the passes: scanned after its parent, with everything below it.
    std::function<void(FolderNode*)> scanNew = [&](FolderNode* folder) {
        if (stop()) return;
        if (options.scanning) options.scanning(++done, result.counted);
        if (!apply(folder, folder->CollectScan(*options.extents), nullptr)) return;
        for (const auto& child : folder->GetSubfolders()) scanNew(child.get());
    };
    // Not there or read before under another name, and so all below it.
    std::vector<bool> leftOut(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        if (stop()) return finish(true);
        if (options.scanning) options.scanning(++done, result.counted);
        FolderNode* folder = order[i].node;
        FolderScanResult scan = pipeline.Take(i);
        const bool changed = scan.subfoldersChanged;
        if (i > 0 && leftOut[order[i].parent]) {
            // Said with the folder above it.
            leftOut[i] = true;
            leaveOut(folder, false);
            continue;
        }
        if (!apply(folder, std::move(scan), &pipeline.CountUnreadable(i))) {
            leftOut[i] = true;
            continue;
        }
        if (changed) {
            FolderList gone;
            std::vector<FolderNode*> created = folder->RefreshSubfolders(gone);
            folder->AdoptSubfolders(std::move(gone));
            for (FolderNode* child : created) scanNew(child);
        }
    }
    return finish(stop());
}

unsigned DefaultReaders() {
    // The cores this process may run on, which a container or taskset can make fewer than the
    // machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                                                         : std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}

}  // namespace tessaly
