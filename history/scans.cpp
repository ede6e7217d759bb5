// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/scans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <fstream>

#include "engine/subtree.h"
#include "history/records.h"
#include "platform/fs_uuid.h"
#include "platform/mounts.h"

namespace tessaly::history {

// Carries a scan from its start to the store and back as a baseline. BeginScan fills the header
// before the walk, and SaveScan completes it from the results and writes it with the entries.
// LoadBaseline fetches an earlier scan for ChangeTracker, which takes records one at a time
// through Record and closes the comparison in Finish. LoadWholeBaseline separately loads the
// whole-file lists with a time limit derived from the kernel's writeback settings.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string LocalHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so the name is terminated even if the call
    // truncates it.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The UUID comes from a descriptor and the rest from the mount table, so either part can be filled
// when the other lookup fails.
VolumeIdentity IdentityOfFolder(const std::string& folder) {
    VolumeIdentity identity;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        identity.uuid = platform::FileSystemUuid(fd);
        close(fd);
    }
    uint64_t id = 0;
    if (platform::MountIdOfPath(folder, id)) {
        for (const platform::Mount& mount : platform::Mounts()) {
            if (mount.id != id) continue;
            identity.mountPoint = mount.root;
            identity.type = mount.fsType;
            identity.device = std::to_string(major(mount.device)) + ":" + std::to_string(minor(mount.device));
            break;
        }
    }
    return identity;
}

ScanHeader BeginScan(const FolderNode& top, uint32_t clusterSize, bool hiddenEntries, bool keepRuns) {
    ScanHeader scan;
    scan.host = LocalHostName();
    scan.startedUs = NowUs();
    scan.volume = IdentityOfFolder(top.GetPath());
    scan.folder = top.GetPath();
    scan.options = hiddenEntries ? "all" : "";
    scan.clusterSize = clusterSize;
    scan.runsKept = keepRuns;
    return scan;
}

int64_t SaveScan(Store& store, ScanHeader& scan, const FolderNode& top, const AnalysisResult& result, unsigned keep,
                 Failure& failure) {
    std::vector<const FileRecord*> records;
    AppendSubtreeRecords(top, records);
    return SaveScan(store, scan, records, result, keep, failure);
}

// The header must come from BeginScan: startedUs gives the duration here, and runsKept decides
// whether the entries carry their runs.
int64_t SaveScan(Store& store, ScanHeader& scan, std::span<const FileRecord* const> records,
                 const AnalysisResult& result, unsigned keep, Failure& failure) {
    scan.durationUs = NowUs() - scan.startedUs;
    scan.folders = result.folders.size();
    scan.files = result.files;
    scan.fragmented = result.fragmented;
    scan.cancelled = result.cancelled;
    std::vector<SavedEntry> entries;
    entries.reserve(records.size());
    scan.fragmentedBytes = 0;
    for (const FileRecord* record : records) {
        entries.push_back(SavedOf(*record, scan.runsKept));
        // Folder records are saved as entries but their sizes stay out of the byte total.
        if (!record->isFolder) scan.fragmentedBytes += record->size;
    }
    std::vector<SavedUnreadable> failed;
    AppendUnreadable(result.unreadable, failed);
    scan.unreadable = failed.size();
    std::vector<SavedWholeFiles> whole;
    for (const FolderNode* folder : result.folders) {
        if (!folder->GetWholeFiles().empty()) whole.push_back({folder->GetPath(), folder->GetWholeFiles()});
    }
    // Saving must come before the loop below, because whole holds what the folders' lists
    // contained and the store has to receive it first.
    const int64_t id = store.Save(scan, entries, failed, keep, failure, whole);
    // Kept in the store: the next walk's baseline is read from there.
    for (FolderNode* folder : result.folders) folder->TakeWholeFiles();
    return id;
}

std::optional<int64_t> WritebackMarginNs(const std::string& sysctlDir) {
    auto read = [&](const char* name) -> std::optional<int64_t> {
        std::ifstream in(sysctlDir + "/" + name);
        int64_t centiseconds = -1;
        // A missing file, unreadable text or a negative number all give no value.
        if (!(in >> centiseconds) || centiseconds < 0) return std::nullopt;
        return centiseconds;
    };
    const auto expire = read("dirty_expire_centisecs");
    const auto writeback = read("dirty_writeback_centisecs");
    // A writeback interval of 0 turns the kernel's periodic writeback off, so no margin can be
    // derived from it.
    if (!expire || !writeback || *writeback == 0) return std::nullopt;
    constexpr int64_t kNsPerCentisecond = 10'000'000;
    constexpr int64_t kFloorNs = 60'000'000'000;
    // Settings of 3000 and 500 make 35 seconds, which the floor raises to 60; 6000 and 500 make 65
    // seconds, which stands.
    return std::max(kFloorNs, (*expire + *writeback) * kNsPerCentisecond);
}

std::optional<WholeBaseline> LoadWholeBaseline(const Store& store, const ScanHeader& baseline, Failure& failure,
                                               std::optional<int64_t> margin) {
    if (!margin) return std::nullopt;
    WholeBaseline whole = store.WholeFiles(baseline.id, failure);
    if (failure || whole.byFolder.empty()) return std::nullopt;
    // Microseconds become nanoseconds before the margin comes off: a scan started at 1000 seconds
    // with a margin of 60 gives a limit of 940 seconds.
    whole.settledBeforeNs = baseline.startedUs * 1000 - *margin;
    return whole;
}

std::optional<Baseline> LoadBaseline(const Store& store, const ScanHeader& scan, Failure& failure) {
    auto earlier = store.Previous(scan.volume, scan.folder, scan.options, 0, failure);
    if (!earlier) return std::nullopt;
    Baseline baseline{std::move(*earlier), {}};
    baseline.entries = store.Entries(baseline.scan.id, false, failure);
    // Entries read before a failure are dropped, since a partial baseline would make old entries
    // look new.
    if (failure) return std::nullopt;
    return baseline;
}

// The comparer keeps views into baseline_.entries, so baseline_ has to be initialised first and
// its entries left unchanged afterwards.
ChangeTracker::ChangeTracker(Baseline baseline) : baseline_(std::move(baseline)), comparer_(baseline_.entries) {
    changes_.earlier = baseline_.scan;
}

void ChangeTracker::Record(const FileRecord& record) {
    RecordChanges::Of of;
    of.change = comparer_.Of(record.FullPath(), record.fragments, &of.piecesBefore);
    // Keyed by the record's address, so a record must stay where it is for as long as its change
    // is looked up.
    changes_.byRecord.emplace(&record, of);
}

void ChangeTracker::Finish(uint64_t fragmentedNow) {
    // Left comes before the counts are copied, or mended and gone would still be 0. Call this
    // once, after the last Record.
    changes_.left = comparer_.Left(StillThere);
    for (Change change : kAllChanges) changes_.counts[static_cast<int>(change)] = comparer_.Count(change);
    changes_.fragmentedChange = static_cast<int64_t>(fragmentedNow) - static_cast<int64_t>(baseline_.scan.fragmented);
}

bool StillThere(std::string_view path) {
    struct stat info {};
    // The view need not end in a zero byte, hence the copy. Links are not followed, so a link
    // whose target is missing still counts as there.
    return fstatat(AT_FDCWD, std::string(path).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace tessaly::history
