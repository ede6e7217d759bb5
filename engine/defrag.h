// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The work behind Defrag Folder and Defrag File: each selected file is moved into fewer pieces
// by the file system's own interface (platform/defrag.h), or left as it was with the reason.
// Plain C++: the progress dialog drives it through a callback and a cancel flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/volumes.h"
#include "platform/defrag.h"

namespace tessaly {

// What happened to each file: Done, or why it was left as it was. The front ends give the words
// (text/defrag_texts.h).
using platform::DefragStatus;

// What the work needs of a record, copied: the rescan at the end frees the records.
struct DefragTarget {
    FolderNode* folder = nullptr;
    std::string name;
    bool isFolder = false;
    uint64_t fragments = 0;  // as the last analysis counted them
    uint64_t bytes = 0;      // its size, as the last analysis found it
};
std::vector<DefragTarget> TargetsOfRecords(const std::vector<FileRecord*>& records);
// Every fragmented entry the last analysis found in folder and in every folder below it.
std::vector<DefragTarget> TargetsOfFolderTree(FolderNode* folder);

struct DefragFileResult {
    DefragTarget target;
    DefragStatus reason = DefragStatus::Done;
    // Of a defragmented file: why part of it stayed as it was (SharedExtentsKept), else Done.
    DefragStatus partly = DefragStatus::Done;
    uint64_t fragmentsBefore = 0;
    uint64_t fragmentsAfter = 0;
    int error = 0;  // errno behind a Failed reason
    // errno of the read lease the kernel refused (not the owner, leases off), so that whether
    // another program had the file open for writing could not be asked; 0 when it was asked.
    int leaseError = 0;
};

struct DefragSummary {
    std::vector<DefragFileResult> files;  // one per file started, in order
    size_t defragmented = 0;
    uint64_t fragmentsBefore = 0;  // of the defragmented files
    uint64_t fragmentsAfter = 0;
    std::map<DefragStatus, size_t> skipped;
    std::map<DefragStatus, size_t> partly;  // defragmented files with a part left, by reason
    size_t notStarted = 0;                  // left when Cancel or the time limit stopped the work
    bool cancelled = false;
    bool timeLimitReached = false;  // stopped by the time limit, not by Cancel
    size_t writersUnchecked = 0;    // files whose read lease the kernel refused (leaseError)
    bool dryRun = false;            // nothing was moved: the counts say what would have been

    // Counts one file's result and keeps it.
    void Add(DefragFileResult result);
    // The folders whose records no longer match the disk, each once, in first-seen order.
    [[nodiscard]] std::vector<FolderNode*> TouchedFolders() const;
};

// A scheduled run's budget: a time by which it stops, between files or between two of the
// kernel's calls, and a rate of bytes per second it does not pass, kept by waiting between calls.
// One is shared by every job of a run. The clock and the wait are the system's unless a test
// gives its own.
class DefragPace {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Wait = std::function<void(Clock::duration)>;
    // limit: zero for none; bytesPerSecond: 0 for no cap.
    explicit DefragPace(Clock::duration limit = {}, uint64_t bytesPerSecond = 0, Now now = nullptr,
                        Wait wait = nullptr);

    [[nodiscard]] bool OutOfTime() const;
    [[nodiscard]] bool HasLimit() const { return limit_ != Clock::duration::zero(); }
    // Counts bytes done since the last call and waits while they run ahead of the cap, never past
    // the limit; false once the limit is reached or Cancel is set.
    bool Between(uint64_t bytes, const std::atomic<bool>& cancel);
    // The most one kernel call should be given, so that the cap is kept without long bursts
    // (a quarter of a second's bytes); 0 without a cap.
    [[nodiscard]] uint64_t MostPerCall() const;
    [[nodiscard]] uint64_t bytes() const { return bytes_; }

private:
    Clock::duration limit_;
    uint64_t rate_;
    Now now_;
    Wait wait_;
    Clock::time_point start_;
    Clock::time_point next_;  // when the bytes so far may have been done at the cap
    uint64_t bytes_ = 0;
};

struct DefragOptions {
    bool allowUnsharing = false;  // the user agreed that shared extents may be unshared
    // Every check but no move: each file is opened and counted and, on ext4 and xfs, its new
    // place made and counted, then let go; on btrfs its shared extents and the free space its
    // rewrite needs are asked. Done then means the file would be moved, and partly what the move
    // would keep; the after count is the new place's (btrfs and f2fs cannot be asked first: it
    // stays the before count).
    bool dryRun = false;
    // A file that another program has open for writing is left alone (an appending log, a
    // database): its writer would fragment it again, and the move would compete with it.
    bool skipOpenForWriting = true;
    // btrfs's rewrite (platform::RewriteOptions): the target extent size and a compression.
    platform::RewriteOptions rewrite{};
    // The run's budget, shared by its jobs; null for none.
    DefragPace* pace = nullptr;
    // Tests only: called as each file's donor reaches each step of its life.
    platform::DonorStepHook donorStep = nullptr;
};

class DefragJob {
public:
    using VolumeLookup = std::function<VolumeInfo(const FolderNode*)>;
    // index counts from 0; total is the number of targets; bytesDone/bytesTotal within the file.
    using Progress = std::function<void(size_t index, size_t total, const DefragTarget& target, uint64_t bytesDone,
                                        uint64_t bytesTotal)>;

    // The volume descriptors come from the registry unless a lookup is given (tests).
    explicit DefragJob(std::vector<DefragTarget> targets, DefragOptions options = {}, VolumeLookup lookup = nullptr);

    void SetProgress(Progress progress) { progress_ = std::move(progress); }
    [[nodiscard]] const std::vector<DefragTarget>& targets() const { return targets_; }

    void SetOptions(DefragOptions options) { options_ = options; }

    // The type name ("vfat", ...) of a target volume without a defragmentation interface, or "";
    // each volume is asked once, so this is quick enough to ask before the work starts.
    [[nodiscard]] std::string NoInterfaceType() const;
    // Regular-file targets with shared extents (reflinks, snapshots), which only btrfs and xfs
    // have. It opens each file, so it belongs on the worker; cancel stops it early.
    using CheckProgress = std::function<void(size_t index, size_t total)>;
    [[nodiscard]] size_t CountSharedFiles(const std::atomic<bool>& cancel,
                                          const CheckProgress& progress = nullptr) const;
    // Cancel and the time limit are read before each file and between any two of the kernel's
    // calls within one (each call is atomic), so a file stopped part way is whole: as it was, or
    // with a part moved, which may leave it a piece more until a later run moves the rest.
    DefragSummary Run(const std::atomic<bool>& cancel);

private:
    DefragFileResult DefragOne(const DefragTarget& target, size_t index, const std::atomic<bool>& cancel);

    std::vector<DefragTarget> targets_;
    DefragOptions options_;
    VolumeLookup lookup_;
    Progress progress_;
    std::vector<VolumeHold> holds_;  // the targets' volumes, open while the job lives
};

// What the job gives the platform for one file: it reads Cancel at every call and passes the
// bytes on at most once per interval (and the first time), so a file of a million extents makes
// a few dozen updates a second, not one per extent.
class FileProgressGate {
public:
    using Clock = std::chrono::steady_clock;
    using Forward = std::function<void(uint64_t done, uint64_t total)>;
    FileProgressGate(const std::atomic<bool>& cancel, Forward forward,
                     Clock::duration interval = std::chrono::milliseconds(50), DefragPace* pace = nullptr);
    // False once Cancel is set or the pace's time is up; waits as the pace's cap asks.
    bool operator()(uint64_t done, uint64_t total);

private:
    const std::atomic<bool>& cancel_;
    DefragPace* pace_;
    uint64_t counted_ = 0;  // of this file's bytes, those given to the pace
    Forward forward_;
    Clock::duration interval_;
    Clock::time_point last_{};
    bool forwarded_ = false;
};

// The fragment count of an open file by the rule the file list uses.
uint64_t CountFragments(int fd);

}  // namespace tessaly
