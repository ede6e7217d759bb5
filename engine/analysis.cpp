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

// How far the count has come with one folder: each step is set once, in this order.
enum class CountStep : uint8_t {
    Found,   // named by its parent's listing
    Opened,  // its open was tried (or a link count made it unnecessary)
    Listed,  // listed, or not to be listed
};

// One folder of the count, as a reader found it. The caller reads it once it is Listed.
struct Listed {
    std::vector<std::string> names;                 // the subfolders, in listing order
    std::vector<std::unique_ptr<Listed>> children;  // one per name
    std::vector<Skipped> skipped;                   // subfolder names that are not folders of this volume
    int openError = 0;
    bool oneBlock = false;  // its stat found a folder of this volume of at most one block
    CountStep step = CountStep::Found;
    // Its path below the top, while the caller, alone, still has to open and list it itself.
    std::optional<std::string> toList;
    // Its entries are read by its lister from the same listing, once the subfolders are
    // handed out: while that goes on, scanning; then the result goes to its place in the order
    // if the caller counted it by then (index), or waits here for the caller.
    bool scanning = false;
    size_t index = SIZE_MAX;
    std::optional<FolderScanResult> scan;
};

// How far the scan has come with one counted folder.
enum class ScanState : uint8_t {
    ToRead,    // the scan's readers read it
    InCount,   // the reader that listed it for the count reads its entries from that listing
    Read,      // its result waits for the caller
    Unopened,  // the scan could not open it; its result says why
};

// The counted folders in pre-order, with what the scan needs of each.
struct Counted {
    FolderNode* node = nullptr;
    size_t parent = 0;  // index in the order; the top's is its own
    ScanState state = ScanState::ToRead;
    // Held apart until the caller takes it: a walk keeps one Counted per folder to its end.
    std::unique_ptr<FolderScanResult> result;
    std::unique_ptr<Listed> listed;           // kept while its lister reads its entries (InCount)
    std::vector<UnreadableEntry> unreadable;  // found by the count, said before the scan's
    std::vector<bool> oneBlockSubfolders;     // as the count's stats found them, in listing order
};

// A descriptor this thread opened and closes, whatever happens between.
class OwnFd {
public:
    explicit OwnFd(int fd) : fd_(fd) {}
    ~OwnFd() {
        if (fd_ >= 0) close(fd_);
    }
    OwnFd(const OwnFd&) = delete;
    OwnFd& operator=(const OwnFd&) = delete;

private:
    int fd_;
};

// The walk's reader threads. Each has a table of descriptors of its own, so no descriptor passes
// from one thread to another: a reader opens every folder it lists or reads itself, by its path
// below the top (openat2 beneath the top's descriptor, no link followed, no mount crossed), and
// closes it itself. Only the top's two descriptors, opened before the readers start, are in
// every table.
class Pipeline {
public:
    // topFd: the top, which the count lists; every other folder is opened below it. The
    // pipeline's from now on.
    Pipeline(unsigned readers, const VolumeInfo& volume, ScanContext context, int topFd)
        : linksCountSubfolders_(volume.linksCountSubfolders), context_(context), topFd_(topFd) {
        platform::RaiseOpenFileLimit();
        // One reader is the caller itself: a hand-off per folder to a single thread costs more
        // than the reading it would overlap.
        if (readers <= 1) return;
        readers_.reserve(readers);
        for (unsigned i = 0; i < readers; ++i) readers_.emplace_back([this] { Work(); });
    }

    ~Pipeline() {
        StopReaders();
        close(topFd_);
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The count: the caller walks the tree in pre-order as the readers list it ahead.
    bool Count(FolderNode* top, const AnalysisOptions& options, const std::function<bool()>& stop) {
        topPath_ = top->GetPath();
        auto root = std::make_unique<Listed>();
        root->step = CountStep::Opened;
        if (readers_.empty()) {
            root->toList.emplace();
        } else {
            std::lock_guard lock(mutex_);
            countTasks_.push_back({root.get(), std::string()});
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
            if (stop()) {
                // The folders not visited yet go with the stack: no reader may be at one then.
                StopReaders();
                return false;
            }
            Visit visit = std::move(stack.back());
            stack.pop_back();
            Listed& listed = *visit.listed;
            std::unique_lock lock(mutex_, std::defer_lock);
            LockBriefly(lock);
            const size_t index = order_.size();
            Counted& counted = order_.emplace_back();
            counted.node = visit.node;
            counted.parent = index == 0 ? 0 : visit.parent;
            listed.index = index;
            WaitForListing(lock, listed, CountStep::Listed);
            // Whether each subfolder is one is known once its open was tried.
            for (const auto& child : listed.children) WaitForListing(lock, *child, CountStep::Opened);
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
            // Read from the listing that found its subfolders, the scan has nothing to do.
            LockBriefly(lock);
            if (listed.scan) {
                counted.result = std::make_unique<FolderScanResult>(std::move(*listed.scan));
                counted.state = ScanState::Read;
            } else if (listed.scanning) {
                counted.state = ScanState::InCount;
                counted.listed = std::move(visit.listed);
            }
            ++ready_;
            lock.unlock();
            work_.notify_one();
        }
        return true;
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
        WaitAsCaller(lock, [&] { return order_[index].state >= ScanState::Read; });
        callerAwaits_ = kAnyFolder;
        FolderScanResult result = order_[index].result ? std::move(*order_[index].result) : FolderScanResult{};
        order_[index].result.reset();
        order_[index].listed.reset();
        // The window has room for one more: a reader is woken only where it held them back.
        const bool held = nextScan_ < ready_ && nextScan_ >= taken_ + Window();
        taken_ = index + 1;
        lock.unlock();
        if (held) work_.notify_one();
        return result;
    }

    // Whether the scan could not open folder index; asked once it was taken.
    [[nodiscard]] bool OpenFailed(size_t index) const { return order_[index].state == ScanState::Unopened; }

    std::vector<UnreadableEntry>& CountUnreadable(size_t index) { return order_[index].unreadable; }

private:
    void StopReaders() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& reader : readers_) {
            if (reader.joinable()) reader.join();
        }
    }

    struct CountTask {
        Listed* target;
        std::string path;  // below the top; empty for the top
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
    void WaitForListing(std::unique_lock<std::mutex>& lock, Listed& listed, CountStep step) {
        if (listed.step < step) {
            std::optional<CountTask> task;
            if (readers_.empty()) {
                if (listed.toList) task = CountTask{&listed, std::move(*listed.toList)};
                listed.toList.reset();
            } else {
                task = TakeCountTask(listed);
            }
            if (task) {
                lock.unlock();
                ListOne(*task, tryNoAtime_, scanContext_, lock);
            }
        }
        WaitAsCaller(lock, [&] { return listed.step >= step; });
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
            ListOne(task, tryNoAtime, context, lock);
        } else {
            const size_t first = nextScan_;
            const size_t end = std::min({first + RunLength(), ready_, taken_ + Window()});
            nextScan_ = end;
            // What is left is for the next reader: the caller wakes readers only where the window
            // held them back, and the count one per folder it merged.
            if (!readers_.empty() && HasWork()) work_.notify_one();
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
        // Not taken, the walk is as right, only slower.
        platform::TakePrivateDescriptorTable();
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
                work_.notify_all();
                return;
            }
        }
    }

    // Opens and lists one folder of the count, and scans its entries from the same listing, so
    // that each folder is listed once and opened once; returns with the lock held.
    void ListOne(CountTask& task, bool& tryNoAtime, ScanContext& context, std::unique_lock<std::mutex>& lock) {
        Listed& target = *task.target;
        int fd = topFd_;  // the top, listed here once
        if (!task.path.empty()) {
            if (context_.beforeOpenFolder) context_.beforeOpenFolder(topFd_, task.path.c_str());
            fd = platform::OpenFolderBeneath(topFd_, task.path, tryNoAtime);
            const int error = fd < 0 ? errno : 0;
            LockBriefly(lock);
            if (fd < 0) {
                target.openError = error;
                target.step = CountStep::Listed;
                WakeCaller(lock);
                return;
            }
            target.step = CountStep::Opened;
            UnlockAndWake(lock);
        }

        std::vector<std::string> names;
        std::vector<std::unique_ptr<Listed>> children;
        std::vector<Skipped> skipped;
        std::vector<size_t> toList;  // the children to open and list, by index
        // The entries to scan, kept from the listing until its subfolders are handed out, so that
        // readers list them while this one reads the entries: the names one after the other,
        // each ending in NUL, as the scan takes them.
        thread_local std::string entryNames;
        struct ToScan {
            size_t name;  // where in entryNames
            uint32_t size;
            platform::EntryType type;
            bool oneBlock;
            uint64_t inode;  // as listed, for the maps read whole
        };
        thread_local std::vector<ToScan> toScan;
        entryNames.clear();
        toScan.clear();
        const OwnFd own(fd == topFd_ ? -1 : fd);
        platform::EntryReader reader(fd);
        platform::DirEntry entry;
        auto keep = [&](const platform::DirEntry& listed, bool oneBlock) {
            toScan.push_back(
                {entryNames.size(), static_cast<uint32_t>(listed.name.size()), listed.type, oneBlock, listed.inode});
            entryNames.append(listed.name);
            entryNames.push_back('\0');
        };
        while (reader.Next(entry)) {
            if (!IsListedName(entry.name)) continue;
            if (entry.type != platform::EntryType::Folder) {
                if (entry.type == platform::EntryType::File) keep(entry, false);  // nothing else is opened
                continue;
            }
            auto child = std::make_unique<Listed>();
            if (linksCountSubfolders_) {
                // One stat tells a folder without subfolders, which then needs no open and no
                // listing; it tells a link or another mount in the folder's place as well, which
                // the scan would not map either.
                platform::FolderAttributes attributes;
                int error = 0;
                if (auto reason = NotToWalk(fd, entry.name.data(), context_.volumeMount, attributes, error)) {
                    skipped.push_back({std::string(entry.name), *reason, error});
                    continue;
                }
                if (error == 0) {
                    child->oneBlock = OneUnitAtMost(*context_.extents, attributes.allocatedBytes, context_.clusterSize);
                    if (attributes.linkCount == 2) child->step = CountStep::Listed;
                }
            }
            if (context.analyseFolders) keep(entry, child->oneBlock);
            if (child->step != CountStep::Listed) toList.push_back(children.size());
            names.emplace_back(entry.name);
            children.push_back(std::move(child));
        }
        LockBriefly(lock);
        target.names = std::move(names);
        target.children = std::move(children);
        target.skipped = std::move(skipped);
        // Pushed last one first, so that readers take the first one first: the walk goes deep, few
        // descriptors stay open, and folders are listed in the order the caller counts them.
        for (size_t i = toList.size(); i-- > 0;) {
            const size_t child = toList[i];
            std::string path = task.path.empty() ? target.names[child] : task.path + '/' + target.names[child];
            if (readers_.empty()) {
                target.children[child]->toList = std::move(path);
            } else {
                countTasks_.push_back({target.children[child].get(), std::move(path)});
            }
        }
        target.step = CountStep::Listed;
        target.scanning = true;
        UnlockAndWake(lock, readers_.empty() ? 0 : toList.size());

        const std::string path = task.path.empty() ? topPath_ : topPath_ + task.path + '/';
        FolderEntryScan scan(fd, path, context);
        for (const ToScan& kept : toScan) {
            scan.Entry({std::string_view(entryNames.data() + kept.name, kept.size), kept.type, kept.inode},
                       kept.oneBlock);
        }
        FolderScanResult scanned = scan.Finish(reader.error());
        LockBriefly(lock);
        target.scanning = false;
        if (target.index == SIZE_MAX) {
            target.scan = std::move(scanned);
            WakeCaller(lock);
            return;
        }
        // Counted, and perhaps merged: the caller may free target once this is Read.
        const size_t index = target.index;
        order_[index].result = std::make_unique<FolderScanResult>(std::move(scanned));
        order_[index].state = ScanState::Read;
        WakeCaller(lock, index);
    }

    // Opens one counted folder that the count did not list (a link count told it had no
    // subfolders, or its open failed) below the top and reads it; returns with the lock held. A
    // folder below one that could not be opened is read if its path still leads to one, and left
    // out by the caller, who knows its parents.
    void ScanOne(size_t index, bool& tryNoAtime, ScanContext& context, std::unique_lock<std::mutex>& lock) {
        Counted& folder = order_[index];
        if (folder.state != ScanState::ToRead) return;
        lock.unlock();
        const std::string& path = folder.node->GetPath();
        // Below the top, without the "/" at its end; the top itself is always listed by the count.
        const std::string below = path.substr(topPath_.size(), path.size() - topPath_.size() - 1);
        if (context_.beforeOpenFolder) context_.beforeOpenFolder(topFd_, below.c_str());
        const int fd = platform::OpenFolderBeneath(topFd_, below, tryNoAtime);
        const int error = fd < 0 ? errno : 0;
        FolderScanResult result;
        if (fd >= 0) {
            const OwnFd own(fd);
            result = folder.node->CollectScanAt(fd, context, &folder.oneBlockSubfolders);
        } else {
            result.unreadable.push_back({folder.node->GetPath(), ReasonOfError(error), error});
            result.notThere = IsNotThere(error);
        }
        LockBriefly(lock);
        folder.result = std::make_unique<FolderScanResult>(std::move(result));
        folder.state = fd < 0 ? ScanState::Unopened : ScanState::Read;
        WakeCaller(lock, index);
    }

    const bool linksCountSubfolders_;
    const ScanContext context_;
    const int topFd_;
    std::string topPath_;
    std::mutex mutex_;
    std::condition_variable work_;      // a folder to list or to read, or the end
    std::condition_variable callerCv_;  // the caller's: a folder listed, opened or read
    bool callerWaits_ = false;
    static constexpr size_t kAnyFolder = SIZE_MAX;
    size_t callerAwaits_ = kAnyFolder;  // the folder whose scan the caller waits for, if one
    std::exception_ptr error_;
    std::vector<CountTask> countTasks_;  // a stack: the last one pushed is taken first
    // Appended by the caller during the count, under the lock; a deque, as readers hold
    // references into it while it grows.
    std::deque<Counted> order_;
    size_t ready_ = 0;  // the first folders of the order that are counted and merged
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
        folder->ApplyScan(FolderScanResult{}, options.stateChanged);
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
        folder->ApplyScan(std::move(scan), options.stateChanged);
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
    // Outlives the pipeline's readers.
    const std::unique_ptr<platform::InodeExtents> maps =
        options.wholeMaps ? context.ReadWholeMaps(topFd, readers) : nullptr;

    Pipeline pipeline(readers, volume, context, topFd);
    if (!pipeline.Count(top, options, stop)) {
        result.cancelled = true;
        return result;
    }
    const std::deque<Counted>& order = pipeline.EndCount();
    result.counted = static_cast<int>(order.size());

    // Estimates are bounded by what every folder applied holds, a cancelled walk's too.
    auto finish = [&](bool cancelled) {
        result.fragmented += bounds.Apply(result.folders, options.stateChanged);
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
    // Not opened by the scan, or below such a folder.
    std::vector<bool> unopened(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        if (stop()) return finish(true);
        if (options.scanning) options.scanning(++done, result.counted);
        FolderNode* folder = order[i].node;
        FolderScanResult scan = pipeline.Take(i);
        const bool parentUnopened = i > 0 && unopened[order[i].parent];
        unopened[i] = parentUnopened || pipeline.OpenFailed(i);
        if (parentUnopened) {
            // Below a folder that could not be opened, nothing is said twice, whatever its path
            // led to since.
            scan = FolderScanResult{};
            scan.notThere = true;
        }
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
