// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/analysis.h"

#include <fnmatch.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// How far the walk has come with one folder. Set under the walk's lock, in this order; each
// folder takes one of the paths Found → Reading → Read (listed by the count, its entries read
// from that listing), Found or ToRead → Reading → Read or Unopened (read by the scan), or
// Found → NotThere.
enum class FolderStep : uint8_t {
    Found,     // named by its parent's listing: the count opens and lists it
    ToRead,    // counted, not listed by the count (a link count says it holds no folder, or its
               // open failed): the scan opens and reads it
    Reading,   // its entries are being read, by its lister from the count's listing or by the scan
    Read,      // its result waits for the caller
    Unopened,  // the scan could not open it; its result says why
    NotThere,  // the count's open found no folder of this volume under its name: neither counted nor scanned
};

// One folder of the walk, from the listing that names it until the caller applies its scan.
struct WalkFolder {
    FolderNode* node = nullptr;
    FolderStep step = FolderStep::Found;
    bool queued = false;                                // read from the scan's queue, in its window
    bool made = false;                                  // its node was made by its parent's listing in this walk
    int countError = 0;                                 // why the count could not open it
    int counted = 0;                                    // its place in the count, from 1, once counted
    std::vector<std::unique_ptr<WalkFolder>> children;  // its subfolders, in listing order
    std::vector<Skipped> skipped;                       // subfolder names that are not folders of this volume
    std::unique_ptr<FolderScanResult> result;
};

// The path of a folder below the walk's top, without the "/" at its end.
std::string BelowTop(const FolderNode& folder, const std::string& topPath) {
    const std::string& path = folder.GetPath();
    return path.substr(topPath.size(), path.size() - topPath.size() - 1);
}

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

// What one reader keeps of its own.
struct Reader {
    bool tryNoAtime = true;
    ScanContext context;
};

// What the walk's readers are given to do, in the pool's order of priority.
class ReaderTasks {
public:
    virtual ~ReaderTasks() = default;
    [[nodiscard]] virtual bool HasTask() const = 0;  // asked under the pool's lock
    // Does one task, with the lock held before and after.
    virtual void DoTask(std::unique_lock<std::mutex>& lock, Reader& reader) = 0;
};

// The walk's reader threads, and the one lock the walk's state is kept under. Each reader has a
// table of descriptors of its own, so no descriptor passes from one thread to another: a reader
// opens every folder it lists or reads itself, by its path below the top (openat2 beneath the
// top's descriptor, no link followed, no mount crossed), and closes it itself. Only the top's two
// descriptors, opened before the readers start, are in every table. With one reader, that one
// is the caller itself: a hand-off per folder to a single thread costs more than the reading it
// would overlap.
class ReaderPool {
public:
    ReaderPool(unsigned readers, const ScanContext& context) : readers_(readers <= 1 ? 0 : readers) {
        caller_.context = context;
        platform::RaiseOpenFileLimit();
    }
    ~ReaderPool() { Stop(); }
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    void Start(std::vector<ReaderTasks*> tasks) {
        tasks_ = std::move(tasks);
        threads_.reserve(readers_);
        for (unsigned i = 0; i < readers_; ++i) threads_.emplace_back([this] { Work(); });
    }
    // Every reader gone once this returns: none is at a folder the caller lets go after.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    [[nodiscard]] std::mutex& Mutex() { return mutex_; }
    [[nodiscard]] bool Threaded() const { return readers_ != 0; }
    [[nodiscard]] size_t Readers() const { return readers_; }
    [[nodiscard]] bool Stopping() const { return stopping_; }

    // The caller waits, under the lock, until ready(); what marks it ready wakes the caller when
    // it is what the caller awaits (WakeCaller). Alone, the caller does the readers' work until
    // then.
    template <typename Ready>
    void WaitAsCaller(std::unique_lock<std::mutex>& lock, const void* awaited, Ready ready) {
        if (!Threaded()) {
            while (!ready() && DoTask(lock, caller_)) {
            }
            return;
        }
        if (!ready()) {
            callerAwaits_ = awaited;
            callerWaits_ = true;
            callerCv_.wait(lock, [&] { return error_ || ready(); });
            callerWaits_ = false;
        }
        if (error_) {
            // Every reader stops before what it may be at goes with the caller's frames.
            const std::exception_ptr error = error_;
            lock.unlock();
            Stop();
            std::rethrow_exception(error);
        }
    }
    // Wakes the caller if it waits for what changed. Returns with the lock held.
    void WakeCaller(std::unique_lock<std::mutex>& lock, const void* changed) {
        if (!callerWaits_ || changed != callerAwaits_) return;
        UnlockAndWake(lock, 0, changed);
        LockBriefly(lock);
    }
    // Lets the lock go, then wakes the caller if it waits for what changed, and one reader per
    // new task: woken under the lock, they would only wait for it in turn.
    void UnlockAndWake(std::unique_lock<std::mutex>& lock, size_t newTasks, const void* changed) {
        const bool wakeCaller = callerWaits_ && changed == callerAwaits_;
        lock.unlock();
        if (wakeCaller) callerCv_.notify_one();
        if (!Threaded()) return;
        for (size_t i = 0; i < std::min<size_t>(newTasks, readers_); ++i) work_.notify_one();
    }
    void WakeReader() {
        if (Threaded()) work_.notify_one();
    }
    void WakeReaders() {
        if (Threaded()) work_.notify_all();
    }

private:
    bool HasTask() const {
        return std::any_of(tasks_.begin(), tasks_.end(), [](const ReaderTasks* tasks) { return tasks->HasTask(); });
    }
    // One task of the first kind that has one, with the lock held before and after; false when none has.
    bool DoTask(std::unique_lock<std::mutex>& lock, Reader& reader) {
        for (ReaderTasks* tasks : tasks_) {
            if (!tasks->HasTask()) continue;
            tasks->DoTask(lock, reader);
            return true;
        }
        return false;
    }

    void Work() {
        // Not taken, the walk is as right, only slower.
        platform::TakePrivateDescriptorTable();
        Reader reader;
        reader.context = caller_.context;
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || HasTask(); });
            if (stopping_) return;
            try {
                DoTask(lock, reader);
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

    const unsigned readers_;
    Reader caller_;  // the caller's own, when it is the only reader
    std::vector<ReaderTasks*> tasks_;
    std::mutex mutex_;
    std::condition_variable work_;      // a task, or the end
    std::condition_variable callerCv_;  // the caller's: what it awaits
    bool callerWaits_ = false;
    const void* callerAwaits_ = nullptr;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

// The scan's half: the folders the count did not list, read by the readers as the count finds
// them, and every folder's result handed to the caller in the order it asks for them.
class FolderScan : public ReaderTasks {
public:
    FolderScan(ReaderPool& pool, const ScanContext& context, int topFd, const std::string& topPath)
        : pool_(pool), context_(context), topFd_(topFd), topPath_(topPath) {}

    // Called with the lock held, in the order of the count.
    void Queue(WalkFolder& folder) {
        folder.step = FolderStep::ToRead;
        queue_.push_back(&folder);
    }

    // The caller, with the lock held: the count it has told so far. A folder is read only once
    // its count was told: a folder made below it from then on is one made between the passes,
    // which the scan finds (its listing is not the node's).
    void Told(int counted) {
        // The first folder queued just became one to read: a reader waiting for it is woken, and
        // wakes the next if there is more. Told in runs, not one folder at a time: readers of
        // neighbouring folders take them in runs (RunLength), and cold, one at a time they waited
        // for each other's blocks of inodes (0.53 s against 0.34 s at 8 jobs on 100,000 files).
        const bool wake = !queue_.empty() && queue_.front()->counted > told_ && queue_.front()->counted <= counted;
        told_ = counted;
        if (wake) pool_.WakeReader();
    }

    [[nodiscard]] bool HasTask() const override {
        return !queue_.empty() && queue_.front()->counted <= told_ && (held_ < Window() || waitingForRead_);
    }

    void DoTask(std::unique_lock<std::mutex>& lock, Reader& reader) override {
        std::array<WalkFolder*, kLongestRun> run{};
        size_t length = 0;
        for (const size_t longest = RunLength(); length < longest && HasTask(); ++length) {
            WalkFolder* folder = queue_.front();
            queue_.pop_front();
            folder->step = FolderStep::Reading;
            folder->queued = true;
            ++held_;
            run[length] = folder;
        }
        // What is left is for the next reader: the caller wakes readers only where the window
        // held them back, and a lister one per run it queued.
        if (HasTask()) pool_.WakeReader();
        for (size_t i = 0; i < length; ++i) {
            // Stopped, the rest stays unread: nobody takes it then.
            if (pool_.Stopping()) return;
            ReadOne(*run[i], reader, lock);
        }
    }

    // The caller, once the count is done: the folders still queued are read in the order the
    // caller takes them, not in the order the count found them, so that the readers go on
    // together through neighbouring folders. In the count's order, eight readers each read their
    // own corner of the tree: cold, on xfs, 8 jobs, 100,000 files, 0.69 s against 0.54 s.
    void InPreOrder(WalkFolder& top) {
        std::unique_lock lock(pool_.Mutex());
        std::deque<WalkFolder*> order;
        std::vector<WalkFolder*> stack{&top};
        while (!stack.empty()) {
            WalkFolder* folder = stack.back();
            stack.pop_back();
            if (folder->step == FolderStep::ToRead) order.push_back(folder);
            for (auto child = folder->children.rbegin(); child != folder->children.rend(); ++child) {
                stack.push_back(child->get());
            }
        }
        queue_ = std::move(order);
    }

    // The result of a folder, once read: the caller's thread.
    FolderScanResult Take(WalkFolder& folder) {
        std::unique_lock lock(pool_.Mutex(), std::defer_lock);
        LockBriefly(lock);
        auto read = [&] { return folder.step >= FolderStep::Read; };
        if (!read()) {
            // Readers held back by the window read on until it is there, wherever it is in the
            // queue; so do those that the window held back until it has a quarter free.
            waitingForRead_ = true;
            if (HasTask()) pool_.WakeReaders();
            pool_.WaitAsCaller(lock, &folder, read);
            waitingForRead_ = false;
        }
        FolderScanResult result = std::move(*folder.result);
        folder.result.reset();
        // Readers held back by the window are woken once it has room for a quarter of it, not
        // for each folder taken: a wake-up per folder cost the caller more than the folder.
        const bool wake = folder.queued && --held_ == Window() - Window() / 4 && !queue_.empty();
        lock.unlock();
        if (wake) pool_.WakeReaders();
        return result;
    }

    // Called by a lister, with the lock held, once the folder's entries are read from its listing.
    void Listed(WalkFolder& folder, FolderScanResult&& result, std::unique_lock<std::mutex>& lock) {
        folder.result = std::make_unique<FolderScanResult>(std::move(result));
        folder.step = FolderStep::Read;
        pool_.WakeCaller(lock, &folder);
    }

private:
    static constexpr size_t kLongestRun = 16;

    // How far the readers may run ahead of the caller in the scan, in folders read and not yet
    // taken: far enough to go on while the caller is busy (the first record's assessment reads the
    // volume's free-space map, 0.1 s on a 64 GiB ext4 volume), and no further, as each folder read
    // holds its result until applied.
    size_t Window() const { return 16384; }

    // How many folders in a row a reader takes. Readers on neighbouring folders meet on the same
    // blocks of inodes, and each waits while another reads the block; apart, they keep as many
    // reads in flight as there are readers. Shorter towards the end, so that none is left alone
    // with a long run.
    size_t RunLength() const {
        if (!pool_.Threaded()) return 1;
        return std::clamp<size_t>(queue_.size() / (2 * pool_.Readers()), 1, kLongestRun);
    }

    // Opens one folder that the count did not list below the top and reads it; returns with the
    // lock held. A folder below one that could not be opened is read if its path still leads to
    // one, and left out by the caller, who knows its parents.
    void ReadOne(WalkFolder& folder, Reader& reader, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        // The top itself is always listed by the count.
        const std::string below = BelowTop(*folder.node, topPath_);
        if (context_.beforeOpenFolder) context_.beforeOpenFolder(topFd_, below.c_str());
        const int fd = platform::OpenFolderBeneath(topFd_, below, reader.tryNoAtime);
        const int error = fd < 0 ? errno : 0;
        auto result = std::make_unique<FolderScanResult>();
        if (fd >= 0) {
            const OwnFd own(fd);
            *result = folder.node->CollectScanAt(fd, reader.context);
        } else {
            result->unreadable.push_back({folder.node->GetPath(), ReasonOfError(error), error});
            result->notThere = IsNotThere(error);
        }
        LockBriefly(lock);
        folder.result = std::move(result);
        folder.step = fd < 0 ? FolderStep::Unopened : FolderStep::Read;
        pool_.WakeCaller(lock, &folder);
    }

    ReaderPool& pool_;
    const ScanContext& context_;
    const int topFd_;
    const std::string& topPath_;
    std::deque<WalkFolder*> queue_;  // ToRead, in the order the count found them
    int told_ = 0;                   // the count the caller has told
    size_t held_ = 0;                // taken from the queue, not yet taken by the caller
    bool waitingForRead_ = false;    // the caller waits for a folder: the window does not hold readers back
};

// The count's half: readers list each folder once, from the top down, and hand out its
// subfolders, merged into its node by its lister (no other thread touches a node's subfolders
// during the count), to be listed in turn or queued for the scan; each lister then reads the
// entries of its folder from the same listing. The caller is told the count as it grows.
class FolderCount : public ReaderTasks {
public:
    FolderCount(ReaderPool& pool, FolderScan& scan, const VolumeInfo& volume, const ScanContext& context, int topFd,
                const std::string& topPath)
        : pool_(pool),
          scan_(scan),
          linksCountSubfolders_(volume.linksCountSubfolders),
          context_(context),
          topFd_(topFd),
          topPath_(topPath) {}

    // The caller's thread: the count, told to counting one folder at a time; false when stopped.
    bool Run(std::unique_ptr<WalkFolder> top, const std::function<void(int)>& counting,
             const std::function<bool()>& stop) {
        top_ = std::move(top);
        std::unique_lock lock(pool_.Mutex());
        tasks_.push_back(top_.get());
        pending_ = 1;
        pool_.UnlockAndWake(lock, 1, this);
        LockBriefly(lock);
        int shown = 0;
        for (;;) {
            while (shown < counted_) {
                const int counted = counted_;
                lock.unlock();
                // Counted once listed: a folder made below it from now on is one made between the passes.
                while (shown < counted) {
                    ++shown;
                    if (counting) counting(shown);
                    if (stop()) return false;
                }
                LockBriefly(lock);
                scan_.Told(shown);
            }
            if (pending_ == 0) return true;
            lock.unlock();
            if (stop()) return false;
            LockBriefly(lock);
            pool_.WaitAsCaller(lock, this, [&] { return shown < counted_ || pending_ == 0; });
        }
    }

    [[nodiscard]] int Counted() const { return counted_; }
    std::unique_ptr<WalkFolder> TakeTop() { return std::move(top_); }

    // The caller's thread, after the count: what the count found unreadable below folder, said
    // before its scan's; the subfolders whose names led to no folder of the volume when opened
    // leave its node's subfolders, as a listing without them would have left them.
    static std::vector<UnreadableEntry> Findings(WalkFolder& folder) {
        std::vector<UnreadableEntry> unreadable;
        const std::string& path = folder.node->GetPath();
        for (const Skipped& skip : folder.skipped)
            unreadable.push_back({path + skip.name + '/', skip.reason, skip.error});
        bool notThere = false;
        for (const auto& child : folder.children) {
            if (child->step != FolderStep::NotThere) continue;
            notThere = true;
            unreadable.push_back({child->node->GetPath(), ReasonOfError(child->countError), child->countError});
        }
        if (notThere) LeaveOutNotThere(folder);
        return unreadable;
    }

    [[nodiscard]] bool HasTask() const override { return !tasks_.empty(); }

    void DoTask(std::unique_lock<std::mutex>& lock, Reader& reader) override {
        WalkFolder* folder = tasks_.back();
        tasks_.pop_back();
        lock.unlock();
        ListOne(*folder, reader, lock);
    }

private:
    static void LeaveOutNotThere(WalkFolder& folder) {
        std::vector<std::string> names;
        for (const auto& child : folder.children) {
            if (child->step != FolderStep::NotThere) names.push_back(child->node->GetDisplayName());
        }
        FolderList gone;
        folder.node->MergeSubfolders(std::move(names), gone);
        // Nodes this walk made for them go; those of an earlier walk stay, as other folders no
        // longer listed do.
        std::erase_if(gone, [&](const std::unique_ptr<FolderNode>& node) {
            return std::any_of(folder.children.begin(), folder.children.end(), [&](const auto& child) {
                return child->made && child->step == FolderStep::NotThere && child->node == node.get();
            });
        });
        folder.node->AdoptSubfolders(std::move(gone));
    }

    // Opens and lists one folder of the count, and reads its entries from the same listing, so
    // that each folder is listed once and opened once; returns with the lock held.
    void ListOne(WalkFolder& target, Reader& reader, std::unique_lock<std::mutex>& lock) {
        int fd = topFd_;  // the top, listed here once
        if (&target != top_.get()) {
            const std::string below = BelowTop(*target.node, topPath_);
            if (context_.beforeOpenFolder) context_.beforeOpenFolder(topFd_, below.c_str());
            fd = platform::OpenFolderBeneath(topFd_, below, reader.tryNoAtime);
            if (fd < 0) {
                const int error = errno;
                LockBriefly(lock);
                target.countError = error;
                --pending_;
                size_t queued = 0;
                if (IsNotThere(error)) {
                    target.step = FolderStep::NotThere;
                } else {
                    // Counted: the scan tries again, and says why it could not.
                    target.counted = ++counted_;
                    scan_.Queue(target);
                    queued = 1;
                }
                pool_.UnlockAndWake(lock, queued, this);
                LockBriefly(lock);
                return;
            }
        }

        std::vector<std::string> names;
        std::vector<std::unique_ptr<WalkFolder>> children;
        std::vector<Skipped> skipped;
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
        platform::EntryReader listing(fd);
        platform::DirEntry entry;
        auto keep = [&](const platform::DirEntry& listed, bool oneBlock) {
            toScan.push_back(
                {entryNames.size(), static_cast<uint32_t>(listed.name.size()), listed.type, oneBlock, listed.inode});
            entryNames.append(listed.name);
            entryNames.push_back('\0');
        };
        size_t toList = 0;
        while (listing.Next(entry)) {
            if (!IsListedName(entry.name)) continue;
            if (entry.type != platform::EntryType::Folder) {
                if (entry.type == platform::EntryType::File) keep(entry, false);  // nothing else is opened
                continue;
            }
            auto child = std::make_unique<WalkFolder>();
            bool leaf = false;
            bool oneBlock = false;  // a folder of this volume of at most one block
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
                    oneBlock = OneUnitAtMost(*context_.extents, attributes.allocatedBytes, context_.clusterSize);
                    leaf = attributes.linkCount == 2;
                }
            }
            if (reader.context.analyseFolders) keep(entry, oneBlock);
            if (leaf) child->step = FolderStep::ToRead;
            toList += leaf ? 0 : 1;
            names.emplace_back(entry.name);
            children.push_back(std::move(child));
        }

        // The merged list is in listing order, as the names are; a name it knew keeps its node.
        FolderList gone;
        const std::vector<FolderNode*> made = target.node->MergeSubfolders(std::move(names), gone);
        target.node->AdoptSubfolders(std::move(gone));
        const FolderList& subfolders = target.node->GetSubfoldersAsListed();
        size_t nextMade = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            children[i]->node = subfolders[i].get();
            children[i]->made = nextMade < made.size() && made[nextMade] == children[i]->node;
            if (children[i]->made) ++nextMade;
        }
        target.children = std::move(children);
        target.skipped = std::move(skipped);

        LockBriefly(lock);
        // Pushed last one first, so that readers take the first one first: the walk goes deep,
        // few descriptors stay open, and folders are listed near the order the caller takes them.
        for (size_t i = target.children.size(); i-- > 0;) {
            if (target.children[i]->step == FolderStep::Found) tasks_.push_back(target.children[i].get());
        }
        target.counted = ++counted_;
        size_t queued = 0;
        for (const auto& child : target.children) {
            if (child->step != FolderStep::ToRead) continue;
            child->counted = ++counted_;
            scan_.Queue(*child);
            ++queued;
        }
        pending_ += toList;
        --pending_;
        target.step = FolderStep::Reading;
        pool_.UnlockAndWake(lock, toList + (queued != 0 ? 1 : 0), this);

        FolderEntryScan scan(fd, target.node->GetPath(), reader.context);
        for (const ToScan& kept : toScan) {
            scan.Entry({std::string_view(entryNames.data() + kept.name, kept.size), kept.type, kept.inode},
                       kept.oneBlock);
        }
        FolderScanResult scanned = scan.Finish(listing.error());
        LockBriefly(lock);
        // The caller may let target go once this is done.
        scan_.Listed(target, std::move(scanned), lock);
    }

    ReaderPool& pool_;
    FolderScan& scan_;
    const bool linksCountSubfolders_;
    const ScanContext& context_;
    const int topFd_;
    const std::string& topPath_;
    std::unique_ptr<WalkFolder> top_;
    std::vector<WalkFolder*> tasks_;  // a stack: the last one pushed is taken first
    size_t pending_ = 0;              // folders found that the count has not opened or listed yet
    int counted_ = 0;
};

// One Analyse's walk: the count and the scan over one pool of readers. The readers stop before
// anything they may be at goes.
class Walk {
public:
    // topFd: the top, which the count lists; every other folder is opened below it. The walk's
    // from now on.
    Walk(unsigned readers, const VolumeInfo& volume, const ScanContext& context, FolderNode* top, int topFd)
        : context_(context),
          topFd_(topFd),
          topPath_(top->GetPath()),
          top_(top),
          pool_(readers, context_),
          scan_(pool_, context_, topFd_, topPath_),
          count_(pool_, scan_, volume, context_, topFd_, topPath_) {
        pool_.Start({&count_, &scan_});
    }
    ~Walk() {
        pool_.Stop();
        close(topFd_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    bool Count(const std::function<void(int)>& counting, const std::function<bool()>& stop) {
        auto top = std::make_unique<WalkFolder>();
        top->node = top_;
        WalkFolder& first = *top;
        if (count_.Run(std::move(top), counting, stop)) {
            scan_.InPreOrder(first);
            return true;
        }
        // The folders not taken yet go with the walk: no reader may be at one then.
        pool_.Stop();
        return false;
    }
    [[nodiscard]] int Counted() const { return count_.Counted(); }
    std::unique_ptr<WalkFolder> TakeTop() { return count_.TakeTop(); }
    FolderScanResult Take(WalkFolder& folder) { return scan_.Take(folder); }

private:
    const ScanContext context_;
    const int topFd_;
    const std::string topPath_;
    FolderNode* const top_;
    ReaderPool pool_;
    FolderScan scan_;
    FolderCount count_;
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
        result.kept += static_cast<uint64_t>(scan.kept);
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
    context.baseline = options.baseline;
    context.keepWhole = options.keepWhole;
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

    // The counted folders in pre-order, each let go once applied; declared before the walk, whose
    // readers stop before these go.
    struct Visit {
        std::unique_ptr<WalkFolder> folder;
        bool parentUnopened;  // the scan could not open a folder above it
        bool parentLeftOut;   // a folder above it was not there or read before under another name
    };
    std::vector<Visit> stack;
    Walk walk(readers, volume, context, top, topFd);
    if (!walk.Count(options.counting, stop)) {
        result.cancelled = true;
        return result;
    }
    result.counted = walk.Counted();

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
    stack.push_back({walk.TakeTop(), false, false});
    while (!stack.empty()) {
        if (stop()) return finish(true);
        if (options.scanning) options.scanning(++done, result.counted);
        Visit visit = std::move(stack.back());
        stack.pop_back();
        WalkFolder& walked = *visit.folder;
        FolderNode* folder = walked.node;
        FolderScanResult scan = walk.Take(walked);
        std::vector<UnreadableEntry> counting = FolderCount::Findings(walked);
        const bool unopened = visit.parentUnopened || walked.step == FolderStep::Unopened;
        bool leftOut = visit.parentLeftOut;
        if (visit.parentUnopened) {
            // Below a folder that could not be opened, nothing is said twice, whatever its path
            // led to since.
            scan = FolderScanResult{};
            scan.notThere = true;
        }
        const bool changed = scan.subfoldersChanged;
        if (leftOut) {
            // Said with the folder above it.
            leaveOut(folder, false);
        } else if (!apply(folder, std::move(scan), &counting)) {
            leftOut = true;
        } else if (changed) {
            FolderList gone;
            std::vector<FolderNode*> created = folder->RefreshSubfolders(gone);
            folder->AdoptSubfolders(std::move(gone));
            for (FolderNode* child : created) scanNew(child);
        }
        for (size_t i = walked.children.size(); i-- > 0;) {
            if (walked.children[i]->step == FolderStep::NotThere) continue;
            stack.push_back({std::move(walked.children[i]), unopened, leftOut});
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
