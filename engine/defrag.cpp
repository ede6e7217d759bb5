// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/defrag.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_set>

#include "engine/extents.h"
#include "platform/entry.h"

namespace tessaly {

namespace {

// The folder below the volume's root, as the platform opens it: "" for the root, "a/b" below.
bool RelativeFolder(const FolderNode* folder, std::string& relative) {
    // Folder paths are taken to end in a slash: root "/mnt/d/" and folder "/mnt/d/a/b/" leave
    // "a/b/" after the cut. A root of "/" works the same way, since only its own length is
    // removed.
    const std::string& root = folder->GetRoot().GetPath();
    const std::string& path = folder->GetPath();
    // A folder whose path does not start with its root's path has no relative form. The callers
    // must check the result, because relative is left as it was.
    if (path.compare(0, root.size(), root) != 0) return false;
    relative = path.substr(root.size());
    // The closing slash goes, so the folder comes out as "a/b". The root itself leaves an empty
    // string, which back() must not be called on, hence the test before it.
    if (!relative.empty() && relative.back() == '/') relative.pop_back();
    return true;
}

void CollectTree(FolderNode* folder, std::vector<DefragTarget>& out) {
    for (const auto& record : folder->GetFiles()) {
        out.push_back({folder, record->name, record->isFolder, record->fragments, record->size});
    }
    for (const auto& child : folder->GetSubfolders()) CollectTree(child.get(), out);
}

}  // namespace

std::vector<DefragTarget> TargetsOfRecords(const std::vector<FileRecord*>& records) {
    std::vector<DefragTarget> targets;
    targets.reserve(records.size());
    for (const FileRecord* record : records) {
        if (record && record->folder)
            targets.push_back({record->folder, record->name, record->isFolder, record->fragments, record->size});
    }
    return targets;
}

std::vector<DefragTarget> TargetsOfFolderTree(FolderNode* folder) {
    std::vector<DefragTarget> targets;
    if (folder) CollectTree(folder, targets);
    return targets;
}

void DefragSummary::Add(DefragFileResult result) {
    if (result.leaseError != 0) ++writersUnchecked;
    if (result.reason == DefragStatus::Done) {
        ++defragmented;
        fragmentsBefore += result.fragmentsBefore;
        fragmentsAfter += result.fragmentsAfter;
        if (result.partly != DefragStatus::Done) ++partly[result.partly];
    } else {
        ++skipped[result.reason];
    }
    files.push_back(std::move(result));
}

std::vector<FolderNode*> DefragSummary::TouchedFolders() const {
    // A set for the look-up: a large tree has many folders, each with many files.
    std::vector<FolderNode*> folders;
    std::unordered_set<const FolderNode*> seen;
    for (const DefragFileResult& file : files) {
        // insert() reports whether the folder is new, so each folder is listed once, in the order
        // of its first file. Folders whose files were all skipped are included too, because files
        // holds every result.
        if (seen.insert(file.target.folder).second) folders.push_back(file.target.folder);
    }
    return folders;
}

DefragPace::DefragPace(Clock::duration limit, uint64_t bytesPerSecond, Now now, Wait wait)
    : limit_(limit), rate_(bytesPerSecond), now_(std::move(now)), wait_(std::move(wait)) {
    if (!now_) now_ = [] { return Clock::now(); };
    if (!wait_) wait_ = [](Clock::duration span) { std::this_thread::sleep_for(span); };
    start_ = next_ = now_();
}

bool DefragPace::OutOfTime() const { return HasLimit() && now_() - start_ >= limit_; }

uint64_t DefragPace::MostPerCall() const { return rate_ == 0 ? 0 : std::max<uint64_t>(rate_ / 4, 1); }

bool DefragPace::Between(uint64_t bytes, const std::atomic<bool>& cancel) {
    bytes_ += bytes;
    if (rate_ != 0 && bytes != 0) {
        // A token bucket of half a second: time spent without moving (an analysis, a small
        // file) is no credit for a burst later.
        const Clock::time_point now = now_();
        const auto burst = std::chrono::milliseconds(500);
        if (next_ < now - burst) next_ = now - burst;
        next_ +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate_)));
    }
    // Waited in slices, so that Cancel and the limit are seen within a tenth of a second.
    for (;;) {
        if (cancel.load(std::memory_order_relaxed) || OutOfTime()) return false;
        const Clock::time_point now = now_();
        if (rate_ == 0 || next_ <= now) return true;
        Clock::duration span = std::min<Clock::duration>(next_ - now, std::chrono::milliseconds(100));
        if (HasLimit()) span = std::min(span, start_ + limit_ - now);
        wait_(span);
    }
}

FileProgressGate::FileProgressGate(const std::atomic<bool>& cancel, Forward forward, Clock::duration interval,
                                   DefragPace* pace)
    : cancel_(cancel), pace_(pace), forward_(std::move(forward)), interval_(interval) {}

bool FileProgressGate::operator()(uint64_t done, uint64_t total) {
    if (cancel_.load(std::memory_order_relaxed)) return false;
    if (pace_) {
        // xfs counts its bytes twice, copied and then remapped: a count that starts again is new work.
        const uint64_t fresh = done >= counted_ ? done - counted_ : done;
        counted_ = done;
        if (!pace_->Between(fresh, cancel_)) return false;
    }
    if (!forward_) return true;
    const Clock::time_point now = Clock::now();
    if (forwarded_ && now - last_ < interval_) return true;
    forwarded_ = true;
    last_ = now;
    forward_(done, total);
    return true;
}

uint64_t CountFragments(int fd) {
    platform::FileHandle file{fd, platform::ClusterSizeOf(fd)};
    ExtentCounts counts;
    ExtentList extents;
    if (!QueryOpenedExtents(platform::KernelExtents(), file, counts, extents))
        return counts.fragments ? counts.fragments : 1;
    return counts.fragments;
}

DefragJob::DefragJob(std::vector<DefragTarget> targets, DefragOptions options, VolumeLookup lookup)
    : targets_(std::move(targets)), options_(options), lookup_(std::move(lookup)) {
    // A caller that brings its own lookup also answers for its volumes being open; no holds are
    // taken then.
    if (lookup_) return;
    lookup_ = [](const FolderNode* folder) { return g_volumes.FindVolume(folder); };
    // The registry keeps no volume open while nothing runs; the job opens what it works on.
    std::vector<const FolderNode*> roots;
    for (const DefragTarget& target : targets_) {
        const FolderNode* root = target.folder ? &target.folder->GetRoot() : nullptr;
        // One hold for each distinct root: 500 files of one tree take a single hold. The holds are
        // kept in a member, so the volumes stay open between calls on the job.
        if (!root || std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
        roots.push_back(root);
        holds_.emplace_back(g_volumes, root);
    }
}

std::string DefragJob::NoInterfaceType() const {
    std::vector<int> asked;
    for (const DefragTarget& target : targets_) {
        if (target.isFolder) continue;
        const int handle = lookup_(target.folder).volumeHandle;
        if (handle < 0 || std::find(asked.begin(), asked.end(), handle) != asked.end()) continue;
        asked.push_back(handle);
        if (platform::DefragMethodOf(handle) == platform::DefragMethod::None)
            return platform::FileSystemTypeName(handle);
    }
    return {};
}

size_t DefragJob::CountSharedFiles(const std::atomic<bool>& cancel, const CheckProgress& progress) const {
    size_t shared = 0;
    for (size_t i = 0; i < targets_.size() && !cancel.load(); ++i) {
        const DefragTarget& target = targets_[i];
        if (progress) progress(i, targets_.size());
        if (target.isFolder) continue;
        VolumeInfo volume = lookup_(target.folder);
        if (volume.volumeHandle < 0) continue;
        const platform::DefragMethod method = platform::DefragMethodOf(volume.volumeHandle);
        if (method != platform::DefragMethod::BtrfsDefragRange && method != platform::DefragMethod::XfsExchange)
            continue;
        std::string relative;
        if (!RelativeFolder(target.folder, relative)) continue;
        if (platform::FileHasSharedExtents(platform::IdentifyVolume(volume.volumeHandle), relative, target.name)) {
            ++shared;
        }
    }
    return shared;
}

DefragSummary DefragJob::Run(const std::atomic<bool>& cancel) {
    DefragSummary summary;
    summary.dryRun = options_.dryRun;
    for (size_t i = 0; i < targets_.size(); ++i) {
        const bool outOfTime = options_.pace && options_.pace->OutOfTime();
        if (cancel.load() || outOfTime) {
            (outOfTime && !cancel.load() ? summary.timeLimitReached : summary.cancelled) = true;
            summary.notStarted = targets_.size() - i;
            break;
        }
        if (progress_) progress_(i, targets_.size(), targets_[i], 0, 0);
        DefragFileResult result = DefragOne(targets_[i], i, cancel);
        const bool stopped = result.reason == DefragStatus::Cancelled || result.reason == DefragStatus::TimeLimit;
        const bool timeUp = result.reason == DefragStatus::TimeLimit;
        summary.Add(std::move(result));
        if (stopped) {
            (timeUp ? summary.timeLimitReached : summary.cancelled) = true;
            summary.notStarted = targets_.size() - i - 1;
            break;
        }
    }
    return summary;
}

DefragFileResult DefragJob::DefragOne(const DefragTarget& target, size_t index, const std::atomic<bool>& cancel) {
    DefragFileResult result;
    result.target = target;
    result.fragmentsBefore = result.fragmentsAfter = target.fragments;
    auto skip = [&](DefragStatus reason, int error = 0) {
        result.reason = reason;
        result.error = error;
        return result;
    };
    if (target.isFolder) return skip(DefragStatus::Folder);
    if (!target.folder) return skip(DefragStatus::Vanished);
    // A scan opened from the history names files of another machine, or of this one as they were.
    if (target.folder->IsSaved()) return skip(DefragStatus::NoVolume);
    VolumeInfo volume = lookup_(target.folder);
    if (volume.volumeHandle < 0) return skip(DefragStatus::NoVolume);
    std::string relative;
    if (!RelativeFolder(target.folder, relative)) return skip(DefragStatus::Vanished);

    platform::DefragFile file;
    file.SetStepHook(options_.donorStep);
    file.SetRewrite(options_.rewrite);
    if (options_.pace) file.SetMostPerCall(options_.pace->MostPerCall());
    DefragStatus status = file.Open(platform::IdentifyVolume(volume.volumeHandle), relative, target.name, {},
                                    options_.skipOpenForWriting);
    if (status != DefragStatus::Done) return skip(status, file.error());
    // Said only of a file that the work goes on with; the size as it is now.
    result.leaseError = file.leaseError();
    result.target.bytes = static_cast<uint64_t>(file.info().st_size);
    // A stop between calls is the time limit's when the limit, not Cancel, is what was reached.
    auto stopped = [&](DefragStatus stop) {
        return stop == DefragStatus::Cancelled && !cancel.load() && options_.pace && options_.pace->OutOfTime()
                   ? DefragStatus::TimeLimit
                   : stop;
    };

    fsync(file.fd());  // delayed allocation gets its blocks, so the count is the real one
    result.fragmentsBefore = result.fragmentsAfter = CountFragments(file.fd());
    if (result.fragmentsBefore <= 1) return skip(DefragStatus::NoLongerFragmented);

    FileProgressGate gate(
        cancel,
        [&](uint64_t done, uint64_t total) {
            if (progress_) progress_(index, targets_.size(), target, done, total);
        },
        std::chrono::milliseconds(50), options_.pace);
    const platform::DefragFile::ByteProgress bytes = std::ref(gate);
    DefragPace* pace = options_.pace;
    status = file.MakeDonor(options_.allowUnsharing, [&cancel, pace](uint64_t, uint64_t) {
        return !cancel.load() && !(pace && pace->OutOfTime());
    });
    if (status != DefragStatus::Done) return skip(stopped(status), file.error());
    // Moved only into fewer pieces: a donor no better than the file is thrown away unused.
    if (file.donorFd() >= 0) {
        const uint64_t donorFragments = CountFragments(file.donorFd());
        if (donorFragments >= result.fragmentsBefore) return skip(DefragStatus::NoContiguousSpace);
        if (options_.dryRun) result.fragmentsAfter = donorFragments;
    }
    if (options_.dryRun) {
        // What the rewrite in place would refuse or keep is known without it.
        status = file.CheckRewrite(options_.allowUnsharing);
        if (status != DefragStatus::Done) return skip(status, file.error());
        if (file.keptShared()) result.partly = DefragStatus::SharedExtentsKept;
        return result;
    }
    status = file.Commit(options_.allowUnsharing, bytes);
    result.fragmentsAfter = CountFragments(file.fd());
    if (status != DefragStatus::Done) return skip(stopped(status), file.error());
    // Compressed as asked: btrfs keeps compressed data in pieces of at most 128 KiB, so the
    // count may not fall, and the rewrite is what was wanted.
    if (options_.rewrite.compress != 0 && result.fragmentsAfter >= result.fragmentsBefore) {
        result.partly = DefragStatus::Compressed;
        return result;
    }
    // btrfs and f2fs rewrite in place and cannot be asked first; they keep the contents either way,
    // and may leave the file in more pieces when the free space lies in small ones.
    // btrfs leaves compressed pieces at their largest size alone, whatever the free space.
    if (result.fragmentsAfter > result.fragmentsBefore) return skip(DefragStatus::MorePieces);
    if (result.fragmentsAfter == result.fragmentsBefore) {
        if (file.keptShared()) return skip(DefragStatus::SharedExtentsKept);
        return skip(file.HasCompressedExtents() ? DefragStatus::Compressed : DefragStatus::NoContiguousSpace);
    }
    if (file.keptShared()) result.partly = DefragStatus::SharedExtentsKept;
    return result;
}

}  // namespace tessaly
